// A name lookup that is never answered, as for a printer's .local name when the printer is
// switched off and the lookup goes to a DNS server that keeps silent: the request ends at its
// own limit, not when the system's lookup gives up, and the next request starts clean. Runs in
// network and mount namespaces of the test's own (tests/fakes/private_name_lookup.h).
//
// The upper bounds below check that a limit holds, they do not measure speed: each is the limit
// plus 2 s, room for a loaded machine or an emulator, and far below the 10 s that the lookup
// itself takes (the resolver options below, Debian's defaults: 5 s per try, two tries).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/captured_answer.h"
#include "fakes/captured_output.h"
#include "fakes/fake_printers.h"
#include "fakes/fake_website.h"
#include "fakes/private_name_lookup.h"
#include "fakes/temp_dir.h"
#include "http/request.h"
#include "printers/printer_fetch.h"
#include "service/client_profile.h"
#include "service/exchange.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kSlack = 2s;
constexpr const char* kSwitchedOff = "qv-switched-off.local";

// The resolver and host lookup of the namespace: its silent server, and DNS alone for host names,
// so that a .local name goes there too (as it does on a computer without Avahi's mDNS module).
struct LookupFiles {
  TempDir Dir;
  std::string ResolvConf = Dir / "resolv.conf";
  std::string NsswitchConf = Dir / "nsswitch.conf";
  std::string Empty = Dir / "empty";
  bool Written = false;

  LookupFiles() {
    std::ofstream(ResolvConf) << "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";
    std::ofstream(NsswitchConf) << "passwd: files\ngroup: files\nhosts: dns\n";
    Written = !Dir.Path.empty() && ::mkdir(Empty.c_str(), 0700) == 0 &&
              std::ifstream(ResolvConf).good() && std::ifstream(NsswitchConf).good();
  }

  // Runs `body` in the namespaces, with the silent server started there for it.
  PrivateLookupRun run(const std::function<void(const SilentNameServer&)>& body) const {
    return runWithPrivateLookups(ResolvConf, NsswitchConf, Empty, [&body] {
      SilentNameServer dns;
      ASSERT_TRUE(dns.start()) << dns.Problem;
      body(dns);
    });
  }
};

bool wasAsked(const SilentNameServer& server, const std::string& name) {
  const std::vector<std::string> asked = server.asked();
  return std::find(asked.begin(), asked.end(), name) != asked.end();
}

// `cut`, what a request to `url` with a deadline of 1 s ended with, `took` after its start:
// cut off at that deadline, not refused, while `dns` was asked for `name` and kept silent.
template <typename Reply>
void expectCutAtItsDeadline(const Result<Reply>& cut, Clock::duration took, const std::string& url,
                            const SilentNameServer& dns, const std::string& name) {
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(networkCause(cut.error()), NetworkCause::TimedOut) << errorText(cut.error());
  EXPECT_EQ(errorText(cut.error()).rfind("Get \"" + url + "\": ", 0), 0u) << errorText(cut.error());
  EXPECT_LT(took, 1s + kSlack);
  EXPECT_TRUE(wasAsked(dns, name)) << "the lookup never reached the silent server";
}

std::string job(const std::string& id, const std::string& host, int port) {
  return R"({"id":")" + id + R"(","printer":{"id":"p-)" + id + R"(","name":"Shop )" + id +
         R"(","kind":"klipper","host":")" + host + R"(","port":)" + std::to_string(port) + "}}";
}

}  // namespace

