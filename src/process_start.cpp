// The process's starting state: the descriptors everything else takes for granted, and no core
// file that could hold the device secret.
#include "process_start.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

void startInKnownState() {
  // A service manager or a shell may start the bridge with some of 0 to 2 closed. The next
  // descriptors opened (libcurl's socket pair, the log) would then take those numbers, and
  // console lines would be written into them.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  // The device secret lives in memory while the bridge runs; a crash must not write it into a
  // core file.
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  // A console that went away must not end the bridge: its writes fail and are ignored.
  std::signal(SIGPIPE, SIG_IGN);
}
