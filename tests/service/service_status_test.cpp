// The state line's words: the short reasons of real probe and poll failures, the counts of a
// poll, and what setup takes for a successful one.
#include "service/service_status.h"

#include <gtest/gtest.h>

#include <string>

#include "fakes/captured_answer.h"
#include "fakes/fake_printers.h"
#include "fakes/fake_website.h"
#include "printers/probe.h"
#include "service/service_manager.h"

namespace {

// Provokes failures with real probes and polls against fakes on loopback, then compares the short
// words made from each error with a fixed text. Causes that loopback cannot bring about are built
// by hand. The last two tests need no server: they hand tallies to the line's writer, and ready
// lines to the two functions that classify them. Fakes must be started before a table of cases is
// built, because the rows take their ports and origins from them.
printer record(std::string kind, std::string host, std::int64_t port, std::string key = "") {
  return printer{.ID = "p-1",
                 .Name = "Bench 2",
                 .Kind = std::move(kind),
                 .Host = std::move(host),
                 .Port = port,
                 .APIKey = std::move(key)};
}

// An unexpected success is recorded without ending the test, and an empty error goes back so that
// the caller's loop still reaches its other rows. ASSERT macros cannot be used here, since they
// return without a value.
Error failureOf(const printer& target) {
  Result<liveStatus> outcome = probePrinter(target);
  if (outcome.ok()) {
    ADD_FAILURE() << "the probe succeeded";
    return makeError("");
  }
  return outcome.error();
}

}  // namespace

