// The whole bridge as a process: pairing, the typical poll and report, printers of both kinds
// and a failing one, and a disconnection followed by pairing again from a second process.
// Website and printers are fakes on loopback; every wait is bounded and every process killed.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/captured_answer.h"
#include "fakes/child_process.h"
#include "fakes/fake_printers.h"
#include "fakes/fake_website.h"
#include "fakes/notify_socket.h"
#include "fakes/temp_dir.h"
#include "service/service_manager.h"

namespace {

using std::chrono::seconds;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

ChildOptions bridgeOptions(std::vector<std::string> args, const TempDir& config) {
  ChildOptions options;
  options.Args = std::move(args);
  options.Env = {{"XDG_CONFIG_HOME", config.Path}, {"HOME", config.Path}};
  return options;
}

std::string job(const std::string& id, const std::string& name, const std::string& kind,
                int port, const std::string& host = "127.0.0.1", const std::string& key = "") {
  return R"({"id":")" + id + R"(","printer":{"id":"p-)" + id + R"(","name":")" + name +
         R"(","kind":")" + kind + R"(","host":")" + host + R"(","port":)" + std::to_string(port) +
         R"(,"apiKey":")" + key + R"("}})";
}

// The number of polls the website has seen.
std::size_t pollsSeen(const FakeWebsite& website) {
  std::size_t polls = 0;
  for (const WebsiteRequest& request : website.requests()) polls += request.Method == "GET";
  return polls;
}

// Waits, at most 30 s, until the website has seen `count` polls in all.
bool waitForPolls(const FakeWebsite& website, std::size_t count) {
  for (int i = 0; i < 3000 && pollsSeen(website) < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pollsSeen(website) >= count;
}

// The device secrets a website issued must never show up where a person or a log reads.
void expectNoSecret(const std::string& secret, const std::vector<std::string>& places) {
  for (const std::string& text : places) EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

}  // namespace

TEST(EndToEnd, PairsWithACodeAndReportsEveryPrinter) {
  FakePrinter klipper;
  serveMoonraker(klipper, cannedFrom(loadCapturedAnswer("mr-query-printing.json")));
  ASSERT_TRUE(klipper.start());
  FakePrinter octoprint;
  serveOctoPrint(octoprint, cannedFrom(loadCapturedAnswer("op-printer-printing.json")),
                 cannedFrom(loadCapturedAnswer("op-job-printing.json")));
  ASSERT_TRUE(octoprint.start());

  FakeWebsite website;
  website.OnClaim = [](const WebsiteRequest&) {
    return WebsiteAnswer{200, R"({"deviceId":"dev-7","deviceSecret":"Zq9-secret-Zq9","quorvelName":"Smith & Sons"})"};
  };
  const std::string jobs = "{\"jobs\":[" + job("1", "Bench 2", "klipper", klipper.port()) + "," +
                           job("2", "Corner", " OctoPrint ", octoprint.port(), "127.0.0.1", "op-key") +
                           "," + job("3", "Far", "klipper", 0, "8.8.8.8") + "]}";
  website.OnPoll = [jobs](const WebsiteRequest&) { return WebsiteAnswer{200, jobs}; };
  int reports = 0;
  website.OnReport = [&reports](const WebsiteRequest&) {
    return ++reports == 1 ? WebsiteAnswer{500, "busy", "text/plain"} : WebsiteAnswer{200, "{}"};
  };
  ASSERT_TRUE(website.start());

  TempDir config;
  ChildProcess bridge;
  ASSERT_TRUE(bridge.start(bridgeOptions(
      {"pair", "-url", website.origin(), "-code", " C0DE-7 ", "-name", "Till PC"}, config)));
  // Two full polls: the second shows the loop goes on after a report answered with 500.
  const std::string cycle = "Bench 2: printing\nCorner: printing\n";
  EXPECT_TRUE(bridge.waitForStdout(cycle + cycle, seconds(30))) << bridge.Stdout << bridge.Stderr;
  bridge.kill();

  const std::string path = config.Path + "/quorvel/bridge.json";
  EXPECT_EQ(bridge.Stdout.substr(0, bridge.Stdout.find(cycle)),
            "Paired with Smith & Sons. Credentials stored in " + path +
                "\nKeeping this window open to report printer status.\n"
                "Printer bridge connected to " + website.origin() + " (Smith & Sons)\n");
  const std::string refusal =
      "Far: refusing to contact 8.8.8.8 — only shop LAN, localhost, or .local names are allowed\n";
  EXPECT_EQ(bridge.Stderr.substr(0, refusal.size()), refusal);

  const std::vector<WebsiteRequest> seen = website.requests();
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen[0].Body, R"({"code":"C0DE-7","deviceName":"Till PC","origin":")" +
                              website.origin() + "\"}");
  EXPECT_EQ(seen[1].Authorization, "Bearer dev-7.Zq9-secret-Zq9");
  EXPECT_EQ(seen[2].Body.rfind(R"({"jobId":"1","status":{"id":"p-1","online":true,"state":"printing",)", 0), 0u)
      << seen[2].Body;
  EXPECT_EQ(seen[3].Body.rfind(R"({"jobId":"2","status":{"id":"p-2","online":true,"state":"printing",)", 0), 0u)
      << seen[3].Body;
  EXPECT_NE(seen[3].Body.find(R"("source":"octoprint"})"), std::string::npos);
  EXPECT_EQ(seen[4].Body, "{\"error\":\"refusing to contact 8.8.8.8 — only shop LAN, localhost, "
                          "or .local names are allowed\",\"jobId\":\"3\"}");
  for (const SeenRequest& request : octoprint.seen()) EXPECT_EQ(request.APIKey, "op-key");

  const std::string log = readFile(config.Path + "/quorvel/bridge.log");
  EXPECT_NE(log.find(" Printer bridge connected to " + website.origin() + " (Smith & Sons)\n"),
            std::string::npos);
  EXPECT_NE(log.find(" Bench 2: printing\n"), std::string::npos);
  EXPECT_NE(log.find(" " + refusal), std::string::npos);
  EXPECT_EQ(log.find("Paired with"), std::string::npos);  // the pair command's lines are console only
  expectNoSecret("Zq9-secret-Zq9", {bridge.Stdout, bridge.Stderr, log});
}

