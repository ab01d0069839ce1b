// The state the bridge process starts in, seen from outside on the running program.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "fakes/child_process.h"
#include "fakes/fake_website.h"
#include "fakes/temp_dir.h"
#include "pairing/pairing_file.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string linkTarget(const std::string& path) {
  char buffer[4096];
  const ssize_t size = ::readlink(path.c_str(), buffer, sizeof buffer);
  return size > 0 ? std::string(buffer, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace

// Started with descriptors 0 to 2 closed, the bridge opens them on /dev/null before anything
// else can take their numbers: its console lines then go nowhere, never into a socket or the
// log. Core dumps are off, since the process holds the device secret.
TEST(ProcessStart, ClosedStandardStreamsGoToDevNullAndCoreDumpsAreOff) {
  FakeWebsite website;
  website.OnPoll = [](const WebsiteRequest&) {
    return WebsiteAnswer{200, R"({"jobs":[{"id":"j","printer":{"name":"Far","host":"8.8.8.8"}}]})"};
  };
  ASSERT_TRUE(website.start());
  TempDir config;
  ASSERT_FALSE(saveConfigAt(config.Path + "/quorvel/bridge.json",
                            {website.origin(), "dev-1", "s3cret", "Shop"}, SaveFault::None));

  ChildOptions options;
  options.Args = {"run"};
  options.Env = {{"XDG_CONFIG_HOME", config.Path}, {"HOME", config.Path}};
  options.ClosedStandardStreams = true;
  // The child inherits this process's limit: let it allow core files, as far as it may.
  rlimit allowed{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &allowed), 0);
  const rlimit saved = allowed;
  allowed.rlim_cur = allowed.rlim_max;
  ::setrlimit(RLIMIT_CORE, &allowed);
  ChildProcess bridge;
  const bool started = bridge.start(options);
  ::setrlimit(RLIMIT_CORE, &saved);
  ASSERT_TRUE(started) << bridge.StartError;

  // Two reports mean the loop runs and has printed its error lines twice by now.
  const std::string log = config.Path + "/quorvel/bridge.log";
  for (int i = 0; i < 300 && website.requests().size() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(website.requests().size(), 4u) << readFile(log);
  const std::string proc = "/proc/" + std::to_string(bridge.Pid);
  for (const char* fd : {"/fd/0", "/fd/1", "/fd/2"}) {
    EXPECT_EQ(linkTarget(proc + fd), "/dev/null") << fd;
  }
  const std::string limits = readFile(proc + "/limits");
  const std::size_t at = limits.find("Max core file size");
  ASSERT_NE(at, std::string::npos) << limits;
  const std::string core = limits.substr(at, limits.find('\n', at) - at);
  EXPECT_EQ(core.find_first_of("123456789"), std::string::npos) << core;
  EXPECT_NE(core.find(" 0 "), std::string::npos) << core;
  bridge.kill();

  // The lines still reach the log, whole and each on its own line.
  const std::string text = readFile(log);
  EXPECT_NE(text.find(" Printer bridge connected to " + website.origin() + " (Shop)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" Far: refusing to contact 8.8.8.8"), std::string::npos) << text;
}
