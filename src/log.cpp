// One line per write, in append mode: processes that share the log never overwrite each other.
#include "log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/files.h"
#include "pairing/pairing_file.h"

std::string logPath() { return joinPath(parentPath(configPath()), "bridge.log"); }

std::string logLine(const std::tm& when, std::string_view message) {
  char stamp[128];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d ", when.tm_year + 1900,
                when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
  std::string line = stamp;
  line.append(message).push_back('\n');
  return line;
}

void writeLog(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  const std::string line = logLine(local, message);
  const std::string path = logPath();
  const auto openLog = [&path] {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  };
  int fd = openLog();
  // The directory is made when the open finds it missing: checking it before every line would
  // cost a system call per line for a directory that is nearly always there.
  if (fd < 0 && errno == ENOENT) {
    (void)makeDirectories(parentPath(path), 0700, DirectoryMode::Masked);
    fd = openLog();
  }
  if (fd < 0) return;
  // A single write: appended lines of several processes then never interleave.
  const ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

void writeConsole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = ::write(fd, text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(put));
  }
}

namespace {

void report(int fd, std::string_view message) {
  writeLog(message);
  std::string line(message);
  line.push_back('\n');
  writeConsole(fd, line);
}

}  // namespace

void reportStatus(std::string_view message) { report(STDOUT_FILENO, message); }

void reportError(std::string_view message) { report(STDERR_FILENO, message); }
