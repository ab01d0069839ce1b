// A fresh directory for one test, removed with everything in it when the test ends; and the
// environment variables and file-creation mask a test changes, put back when it ends.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

struct TempDir {
  std::string Path;

  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quorvel-test-XXXXXX";
    Path = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (Path.empty()) return;
    std::error_code ignored;
    // Tests take permissions away; give them back so that a non-root run can clean up too.
    std::filesystem::permissions(Path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(Path, ignored);
  }

  std::string operator/(const std::string& name) const { return Path + "/" + name; }
};

// Sets (or, with std::nullopt, unsets) one environment variable until the end of the scope.
struct ScopedEnv {
  std::string Name;
  std::optional<std::string> Saved;

  ScopedEnv(std::string name, const std::optional<std::string>& value) : Name(std::move(name)) {
    if (const char* old = std::getenv(Name.c_str())) Saved = old;
    if (value) {
      ::setenv(Name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(Name.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (Saved) {
      ::setenv(Name.c_str(), Saved->c_str(), 1);
    } else {
      ::unsetenv(Name.c_str());
    }
  }
};

struct ScopedUmask {
  mode_t Saved;
  explicit ScopedUmask(mode_t mask) : Saved(::umask(mask)) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(Saved); }
};

// The permission bits of `path`, or -1 when it cannot be looked at.
inline int permissionsOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}
