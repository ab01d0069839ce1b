// The bridge's state line for systemd: one datagram on the socket NOTIFY_SOCKET names.
#include "service/service_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "fakes/bounded_call.h"
#include "fakes/notify_socket.h"
#include "fakes/scoped_environment.h"
#include "fakes/temp_dir.h"

namespace {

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

// States in a row, as the supervisor sends them when polls fail and succeed by turns. Exit
// status: how many of them went.
int sendManyStates() {
  int sent = 0;
  for (int i = 0; i < 50; ++i) {
    sent += tellServiceManager(i % 2 == 0 ? kStatusReporting : kStatusNotPaired) ? 1 : 0;
  }
  return sent;
}

TEST(ServiceManager, ASocketThatNeverReadsNeverBlocksTheBridge) {
  TempDir dir;
  ScopedEnvironment environment;
  for (const bool abstractName : {false, true}) {
    SCOPED_TRACE(abstractName ? "abstract" : "path");
    const std::string name =
        abstractName ? "@quorvel-stuck-" + std::to_string(getpid()) : dir.Path + "/stuck";
    NotifySocket socket(name, abstractName);
    const int queued = socket.fill();
    ASSERT_GT(queued, 0);
    environment.set("NOTIFY_SOCKET", name);
    EXPECT_EQ(exitStatusWithin(std::chrono::seconds(10), sendManyStates), 0)
        << "-1: a state line blocked on the full queue; otherwise lines said to have gone";
    // Once the manager reads again, the next line goes, behind what was queued before.
    EXPECT_FALSE(tellServiceManager(kStatusReporting));
    for (int i = 0; i < queued; ++i) ASSERT_EQ(socket.next(), "X");
    EXPECT_EQ(socket.next(), "(none)");
    EXPECT_TRUE(tellServiceManager(kStatusReporting));
    EXPECT_EQ(socket.next(), "STATUS=" + std::string(kStatusReporting));
  }
}

TEST(ServiceManager, NoSocketAtTheNameIsALineThatDidNotGo) {
  TempDir dir;
  ScopedEnvironment environment;
  const int file = open((dir / "file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  close(file);
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::string names[] = {dir / "missing", dir / "file", dir / "folder", dir / "fifo",
                               "@quorvel-nobody-binds-" + std::to_string(getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    environment.set("NOTIFY_SOCKET", name);
    EXPECT_EQ(exitStatusWithin(std::chrono::seconds(10), sendManyStates), 0);
    EXPECT_FALSE(tellServiceManager(kStatusReporting));
  }
  // Nothing to tell is no failure: the caller need not offer the line again.
  for (const char* nothing : {"", "x", "relative/path", "@"}) {
    environment.set("NOTIFY_SOCKET", nothing);
    EXPECT_TRUE(tellServiceManager(kStatusReporting)) << nothing;
  }
  environment.unset("NOTIFY_SOCKET");
  EXPECT_TRUE(tellServiceManager(kStatusReporting));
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
