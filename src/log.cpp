// One line per write, in append mode: processes that share the log never overwrite each other.
#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <string_view>

#include "common/files.h"
#include "common/text.h"
#include "pairing/pairing_file.h"

namespace {

// The log path follows from configPath(), so from XDG_CONFIG_HOME and HOME, and without either
// from the account's home directory. It is worked out again only when either variable differs
// from the values it was last worked out from: a running bridge's environment stays as it
// started, and reading the two variables is only a look through the environment, where the
// joins (and the account database) cost more than the rest of a log line together.
const std::string& currentLogPath() {
  struct Derived {
    bool Valid = false;
    std::string ConfigHome{};
    std::string Home{};
    std::string Path{};
  };
  thread_local Derived derived;
  const char* const configHome = std::getenv("XDG_CONFIG_HOME");
  const char* const home = std::getenv("HOME");
  // configPath() reads an unset variable as an empty one.
  const std::string_view configHomeNow = configHome != nullptr ? configHome : "";
  const std::string_view homeNow = home != nullptr ? home : "";
  if (!derived.Valid || derived.ConfigHome != configHomeNow || derived.Home != homeNow) {
    derived.Path = joinPath(parentPath(configPath()), "bridge.log");
    derived.ConfigHome = configHomeNow;
    derived.Home = homeNow;
    derived.Valid = true;
  }
  return derived.Path;
}

}  // namespace

std::string logPath() { return currentLogPath(); }

namespace {

// Appends `value` as printf's "%0<width>d" writes it: zeros after any minus sign up to `width`
// characters in all. A line is logged for every printer on every poll, and snprintf's format
// parsing cost more than the rest of the line together.
void appendPadded(std::string& out, long long value, std::size_t width) {
  char digits[24];
  const auto [end, failed] = std::to_chars(digits, digits + sizeof digits, value);
  std::string_view text(digits, failed == std::errc() ? static_cast<std::size_t>(end - digits) : 0);
  if (!text.empty() && text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
    width = width > 0 ? width - 1 : 0;
  }
  if (text.size() < width) out.append(width - text.size(), '0');
  out.append(text);
}

}  // namespace

std::string logLine(const std::tm& when, std::string_view message) {
  std::string line;
  line.reserve(20 + message.size() + 1);
  appendPadded(line, static_cast<long long>(when.tm_year) + 1900, 4);
  line.push_back('-');
  appendPadded(line, static_cast<long long>(when.tm_mon) + 1, 2);
  line.push_back('-');
  appendPadded(line, when.tm_mday, 2);
  line.push_back(' ');
  appendPadded(line, when.tm_hour, 2);
  line.push_back(':');
  appendPadded(line, when.tm_min, 2);
  line.push_back(':');
  appendPadded(line, when.tm_sec, 2);
  line.push_back(' ');
  line.append(message).push_back('\n');
  return line;
}

namespace {

// Whether the log may end inside a line: true until this process has looked at its end once,
// and again after a write that did not go out whole (a full disk cuts the line that crosses the
// limit). It is looked at only then, which costs nothing while lines go out whole.
bool logMayEndMidLine = true;

// Only a regular file takes the lines, and O_NONBLOCK keeps a FIFO at the name (or behind a
// link there) from holding the open for good when nobody has it open at the other end. A link
// to a regular file is followed: it is the account's own choice of where its log goes, and the
// bridge can write there only what the account itself may.
constexpr int kLogOpenFlags = O_NONBLOCK | O_CLOEXEC;

bool isRegularFile(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

// False only when the file at `path` can be read and its last byte is not a line break.
bool endsWithLineBreak(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | kLogOpenFlags);
  if (fd < 0) return true;
  struct stat info {};
  char last = '\n';
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
      ::pread(fd, &last, 1, info.st_size - 1) != 1) {
    last = '\n';
  }
  ::close(fd);
  return last == '\n';
}

}  // namespace

void writeLog(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::string line = logLine(local, message);
  const std::string& path = currentLogPath();
  // A line cut short by an earlier failure is left as it is, but the next one starts on a line
  // of its own instead of being glued to it.
  if (logMayEndMidLine && !endsWithLineBreak(path)) line.insert(0, 1, '\n');
  const auto openLog = [&path] {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | kLogOpenFlags, 0600);
  };
  int fd = openLog();
  // The directory is made when the open finds it missing: checking it before every line would
  // cost a system call per line for a directory that is nearly always there.
  if (fd < 0 && errno == ENOENT) {
    (void)makeDirectories(parentPath(path), 0700, DirectoryMode::Masked);
    fd = openLog();
  }
  if (fd < 0) return;
  // A FIFO that someone reads opens as well; only a regular file takes the line.
  if (!isRegularFile(fd)) {
    ::close(fd);
    return;
  }
  // A single write: appended lines of several processes then never interleave.
  const ssize_t written = ::write(fd, line.data(), line.size());
  logMayEndMidLine = written != static_cast<ssize_t>(line.size());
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
  // The lines carry texts from the website and the printers, names, states, messages and file
  // names, that anyone on the shop network can set: escaped, a printer cannot start a terminal
  // sequence on the console or in a `tail -f` of the log, nor split a line in two. The room of
  // the line is kept for the next: there is one per printer on every poll.
  thread_local std::string line;
  line.clear();
  appendEscapedControls(line, message);
  writeLog(line);
  line.push_back('\n');
  writeConsole(fd, line);
  if (line.capacity() > 4096) std::string().swap(line);
}

}  // namespace

void reportStatus(std::string_view message) { report(STDOUT_FILENO, message); }

void reportError(std::string_view message) { report(STDERR_FILENO, message); }
