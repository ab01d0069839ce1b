// For tests only: the one way a test lets requests reach a fake peer that the program itself
// could not, one with a certificate of its own making or with an invented name on loopback. The
// program never sets it; besides the tests, only the transport includes this header, to read it.
#pragma once

#include <string>
#include <vector>

struct HttpTestSeam {
  std::string ExtraCAFile{};           // a CA file trusted besides the system store
  std::vector<std::string> Resolve{};  // "host:port:address" entries, used instead of a lookup
};

// Puts `seam` in force for every request sent while the guard lives; what was in force before
// comes back when it ends.
struct ScopedHttpTestSeam {
  explicit ScopedHttpTestSeam(HttpTestSeam seam);
  ~ScopedHttpTestSeam();
  ScopedHttpTestSeam(const ScopedHttpTestSeam&) = delete;
  ScopedHttpTestSeam& operator=(const ScopedHttpTestSeam&) = delete;

 private:
  HttpTestSeam Seam{};
  const HttpTestSeam* Previous = nullptr;
};

// The seam in force, or null, which it always is in the program.
const HttpTestSeam* httpTestSeam();