// The printers' transport first with a deadline of its own, then a whole poll whose first
// printer has the unanswered name and whose second answers: the first costs the poll its 6 s,
// and the second is probed and reported right after it.
TEST(UnansweredNameLookup, APrinterCostsItsLimitAndThePrinterAfterItIsStillProbed) {
  // Printer requests honour proxies from the environment; this one must look the name up itself.
  const ScopedEnv proxies[] = {{"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt},
                               {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                               {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};
  const TempDir config;  // the poll's log goes beside a pairing file there
  const ScopedEnv configHome("XDG_CONFIG_HOME", config.Path);
  const LookupFiles files;
  ASSERT_TRUE(files.Written) << files.Dir.Path;
  const PrivateLookupRun run = files.run([](const SilentNameServer& dns) {
    FakePrinter live;
    serveMoonraker(live, cannedFrom(loadCapturedAnswer("mr-query-printing.json")));
    ASSERT_TRUE(live.start());
    std::vector<Clock::time_point> reported;  // guarded by website.Lock; outlives the website
    FakeWebsite website;
    const std::string jobs = "{\"jobs\":[" + job("1", kSwitchedOff, 7125) + "," +
                             job("2", "127.0.0.1", live.port()) + "]}";
    website.OnPoll = [jobs](const WebsiteRequest&) { return WebsiteAnswer{200, jobs}; };
    website.OnReport = [&reported](const WebsiteRequest&) {
      reported.push_back(Clock::now());
      return WebsiteAnswer{200, "{}"};
    };
    ASSERT_TRUE(website.start());

    const std::string url = std::string("http://") + kSwitchedOff + ":7125" + kMoonrakerTarget;
    const Clock::time_point cutStart = Clock::now();
    const Result<PrinterReply> cut = getPrinterJSON(url, "", cutStart + 1s);
    expectCutAtItsDeadline(cut, Clock::now() - cutStart, url, dns, kSwitchedOff);
    if (::testing::Test::HasFatalFailure()) return;

    CapturedOutput out(STDOUT_FILENO);
    CapturedOutput err(STDERR_FILENO);
    const Clock::time_point pollStart = Clock::now();
    const MaybeError polled = pollOnce(website.origin(), "dev-1", "s3cret");
    const Clock::duration pollTook = Clock::now() - pollStart;
    const std::string printed = out.restore();
    const std::string printedErrors = err.restore();
    EXPECT_EQ(printed, "Shop 2: printing\n");
    EXPECT_EQ(printedErrors.rfind("Shop 1: Get \"" + url + "\": ", 0), 0u) << printedErrors;
    EXPECT_FALSE(polled.has_value()) << errorText(*polled);
    EXPECT_LT(pollTook, 6s + kSlack);

    const std::vector<WebsiteRequest> seen = website.requests();
    ASSERT_EQ(seen.size(), 3u);
    // The report's JSON writes the query's "&" as \u0026.
    std::string reportedURL;
    for (const char c : url) reportedURL += c == '&' ? std::string("\\u0026") : std::string(1, c);
    EXPECT_EQ(seen[1].Body.rfind("{\"error\":\"Get \\\"" + reportedURL + "\\\": ", 0), 0u)
        << seen[1].Body;
    EXPECT_NE(seen[1].Body.find("\",\"jobId\":\"1\"}"), std::string::npos) << seen[1].Body;
    EXPECT_EQ(seen[2].Body.rfind(R"({"jobId":"2","status":{"id":"p-2","online":true,)", 0), 0u)
        << seen[2].Body;
    EXPECT_EQ(live.seen().size(), 1u);
    std::vector<Clock::time_point> reports;
    {
      std::lock_guard<std::mutex> hold(website.Lock);
      reports = reported;
    }
    ASSERT_EQ(reports.size(), 2u);
    // Not before its 6 s: the probe was cut off by its limit, not refused by the lookup.
    EXPECT_GE(reports[0] - pollStart, 6s - 50ms);
    EXPECT_LT(reports[1] - reports[0], kSlack);
  });
  if (!run.Skip.empty()) GTEST_SKIP() << run.Skip;
  EXPECT_EQ(run.Failure, "");
  EXPECT_TRUE(run.Ran);
}

// A website request with the unanswered name ends at the earlier of its deadline and the
// profile's limit (here a deadline of 1 s; the poll's is 30 s), and the next one works.
TEST(UnansweredNameLookup, AWebsiteRequestEndsAtItsDeadlineAndTheNextOneWorks) {
  const LookupFiles files;
  ASSERT_TRUE(files.Written) << files.Dir.Path;
  const PrivateLookupRun run = files.run([](const SilentNameServer& dns) {
    FakeWebsite website;
    ASSERT_TRUE(website.start());

    const std::string url = "https://quorvel-site.example/api/printers/bridge";
    const Clock::time_point start = Clock::now();
    const Result<HttpResponse> cut =
        httpExchange(cloudClient(), {.URL = url, .Deadline = start + 1s, .BodyCap = 1024});
    expectCutAtItsDeadline(cut, Clock::now() - start, url, dns, "quorvel-site.example");
    if (::testing::Test::HasFatalFailure()) return;

    const Result<HttpResponse> next = httpExchange(
        cloudClient(), {.URL = website.origin() + "/api/printers/bridge", .BodyCap = 1024});
    ASSERT_TRUE(next.ok()) << errorText(next.error());
    EXPECT_EQ(next.value().Status, 200);
    EXPECT_EQ(next.value().Body, R"({"jobs":[]})");
  });
  if (!run.Skip.empty()) GTEST_SKIP() << run.Skip;
  EXPECT_EQ(run.Failure, "");
  EXPECT_TRUE(run.Ran);
}
