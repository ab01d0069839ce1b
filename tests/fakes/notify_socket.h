// A stand-in for systemd's notification socket: a datagram socket bound where NOTIFY_SOCKET will
// name it, collecting what the bridge sends there, and read only when the test chooses to.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

struct NotifySocket {
  int FD = -1;
  // Bound to `name` as systemd binds its own; `abstractName` (a name starting with "@") leaves
  // the file system alone.
  NotifySocket(const std::string& name, bool abstractName) {
    FD = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (abstractName) address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (bind(FD, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      ADD_FAILURE() << "bind " << name << ": " << std::strerror(errno);
    }
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  ~NotifySocket() { close(FD); }

  // Fills the socket's queue as a manager that stopped reading lets it fill: datagrams from
  // another socket until the kernel takes no more. The number it took.
  int fill() const {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (getsockname(FD, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    const int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int taken = 0;
    for (int i = 0; i < 10000; ++i) {
      if (sendto(sender, "X", 1, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                 length) != 1) {
        break;
      }
      ++taken;
    }
    close(sender);
    return taken;
  }

  // The next datagram, waiting at most `limit` for it; "(none)" when none came.
  std::string next(std::chrono::milliseconds limit = std::chrono::milliseconds(0)) const {
    pollfd ready{.fd = FD, .events = POLLIN, .revents = 0};
    if (poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return "(none)";
    char buffer[4096];
    const ssize_t got = recv(FD, buffer, sizeof buffer, MSG_DONTWAIT);
    return got < 0 ? std::string("(none)") : std::string(buffer, static_cast<std::size_t>(got));
  }

  // Every datagram waiting now, in order.
  std::vector<std::string> waiting() const {
    std::vector<std::string> all;
    for (std::string got = next(); got != "(none)"; got = next()) all.push_back(got);
    return all;
  }
};
