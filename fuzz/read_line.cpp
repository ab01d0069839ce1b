// The line reader on any input, through a memory file: it gives the first line less its line
// end ("\n", or "\r\n"), or the whole input when there is no line end, within 64 KiB with the
// line end; an empty input or a longer line gives nothing.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "check.h"
#include "common/console_input.h"

namespace {

constexpr std::size_t kLongestLine = 64 * 1024;

// The rule written out on the whole input at once.
std::optional<std::string> expectedLine(std::string_view input) {
  if (input.empty()) return std::nullopt;
  const std::size_t end = input.find('\n');
  if (end == std::string_view::npos) {
    if (input.size() > kLongestLine) return std::nullopt;
    return std::string(input);
  }
  if (end + 1 > kLongestLine) return std::nullopt;
  std::string_view line = input.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

int memoryFile() {
  static const int fd = ::memfd_create("read_line", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = memoryFile();
  FUZZ_CHECK(::ftruncate(fd, 0) == 0);
  FUZZ_CHECK(::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
  FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);
  FUZZ_CHECK(readLine(fd) == expectedLine(inputText(data, size)));
  return 0;
}