// Texts from the website and the printers reach the console and the log escaped, one line each,
// and the website as they came, escaped only as JSON escapes them.
TEST(EndToEnd, OutsideTextsAreEscapedInLinesAndReportedAsTheyCame) {
  std::string body = loadCapturedAnswer("mr-query-printing.json").Body;
  const std::string printStats = R"("state":"printing","message":"")";
  const std::size_t at = body.find(printStats);
  ASSERT_NE(at, std::string::npos) << body;
  body.replace(at, printStats.size(),
               R"("state":"\u001b[2Jprinting","message":"\u001b]0;pwned\u0007 \u0085 — ok")");
  FakePrinter klipper;
  serveMoonraker(klipper, {.Body = body});
  ASSERT_TRUE(klipper.start());

  FakeWebsite website;
  website.OnClaim = [](const WebsiteRequest&) {
    return WebsiteAnswer{200, R"({"deviceId":"d","deviceSecret":"s","quorvelName":"Smith\r\nSons"})"};
  };
  const std::string jobs =
      "{\"jobs\":[" +
      job("1", R"(Bench\u001b]0;TITLE\u0007\u001b[31mRED)", "klipper", klipper.port()) + "," +
      job("2", R"(Far\r\nAway\u009b)", "klipper", 0, "8.8.8.8") + "]}";
  website.OnPoll = [jobs](const WebsiteRequest&) { return WebsiteAnswer{200, jobs}; };
  ASSERT_TRUE(website.start());

  TempDir config;
  ChildProcess bridge;
  ASSERT_TRUE(bridge.start(bridgeOptions({"pair", "-url", website.origin(), "-code", "C"}, config)));
  const std::string status = "Bench\\x1b]0;TITLE\\a\\x1b[31mRED: \\x1b[2Jprinting\n";
  const std::string refusal =
      "Far\\r\\nAway\\u009b: refusing to contact 8.8.8.8 — only shop LAN, localhost, or .local "
      "names are allowed\n";
  EXPECT_TRUE(bridge.waitForStdout(status + status, seconds(30))) << bridge.Stdout << bridge.Stderr;
  EXPECT_TRUE(bridge.waitForStderr(refusal + refusal, seconds(10))) << bridge.Stderr;
  bridge.kill();

  const std::string connected =
      "Printer bridge connected to " + website.origin() + " (Smith\\r\\nSons)\n";
  EXPECT_EQ(bridge.Stdout.substr(0, bridge.Stdout.find(status)),
            "Paired with Smith\\r\\nSons. Credentials stored in " + config.Path +
                "/quorvel/bridge.json\nKeeping this window open to report printer status.\n" +
                connected);
  const std::string log = readFile(config.Path + "/quorvel/bridge.log");
  for (const std::string& line : {connected, status, refusal}) {
    EXPECT_NE(log.find(" " + line), std::string::npos) << line << log;
  }
  for (const std::string& text : {bridge.Stdout, bridge.Stderr, log}) {
    for (const char* control : {"\x1b", "\x07", "\r", "\xc2\x85", "\xc2\x9b"}) {
      EXPECT_EQ(text.find(control), std::string::npos) << text;
    }
  }

  const std::vector<WebsiteRequest> seen = website.requests();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[2].Body.rfind(R"({"jobId":"1","status":{"id":"p-1","online":true,)"
                               R"("state":"\u001b[2Jprinting","fileName":"bridgetest.gcode",)",
                               0),
            0u)
      << seen[2].Body;
  EXPECT_NE(seen[2].Body.find(R"("message":"\u001b]0;pwned\u0007 )" "\xc2\x85" R"( — ok")"),
            std::string::npos)
      << seen[2].Body;
  EXPECT_EQ(seen[3].Body, "{\"error\":\"refusing to contact 8.8.8.8 — only shop LAN, localhost, "
                          "or .local names are allowed\",\"jobId\":\"2\"}");
}

