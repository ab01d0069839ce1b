// The bridge's state line for systemd: one datagram on the socket NOTIFY_SOCKET names.
#include "service/service_manager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fakes/scoped_environment.h"
#include "fakes/temp_dir.h"

namespace {

// A datagram socket bound to `name` as systemd binds its own; `abstractName` leaves the file
// system alone.
struct NotifySocket {
  int FD = -1;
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
  ~NotifySocket() { close(FD); }
  // The next datagram, or "(none)" when none is waiting.
  std::string next() const {
    char buffer[4096];
    const ssize_t got = recv(FD, buffer, sizeof buffer, MSG_DONTWAIT);
    return got < 0 ? std::string("(none)") : std::string(buffer, static_cast<std::size_t>(got));
  }
};

TEST(ServiceManager, StatusReachesTheNamedSocketAsOneEscapedField) {
  TempDir dir;
  ScopedEnvironment environment;
  for (const bool abstractName : {false, true}) {
    SCOPED_TRACE(abstractName ? "abstract" : "path");
    const std::string name = abstractName ? "@quorvel-test-" + std::to_string(getpid())
                                          : dir.Path + "/notify";
    NotifySocket socket(name, abstractName);
    environment.set("NOTIFY_SOCKET", name);
    tellServiceManager(kStatusReporting);
    EXPECT_EQ(socket.next(), "STATUS=" + std::string(kStatusReporting));
    // A website's error text with a line break must not add a field of systemd's own.
    tellServiceManager("Retrying: failed\nREADY=1");
    EXPECT_EQ(socket.next(), "STATUS=Retrying: failed\\nREADY=1");
    // Outside a service, or with a name that is no socket's, the bridge sends nothing.
    for (const char* other : {"", "x", "relative/path", "/no/such/folder/notify", "@"}) {
      environment.set("NOTIFY_SOCKET", other);
      tellServiceManager(kStatusNotPaired);
    }
    environment.unset("NOTIFY_SOCKET");
    tellServiceManager(kStatusNotPaired);
    EXPECT_EQ(socket.next(), "(none)");
  }
}

}  // namespace

// systemd shows the state in one line: a long text, a printer's name included, is cut there
// between two characters, never inside an escape.
TEST(ServiceManager, TheMessageIsOneEscapedLineOfBoundedLength) {
  struct Case {
    const char* Name;
    std::string Status;
    std::string Want;  // after "STATUS="
  };
  const std::string most(kStatusLineMost - 3, 'x');
  const Case cases[] = {
      {"short", "Reporting 2 printers", "Reporting 2 printers"},
      {"just fits", std::string(kStatusLineMost, 'y'), std::string(kStatusLineMost, 'y')},
      {"too long", std::string(kStatusLineMost + 1, 'y'),
       std::string(kStatusLineMost - 3, 'y') + "\u2026"},
      {"escape at the cut", most.substr(2) + "\x1b[2J" + most, most.substr(2) + "\u2026"},
      {"character at the cut", most.substr(1) + "\u00e9\u00e9" + most, most.substr(1) + "\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string message = serviceStatusMessage(c.Status);
    EXPECT_EQ(message, "STATUS=" + c.Want);
    EXPECT_LE(message.size(), 7 + kStatusLineMost);
  }
}
