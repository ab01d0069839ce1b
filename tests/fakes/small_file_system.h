// A small file system of its own for tests of what happens when the disk is full: a tmpfs in
// a mount namespace of a child process, so that nothing outside the test sees it.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// Runs `body` in a child process that has a mount namespace of its own with an empty tmpfs of
// `size` bytes mounted on `dir`; returns the child's exit status, or -1 when such a file system
// cannot be made here (no privilege for mount namespaces).
inline int inSmallFileSystem(const std::string& dir, const char* size,
                             int (*body)(const std::string&)) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(200);
    if (uid != 0) {
      // Without a mapping the new namespace owns nothing that it could write to.
      const auto put = [](const char* file, const std::string& text) {
        const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
        const bool done =
            fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0) ::close(fd);
        return done;
      };
      if (!put("/proc/self/setgroups", "deny") ||
          !put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
          !put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
        ::_exit(200);
      }
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(200);
    const std::string options = std::string("size=") + size;
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) ::_exit(200);
    ::_exit(body(dir));
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -2;
  return WEXITSTATUS(status) == 200 ? -1 : WEXITSTATUS(status);
}

// Fills the file system that holds `dir` to its last byte.
inline void fillUp(const std::string& dir) {
  const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string block(4096, 'f');
  for (int i = 0; i < 100000 && ::write(fd, block.data(), block.size()) > 0; ++i) {
  }
  for (int i = 0; i < 100000 && ::write(fd, block.data(), 1) > 0; ++i) {
  }
  ::close(fd);
}