TEST(EndToEnd, PairsWithACodeTypedAtThePrompt) {
  FakeWebsite website;
  ASSERT_TRUE(website.start());
  TempDir config;
  ChildOptions options = bridgeOptions({"pair", "-url", website.origin()}, config);
  options.Stdin = "  TYPED-1 \r\nignored\n";
  ChildProcess bridge;
  ASSERT_TRUE(bridge.start(options));
  EXPECT_TRUE(bridge.waitForStdout("Printer bridge connected to", seconds(30))) << bridge.Stdout;
  bridge.kill();
  EXPECT_EQ(bridge.Stdout.rfind("Pairing code from Printers: Paired with Smith & Sons. ", 0), 0u)
      << bridge.Stdout;
  const std::vector<WebsiteRequest> seen = website.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(seen[0].Body.find(R"({"code":"TYPED-1",)"), std::string::npos) << seen[0].Body;
}

// The state line systemd shows for the service: what the last poll reported, sent when that
// changes and only then, so a shop whose printers answer as before sends nothing.
TEST(EndToEnd, TheStateLineSaysWhatWasReportedAndIsSentOnlyWhenItChanges) {
  FakePrinter klipper;
  serveMoonraker(klipper, cannedFrom(loadCapturedAnswer("mr-query-printing.json")));
  ASSERT_TRUE(klipper.start());
  const std::string bench1 = job("1", "Bench 1", "klipper", klipper.port());
  const std::string bench2 = job("2", "Bench 2", "klipper", closedLoopbackPort());
  int phase = 0;  // guarded by website.Lock; outlives the website's threads
  FakeWebsite website;
  website.OnPoll = [&](const WebsiteRequest&) {
    if (phase == 0) return WebsiteAnswer{200, "{\"jobs\":[" + bench1 + "," + bench2 + "]}"};
    if (phase == 1) return WebsiteAnswer{200, "{\"jobs\":[" + bench1 + "]}"};
    return WebsiteAnswer{503, "busy", "text/plain"};
  };
  ASSERT_TRUE(website.start());
  const auto setPhase = [&](int next) {
    std::lock_guard<std::mutex> hold(website.Lock);
    phase = next;
  };

  TempDir config;
  const NotifySocket systemd(config.Path + "/notify", false);
  ChildOptions options = bridgeOptions({"pair", "-url", website.origin(), "-code", "C"}, config);
  options.Env["NOTIFY_SOCKET"] = config.Path + "/notify";
  ChildProcess bridge;
  ASSERT_TRUE(bridge.start(options));

  // When the website sees a poll, the line of every poll before it has been sent.
  ASSERT_TRUE(waitForPolls(website, 4)) << bridge.Stderr;
  EXPECT_EQ(systemd.waiting(),
            std::vector<std::string>{
                "STATUS=Reporting 2 printers, 1 failing: Bench 2: could not connect"});
  setPhase(1);
  // The poll under way may still have the old jobs; the two after it have the new.
  ASSERT_TRUE(waitForPolls(website, pollsSeen(website) + 3)) << bridge.Stderr;
  EXPECT_EQ(systemd.waiting(), std::vector<std::string>{"STATUS=Reporting 1 printer"});
  setPhase(2);
  EXPECT_EQ(systemd.next(std::chrono::seconds(20)),
            "STATUS=Retrying: the last poll of the website failed: HTTP 503");
  // The console keeps its words; the state line is sent before the error line is printed.
  EXPECT_TRUE(bridge.waitForStderr("\nwebsite poll failed (503)\n", seconds(10))) << bridge.Stderr;
  bridge.kill();
  EXPECT_NE(bridge.Stderr.find("Bench 2: Get \"http://127.0.0.1:"), std::string::npos)
      << bridge.Stderr;
}

