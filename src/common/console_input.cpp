// One line read with read(2), bounded, and no stream in between: a caller asks once and takes
// the one line, or nothing.
#include "common/console_input.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace {

constexpr std::size_t kLongestLine = 64 * 1024;

}  // namespace

std::optional<std::string> readLine(int fd) {
  std::string line;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) {
      if (line.empty() || line.size() > kLongestLine) return std::nullopt;
      return line;
    }
    const std::size_t before = line.size();
    line.append(buffer, static_cast<std::size_t>(got));
    if (const std::size_t end = line.find('\n', before); end != std::string::npos) {
      if (end + 1 > kLongestLine) return std::nullopt;
      line.resize(end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (line.size() > kLongestLine) return std::nullopt;  // too long: not a line at all
  }
}
