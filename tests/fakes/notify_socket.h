// A stand-in for systemd's notification socket: a datagram socket bound where NOTIFY_SOCKET will
// name it, collecting what the bridge sends there.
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
