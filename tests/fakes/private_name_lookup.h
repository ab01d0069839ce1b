// Name lookups that no one answers, for tests: a thread of the test's own inside a new network
// namespace (loopback only) and a new mount namespace in which the C library reads resolver and
// host-lookup files that the test wrote, with a DNS server on the namespace's 127.0.0.1:53 that
// reads every query and answers none. Nothing of it reaches the machine's own network or files:
// the namespaces go away with the last thread in them, and the mounts are private to them.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A DNS server that never answers: every query is read, its name noted, and nothing sent back.
// Bound where the thread that starts it is, so start it inside the namespace.
struct SilentNameServer {
  int Socket = -1;
  std::string Problem{};
  std::atomic<bool> Stopping{false};
  std::thread Reader;
  mutable std::mutex Lock;
  std::vector<std::string> Asked{};  // guarded by Lock: the names queried, lower-case, in order

  SilentNameServer() = default;
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;
  ~SilentNameServer() {
    Stopping = true;
    if (Reader.joinable()) Reader.join();
    if (Socket >= 0) ::close(Socket);
  }

  bool start() {
    Socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (Socket < 0 ||
        ::bind(Socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      Problem = std::string("UDP 127.0.0.1:53: ") + std::strerror(errno);
      return false;
    }
    // Polls in short steps so that the destructor's word is seen at once; each step is bounded.
    Reader = std::thread([this] {
      while (!Stopping) {
        pollfd ready{Socket, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) continue;
        unsigned char query[512];
        const ssize_t length = ::recv(Socket, query, sizeof query, 0);
        if (length <= 0) continue;
        const std::string name = questionName(query, static_cast<std::size_t>(length));
        std::lock_guard<std::mutex> hold(Lock);
        Asked.push_back(name);
      }
    });
    return true;
  }

  std::vector<std::string> asked() const {
    std::lock_guard<std::mutex> hold(Lock);
    return Asked;
  }

  // The name of a query's first question: labels after the 12-byte header, up to the empty one.
  static std::string questionName(const unsigned char* query, std::size_t length) {
    std::string name;
    std::size_t at = 12;
    while (at < length && query[at] != 0 && query[at] < 64 && at + 1 + query[at] <= length) {
      if (!name.empty()) name += '.';
      for (std::size_t i = 0; i < query[at]; ++i) {
        const char c = static_cast<char>(query[at + 1 + i]);
        name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      }
      at += 1 + query[at];
    }
    return name;
  }
};

// What became of running a body inside the private lookups.
struct PrivateLookupRun {
  std::string Skip{};     // the namespaces could not be made here (no root, say): why
  std::string Failure{};  // they were made but could not be set up: what failed
  bool Ran = false;       // the body ran
};

// Runs `body` on a thread of its own in new network and mount namespaces. There loopback is up
// and nothing else exists, /etc/resolv.conf and /etc/nsswitch.conf are `resolvConf` and
// `nsswitchConf`, and a name service cache daemon's socket folder, where there is one, is
// covered by the empty folder `emptyDir` (the daemon would look names up outside). Threads that
// the body starts, libcurl's lookup threads and servers among them, are in there too.
inline PrivateLookupRun runWithPrivateLookups(const std::string& resolvConf,
                                              const std::string& nsswitchConf,
                                              const std::string& emptyDir,
                                              const std::function<void()>& body) {
  PrivateLookupRun run;
  std::thread inside([&] {
    for (const char* covered : {"/etc/resolv.conf", "/etc/nsswitch.conf"}) {
      if (::access(covered, F_OK) != 0) {
        // Only an existing file can be covered; the machine's own /etc is never changed.
        run.Skip = std::string("no ") + covered + " on this machine to cover";
        return;
      }
    }
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      run.Skip = std::string(
                     "cannot make network and mount namespaces here (needs root or "
                     "CAP_SYS_ADMIN): ") +
                 std::strerror(errno);
      return;
    }
    const auto failed = [&run](const std::string& what) {
      run.Failure = what + ": " + std::strerror(errno);
    };
    // Before any mount: nothing mounted here may show in the machine's own mount namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      // EINVAL: "/" is no mount point, as in a chroot; the files could not be covered privately.
      if (errno == EINVAL) {
        run.Skip =
            "the mounts cannot be made private here (\"/\" is no mount point, as in a chroot)";
        return;
      }
      return failed("making the mounts private");
    }
    const std::pair<std::string, const char*> binds[] = {{resolvConf, "/etc/resolv.conf"},
                                                         {nsswitchConf, "/etc/nsswitch.conf"}};
    for (const auto& [file, covered] : binds) {
      if (::mount(file.c_str(), covered, nullptr, MS_BIND, nullptr) != 0) {
        return failed(std::string("covering ") + covered);
      }
    }
    for (const char* cache : {"/run/nscd", "/var/run/nscd"}) {
      struct stat info {};
      if (::stat(cache, &info) == 0 && S_ISDIR(info.st_mode) &&
          ::mount(emptyDir.c_str(), cache, nullptr, MS_BIND, nullptr) != 0) {
        return failed(std::string("covering ") + cache);
      }
    }
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    std::strcpy(loopback.ifr_name, "lo");
    bool up = control >= 0 && ::ioctl(control, SIOCGIFFLAGS, &loopback) == 0;
    loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
    up = up && ::ioctl(control, SIOCSIFFLAGS, &loopback) == 0;
    if (control >= 0) ::close(control);
    if (!up) return failed("bringing loopback up");
    run.Ran = true;
    body();
  });
  inside.join();
  return run;
}