TEST(EndToEnd, WaitsAfterThreeRevocationsUntilAnotherProcessPairsAgain) {
  FakeWebsite website;
  int claims = 0;
  website.OnClaim = [&claims](const WebsiteRequest&) {
    ++claims;
    return WebsiteAnswer{200, R"({"deviceId":"dev-)" + std::to_string(claims) +
                                  R"(","deviceSecret":"hidden-)" + std::to_string(claims) +
                                  R"(-value","quorvelName":"Shop )" + std::to_string(claims) + "\"}"};
  };
  // The first device is disconnected; the one paired after it is welcome.
  website.OnPoll = [](const WebsiteRequest& request) {
    if (request.Authorization == "Bearer dev-1.hidden-1-value") return WebsiteAnswer{401, ""};
    return WebsiteAnswer{200, R"({"jobs":[]})"};
  };
  ASSERT_TRUE(website.start());

  TempDir config;
  const NotifySocket systemd(config.Path + "/notify", false);
  ChildOptions firstOptions =
      bridgeOptions({"pair", "-url", website.origin(), "-code", "A"}, config);
  firstOptions.Env["NOTIFY_SOCKET"] = config.Path + "/notify";
  ChildProcess first;
  ASSERT_TRUE(first.start(firstOptions));
  const std::string revoked = "this computer was disconnected in Printers. Pair again.\n";
  const std::string waiting =
      "This computer was disconnected in Printers. Enter a new pairing code to reconnect.\n";
  // Sleeps of 3 and 6 seconds come between the three revocations.
  ASSERT_TRUE(first.waitForStderr(revoked + revoked + waiting, seconds(40))) << first.Stderr;

  ChildProcess second;
  ASSERT_TRUE(second.start(bridgeOptions({"pair", "-url", website.origin(), "-code", "B"}, config)));
  EXPECT_TRUE(second.waitForStdout("Keeping this window open", seconds(30))) << second.Stderr;
  second.kill();

  const std::string resumed = "Paired again with Shop 2.\nPrinter bridge connected to " +
                              website.origin() + " (Shop 2)\n";
  EXPECT_TRUE(first.waitForStdout(resumed, seconds(20))) << first.Stdout;
  ASSERT_TRUE(waitForPolls(website, pollsSeen(website) + 2));
  first.kill();
  EXPECT_EQ(first.Stderr, revoked + revoked + waiting);
  // systemd's line names what to do, the console and the log keep their words; the two
  // revocations alike make one line.
  EXPECT_EQ(systemd.waiting(),
            (std::vector<std::string>{
                "STATUS=Retrying: the last poll of the website failed: disconnected in Printers",
                "STATUS=" + std::string(kStatusDisconnected),
                "STATUS=Reporting no printers: the website lists none for this computer"}));

  const std::string log = readFile(config.Path + "/quorvel/bridge.log");
  EXPECT_NE(log.find(" This computer was disconnected in Printers."), std::string::npos);
  EXPECT_NE(log.find(" Paired again with Shop 2.\n"), std::string::npos);
  for (const char* secret : {"hidden-1-value", "hidden-2-value"}) {
    expectNoSecret(secret, {first.Stdout, first.Stderr, second.Stdout, second.Stderr, log});
  }
}
