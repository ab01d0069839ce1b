// The do-nothing baseline: a program that loads the shared libraries the bridge loads (libcurl
// with its TLS, compression and IDN libraries, the C++ library) and does nothing else. It says
// "ready" once it runs and ends when its standard input ends, so that its memory can be read
// while it waits; with /dev/null as input it ends at once, for start-up times.
//   bench_idle [--curl-init]   with --curl-init it also runs libcurl's global initialisation,
//                              which every libcurl program pays before its first request
#include <curl/curl.h>
#include <unistd.h>

#include <string>
#include <string_view>

int main(int argc, char** argv) {
  // Never true: these calls only make the linker keep every library the bridge links.
  if (argc > 1000) {
    const std::string name(argv[0]);
    return static_cast<int>(name.size()) +
           static_cast<int>(curl_version_info(CURLVERSION_NOW)->age);
  }
  if (argc > 1 && std::string_view(argv[1]) == "--curl-init") curl_global_init(CURL_GLOBAL_DEFAULT);
  const ssize_t said = write(STDOUT_FILENO, "ready\n", 6);
  (void)said;
  char byte = 0;
  while (read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}
