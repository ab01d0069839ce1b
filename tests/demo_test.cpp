// What ./demo puts together, as processes: quorvel-devsite with its two simulated printers and
// quorvel-bridge paired with the code the devsite prints. Every wait is bounded, every process
// stopped.
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <string>

#include "fakes/child_process.h"
#include "fakes/temp_dir.h"

namespace {

using std::chrono::seconds;

// The text between `before` and the next `after` in `text`, or "".
std::string between(const std::string& text, const std::string& before, const std::string& after) {
  const std::size_t start = text.find(before);
  if (start == std::string::npos) return {};
  const std::size_t from = start + before.size();
  const std::size_t end = text.find(after, from);
  return end == std::string::npos ? std::string() : text.substr(from, end - from);
}

}  // namespace

TEST(Demo, BridgePairsWithTheDevsitesCodeAndReportsBothSimulatedPrinters) {
  ChildProcess devsite;
  ChildOptions siteOptions;
  siteOptions.Program = QUORVEL_DEVSITE_EXE;
  siteOptions.Args = {"--port", "0", "--hold-ms", "100", "--cycle-seconds", "20"};
  ASSERT_TRUE(devsite.start(siteOptions)) << devsite.StartError;
  ASSERT_TRUE(devsite.waitForStdout("Stop with Ctrl-C.", seconds(20))) << devsite.Stdout;
  // Read from the start lines as the demo reads them: the code is a random one.
  const std::string site = between(devsite.Stdout, "the stand-in website is at ", "/\n");
  const std::string code = between(devsite.Stdout, "\nPairing code: ", "\n");
  ASSERT_EQ(site.rfind("http://127.0.0.1:", 0), 0u) << devsite.Stdout;
  ASSERT_FALSE(code.empty()) << devsite.Stdout;

  TempDir config;
  ChildProcess bridge;
  ChildOptions bridgeOptions;
  bridgeOptions.Args = {"pair", "-url", site, "-code", code};
  bridgeOptions.Env = {{"XDG_CONFIG_HOME", config.Path}, {"HOME", config.Path}};
  ASSERT_TRUE(bridge.start(bridgeOptions)) << bridge.StartError;
  const std::string connected = "Printer bridge connected to " + site + " (Demo Print Shop)\n";
  EXPECT_TRUE(bridge.waitForStdout(connected + "Bench Klipper: ", seconds(30))) << bridge.Stdout;
  EXPECT_TRUE(bridge.waitForStdout("\nBench OctoPrint: ", seconds(30))) << bridge.Stdout;

  // The website recorded both reports and lists them on its page.
  EXPECT_TRUE(devsite.waitForStdout("report Bench Klipper (job-bench-klipper): ", seconds(20)))
      << devsite.Stdout;
  EXPECT_TRUE(devsite.waitForStdout("report Bench OctoPrint (job-bench-octoprint): ", seconds(20)))
      << devsite.Stdout;
  httplib::Client web(site);
  web.set_read_timeout(10, 0);
  const httplib::Result page = web.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<td>Bench Klipper</td>"), std::string::npos) << page->body;
  EXPECT_NE(page->body.find("<td>Bench OctoPrint</td>"), std::string::npos) << page->body;
  EXPECT_EQ(page->body.find("no report yet"), std::string::npos) << page->body;
  EXPECT_TRUE(bridge.Stderr.empty()) << bridge.Stderr;

  bridge.kill();
  ::kill(devsite.Pid, SIGINT);  // as Ctrl-C at the demo
  EXPECT_TRUE(devsite.wait(seconds(20)));
  EXPECT_EQ(devsite.ExitCode, 0) << devsite.Stdout << devsite.Stderr;
}