TEST(ShortReason, NamesTheProbesFaultInAFewFixedWords) {
  FakePrinter noKey, klippyGone, wrongKey, notMoonraker, redirecting;
  serveMoonraker(noKey, cannedFrom(loadCapturedAnswer("mr-query-nokey.json")));
  serveMoonraker(klippyGone, cannedFrom(loadCapturedAnswer("mr-query-klippy-gone.json")));
  serveOctoPrint(wrongKey, cannedFrom(loadCapturedAnswer("op-printer-wrongkey-disconnected.json")),
                 {});
  serveMoonraker(notMoonraker, {.ContentType = "text/html", .Body = "<html>router</html>"});
  // The wanted words name the redirect itself, so the probe has to report the 302 and not go on to
  // the login page.
  serveMoonraker(redirecting, {.Status = 302, .Location = "http://127.0.0.1/login"});
  for (FakePrinter* fake : {&noKey, &klippyGone, &wrongKey, &notMoonraker, &redirecting}) {
    // The rows below read port() from these fakes, so a fake that did not start has to end the
    // test here.
    ASSERT_TRUE(fake->start());
  }
  struct Case {
    const char* Name;
    printer Target;
    const char* Want;
  };
  const Case cases[] = {
      {"nothing listens", record("klipper", "127.0.0.1", closedLoopbackPort()),
       "could not connect"},
      {"Bambu", record("bambu", "192.168.1.50", 0), "Bambu printers are not read over HTTP"},
      {"LAN rule", record("klipper", "8.8.8.8", 0), "outside the shop network"},
      {"OctoPrint without a key", record("octoprint", "127.0.0.1", 5000), "API key missing"},
      {"OctoPrint refuses the key", record("octoprint", "127.0.0.1", wrongKey.port(), "WRONG"),
       "API key refused"},
      {"Moonraker wants a key", record("klipper", "127.0.0.1", noKey.port()),
       "API key missing or refused"},
      {"Klipper gone", record("klipper", "127.0.0.1", klippyGone.port()), "HTTP 503"},
      {"a web page, not Moonraker", record("klipper", "127.0.0.1", notMoonraker.port()),
       "answer not Moonraker's"},
      {"redirect", record("klipper", "127.0.0.1", redirecting.port()), "answered with a redirect"},
      {"port out of range", record("klipper", "127.0.0.1", 70000), "invalid port"},
      {"no host", record("klipper", "  ", 0), "no host given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const Error failure = failureOf(c.Target);
    // The printer's kind is passed because refusals are worded by it: OctoPrint gives "API key
    // refused" where Moonraker gives "API key missing or refused". On a mismatch the full error
    // text is printed beside the short one.
    EXPECT_EQ(shortReason(failure, printerKindOf(c.Target.Kind)), c.Want) << errorText(failure);
  }
}

TEST(ShortReason, NamesThePollsFaultAndEveryNetworkCause) {
  FakeWebsite busy;
  // Each handler is set before its website starts, so no server thread can read OnPoll while it is
  // being changed.
  busy.OnPoll = [](const WebsiteRequest&) { return WebsiteAnswer{503, "busy", "text/plain"}; };
  ASSERT_TRUE(busy.start());
  FakeWebsite odd;
  odd.OnPoll = [](const WebsiteRequest&) { return WebsiteAnswer{200, "<html>", "text/html"}; };
  ASSERT_TRUE(odd.start());
  FakeWebsite forbidding;
  forbidding.OnPoll = [](const WebsiteRequest&) { return WebsiteAnswer{403, ""}; };
  ASSERT_TRUE(forbidding.start());
  FakeWebsite disconnecting;
  // Of the two refusals, 401 is the one that means the pairing has ended; the 403 above stays a
  // plain HTTP status.
  disconnecting.OnPoll = [](const WebsiteRequest&) { return WebsiteAnswer{401, ""}; };
  ASSERT_TRUE(disconnecting.start());
  struct Case {
    const char* Name;
    std::string Origin;
    const char* Want;
  };
  // The last row's port, 99999, is above 65535, so the failure must be put down to the address and
  // not to a connection.
  const Case cases[] = {
      {"503", busy.origin(), "HTTP 503"},
      // The website's 403 is no printer's: nothing about an API key.
      {"403", forbidding.origin(), "HTTP 403"},
      {"not the poll answer", odd.origin(), "unexpected answer"},
      {"disconnected", disconnecting.origin(), "disconnected in Printers"},
      {"nothing listens", "http://127.0.0.1:" + std::to_string(closedLoopbackPort()),
       "could not connect"},
      {"origin that forms no URL", "http://127.0.0.1:99999", "invalid address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const MaybeError failure = pollOnce(c.Origin, "dev-1", "s3cret");
    // The error is dereferenced next, so a poll that succeeded has to stop the test first.
    ASSERT_TRUE(failure);
    EXPECT_EQ(shortReason(*failure), c.Want) << errorText(*failure);
  }
  // Causes these fakes cannot bring about on loopback: by the cause, whatever the text.
  const struct {
    NetworkCause Cause;
    const char* Want;
  } causes[] = {{NetworkCause::CouldNotResolveHost, "name not found"},
                {NetworkCause::CouldNotResolveProxy, "proxy name not found"},
                {NetworkCause::TimedOut, "timed out"},
                {NetworkCause::TLS, "TLS handshake failed"},
                {NetworkCause::Partial, "answer cut short"},
                {NetworkCause::TooLarge, "answer too large"},
                {NetworkCause::None, "request failed"}};
  for (const auto& c : causes) {
    SCOPED_TRACE(c.Want);
    // A text that reads like another fault must not decide.
    const Error failure = wrapError("website poll failed: %w",
                                    makeNetworkError("Get \"x\": Moonraker returned 503", c.Cause));
    EXPECT_EQ(shortReason(failure), c.Want);
  }
}

TEST(WriteReportingStatus, SaysHowManyPrintersAndTheFirstFailure) {
  // The text carries a URL that none of the wanted lines contains: only the short reason may reach
  // the status line.
  const Error refused =
      makeNetworkError("Get \"http://127.0.0.1:7125/\": refused", NetworkCause::CouldNotConnect);
  const std::string longName(100, 'n');
  struct Case {
    const char* Name;
    PollTally Tally;
    std::string Want;
  };
  // Only the first failing printer is named, and the rest are counted: 3 failing gives "and 2
  // more", 1 failing adds nothing. Lost reports follow after a semicolon, with "report" in the
  // singular for 1. A long name keeps kStatusNameMost - 3 bytes because the ellipsis takes three
  // bytes in UTF-8, which brings the cut name to exactly kStatusNameMost.
  const Case cases[] = {
      {"none", {}, "Reporting no printers: the website lists none for this computer"},
      {"one", {.Printers = 1}, "Reporting 1 printer"},
      {"all well", {.Printers = 3}, "Reporting 3 printers"},
      {"one failing",
       {.Printers = 3, .Failing = 1, .FirstFailingName = "Bench 2", .FirstFailure = refused},
       "Reporting 3 printers, 1 failing: Bench 2: could not connect"},
      {"three failing",
       {.Printers = 3, .Failing = 3, .FirstFailingName = "Bench 2", .FirstFailure = refused},
       "Reporting 3 printers, 3 failing: Bench 2: could not connect, and 2 more"},
      {"reports lost",
       {.Printers = 2,
        .Failing = 1,
        .FirstFailingName = "B",
        .FirstFailure = refused,
        .Undelivered = 2},
       "Reporting 2 printers, 1 failing: B: could not connect; 2 reports not delivered"},
      {"one report lost",
       {.Printers = 2, .Undelivered = 1},
       "Reporting 2 printers; 1 report not delivered"},
      // The website's text must not drive a terminal that shows the line.
      {"name with controls",
       {.Printers = 1, .Failing = 1, .FirstFailingName = "B\x1b[2J\u202e", .FirstFailure = refused},
       "Reporting 1 printer, 1 failing: B\\x1b[2J\\u202e: could not connect"},
      {"long name cut",
       {.Printers = 1, .Failing = 1, .FirstFailingName = longName, .FirstFailure = refused},
       "Reporting 1 printer, 1 failing: " + longName.substr(0, kStatusNameMost - 3) +
           "\u2026: could not connect"},
      {"no name",
       {.Printers = 1, .Failing = 1, .FirstFailure = refused},
       "Reporting 1 printer, 1 failing: (no name): could not connect"},
  };
  // One string serves all rows and starts out longer than they are, so a writer that appended, or
  // left an old tail behind, would fail.
  std::string line = "left over from an earlier poll, longer than any of these lines";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    writeReportingStatus(line, c.Tally);
    EXPECT_EQ(line, c.Want);
    // Whatever the writer produces must also be recognised as a successful poll, failing printers
    // and lost reports included; otherwise the two functions have drifted apart.
    EXPECT_TRUE(isReportingStatus(line));
    EXPECT_LE(line.size(), kStatusLineMost);
  }
}

TEST(IsReportingStatus, OnlyTheLinesOfASuccessfulPollAndOfADisconnect) {
  struct Case {
    std::string Status;
    bool Want;
    bool Disconnected = false;
  };
  // The word has to stand whole: "Reporting" alone counts, "Reportingly" does not. The disconnect
  // line is no successful poll, but it is the one row that isDisconnectedStatus must accept.
  const Case cases[] = {
      {"Reporting 2 printers", true},
      {"Reporting no printers: the website lists none for this computer", true},
      {"Reporting", true},
      {"Reportingly", false},
      {"", false},
      {std::string(kStatusNotPaired), false},
      {std::string(kStatusDisconnected), false, true},
      {pollFailedStatus(makeError("unexpected poll payload")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Status);
    EXPECT_EQ(isReportingStatus(c.Status), c.Want);
    EXPECT_EQ(isDisconnectedStatus(c.Status), c.Disconnected);
  }
}
