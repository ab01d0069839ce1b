// Thin, non-throwing wrappers over the POSIX file calls, with errors that name the path.
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// True when cleaning would leave `path` as it is: no empty, "." or ".." element and no trailing
// "/". The log's path is worked out for every line, and it is nearly always clean already.
bool isClean(std::string_view path) {
  if (path == "/") return true;
  if (path.empty() || path.back() == '/') return false;
  // Starting after a leading "/" keeps the root from counting as an empty element. In "a//b" the
  // second turn starts at index 2, finds the "/" there and gets an empty part, so the path is not
  // clean.
  for (std::size_t at = path.front() == '/' ? 1 : 0; at <= path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    // A leading ".." would survive cleaning, but answering false for it costs only the full walk
    // in cleanPath, which gives the same text.
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (isClean(path)) return std::string(path);
  const bool rooted = !path.empty() && path.front() == '/';
  // The parts are views into `path`, so nothing is copied until the elements left are joined
  // below.
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the name before it, but not an earlier "..", which stands for a climb still
      // to be made: "a/../../b" drops "a", keeps the second ".." and ends as "../b". Under a root
      // there is nothing to climb to, so "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  // Only a relative path can come out empty, as "a/.." does; a rooted one still has its "/".
  return out.empty() ? "." : out;
}

// An absolute `name` does not replace `dir`: "a" and "/b" give "a/b". An empty `dir` gives a path
// under the root.
std::string joinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  joined.push_back('/');
  joined.append(name);
  return cleanPath(joined);
}

std::string parentPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // "." and "/" are their own parents, which is what ends the recursion in makeDirectories.
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

Error fileError(std::string_view operation, std::string_view path, int errorNumber) {
  std::string message(operation);
  message.append(" ").append(path).append(": ").append(std::strerror(errorNumber));
  return makeError(std::move(message));
}

namespace {

// Reads `fd` to its end and closes it.
Result<std::string> readAll(int fd, const std::string& path) {
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved before close, which may set errno itself.
      const int failure = errno;
      ::close(fd);
      return fileError("read", path, failure);
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return content;
}

}  // namespace

// Unlike readRegularFile, this follows a link and takes whatever kind of file opens.
Result<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fileError("open", path, errno);
  return readAll(fd, path);
}

Error notRegularFileError(std::string_view path, mode_t mode) {
  const char* kind = S_ISDIR(mode)                    ? "a directory"
                     : S_ISLNK(mode)                  ? "a symbolic link"
                     : S_ISFIFO(mode)                 ? "a FIFO"
                     : S_ISSOCK(mode)                 ? "a socket"
                     : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                                                      : "no regular file";
  std::string message(path);
  message.append(" is ").append(kind).append(", not a regular file");
  return makeError(std::move(message));
}

Result<std::string> readRegularFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO that nobody writes would otherwise wait for a writer for good.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int failure = errno;
    struct stat info {};
    // ELOOP also comes from too many links in the directories before the last element, so lstat
    // checks that the name itself is a link before the error says so.
    if (failure == ELOOP && ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      return notRegularFileError(path, info.st_mode);
    }
    return fileError("open", path, failure);
  }
  // The type is asked of the open descriptor, not of the name, so the file checked is the one read
  // even if the name is replaced meanwhile. The open alone does not settle it, since a directory
  // or a FIFO can be opened for reading too.
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int failure = errno;
    ::close(fd);
    return fileError("stat", path, failure);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return notRegularFileError(path, info.st_mode);
  }
  // readAll closes the descriptor whether it succeeds or fails, so it must not be closed again
  // here.
  return readAll(fd, path);
}

MaybeError writeAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return fileError("write", path, errno);
    // After a short write only the rest is offered again: 4 of 10 bytes written leaves 6. A later
    // failure does not take back what was already written.
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return std::nullopt;
}

namespace {

bool isDirectory(const std::string& path) {
  struct stat info {};
  // stat follows links, so a link to a directory counts as one.
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

MaybeError makeDirectories(const std::string& dir, mode_t mode, DirectoryMode how,
                           std::vector<std::string>* made) {
  if (isDirectory(dir)) return std::nullopt;
  // Parents come first: for "/a/b/c" with only "/a" there, the calls go down to "/a", return at
  // once, and then "/a/b" and "/a/b/c" are made in that order.
  if (const std::string parent = parentPath(dir); parent != dir) {
    if (MaybeError failed = makeDirectories(parent, mode, how, made)) return failed;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int failure = errno;
    // Another process may have made it in the meantime; anything else in its place is a fault.
    if (failure == EEXIST && isDirectory(dir)) return std::nullopt;
    // EEXIST would read as if the directory were there already; ENOTDIR says that something else
    // holds the name.
    return fileError("mkdir", dir, failure == EEXIST ? ENOTDIR : failure);
  }
  // Reached only when this call's own mkdir succeeded, so a directory another process made is not
  // listed.
  if (made != nullptr) made->push_back(dir);
  if (how == DirectoryMode::Exact) ::chmod(dir.c_str(), mode);
  return std::nullopt;
}
