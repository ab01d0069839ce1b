// quorvel-printers check against fake Moonraker and OctoPrint servers that replay captured
// answers: what it prints must be what the bridge's report carries for the same record.
#include "assistant/check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "assistant/hints.h"
#include "common/text.h"
#include "fakes/child_process.h"
#include "fakes/fake_printers.h"
#include "printers/printer_fetch.h"
#include "printers/probe.h"
#include "service/exchange.h"

namespace {

// The keys the captured exchanges were made with.
constexpr const char* kMoonrakerKey = "b26d9e9addc64fb89ed23877a03040c2";
constexpr const char* kOctoPrintKey = "B1D6E5F0A2C34D5E8F90A1B2C3D4E5F6";

// Loads a recorded exchange by file name and turns it into an answer a fake can replay. It returns
// a value, so gtest's ASSERT macros cannot be used here: a capture that does not load is recorded
// as a failure with its problem, and the test carries on.
CannedAnswer captured(const char* name) {
  const CapturedAnswer answer = loadCapturedAnswer(name);
  EXPECT_TRUE(answer.Loaded) << answer.Problem;
  return cannedFrom(answer);
}

// What the bridge's report for this record says: the status object exactly as written, or
// the error text, and the probe's network cause.
struct Reported {
  // Holds a value only when the report carried a status; an empty optional means the probe failed
  // and Error is the field to read. The tests choose between their two sets of expectations by
  // this.
  std::optional<std::string> Status{};
  std::string Error{};
  NetworkCause Cause = NetworkCause::None;
};

// Each call probes the printer afresh, so a fake sees a further round of requests. The network
// cause is taken from the probe's outcome, because the encoded report holds only the error text.
Reported bridgeReport(const printer& record) {
  const Result<liveStatus> outcome = probePrinter(record);
  const NetworkCause cause = outcome.ok() ? NetworkCause::None : networkCause(outcome.error());
  const std::string body = encodeReport("job-1", outcome);
  const std::string statusPrefix = R"({"jobId":"job-1","status":)";
  // The status is cut out as raw text instead of being parsed, so that callers can compare it byte
  // for byte with what the check prints. The length drops the prefix and the one brace that closes
  // the report: {"jobId":"job-1","status":{"a":1}} gives {"a":1}.
  if (body.rfind(statusPrefix, 0) == 0) {
    return {body.substr(statusPrefix.size(), body.size() - statusPrefix.size() - 1), {}, cause};
  }
  Result<Json> document = parseJsonDocument(body);
  EXPECT_TRUE(document.ok()) << body;
  if (!document.ok() || !document.value().contains("error")) return {};
  return {std::nullopt, document.value()["error"].get<std::string>(), cause};
}

// A failure on the way reads "Get \"URL\": " and then the HTTP layer's words, which are
// libcurl's and hold timings ("after 4 ms") that differ between two attempts: only the part up
// to them must agree. A refused redirect and the other errors are the project's own words and
// agree whole.
std::string ownWords(const std::string& line, NetworkCause cause) {
  // These lines are returned uncut and so must agree to the last character: those without a
  // network cause, those of a refused redirect, and those that do not start with Get and a quote.
  if (cause == NetworkCause::None || cause == NetworkCause::RedirectRefused ||
      line.rfind("Get \"", 0) != 0) {
    return line;
  }
  const std::size_t end = line.find("\": ");
  return end == std::string::npos ? line : line.substr(0, end + 3);
}

// Writes a record as the words a user would type, so that the check and the bridge are given the
// same printer. Port 0 and an empty key stand for "not given" and are left out: klipper on host h
// with port 0 and key k becomes klipper h -api-key k.
std::vector<std::string> checkArgs(const printer& record) {
  std::vector<std::string> args = {record.Kind, record.Host};
  if (record.Port != 0) args.push_back(std::to_string(record.Port));
  if (!record.APIKey.empty()) args.insert(args.end(), {"-api-key", record.APIKey});
  return args;
}

}  // namespace

// Each case first runs the check and then the bridge's probe against the same fake, and compares
// output, cause, hint and the requests made. The order matters, since the first half of the
// requests seen is taken to be the check's.
TEST(CheckCommand, PrintsWhatTheBridgeReportsAndAHint) {
  // With Nothing the fake is created but never started, and the record's own host and port are
  // used as they stand.
  enum class Serve { Nothing, Moonraker, OctoPrint, Redirect };
  struct Case {
    const char* Name;
    Serve Fake;
    const char* First;   // the Moonraker answer, or OctoPrint's printer answer
    const char* Second;  // OctoPrint's job answer
    printer Record;      // the fake's port is filled in when the host is 127.0.0.1
    // 0 means that a status was obtained, even one that draws a hint: OctoPrint without a printer
    // exits with 0 and still points to the Connection panel. 1 means that the check ended in an
    // error.
    int WantExit;
    const char* WantHint;  // a part of the hint; nullptr: no hint
    // Stays None for failures the probe words itself, such as a refused key or a port out of
    // range; only the redirect and the refused port set a cause of the network layer.
    NetworkCause WantCause = NetworkCause::None;
  };
  const Case cases[] = {
      {"Moonraker printing",
       Serve::Moonraker,
       "mr-query-printing.json",
       nullptr,
       {.Kind = "klipper", .Host = "127.0.0.1", .APIKey = kMoonrakerKey},
       0,
       nullptr},
      {"Moonraker, Klipper starting",
       Serve::Moonraker,
       "mr-query-klippy-startup.json",
       nullptr,
       {.Kind = "klipper", .Host = "127.0.0.1"},
       0,
       "Klipper is not ready"},
      {"Moonraker wants a key",
       Serve::Moonraker,
       "mr-query-nokey.json",
       nullptr,
       {.Kind = "klipper", .Host = "127.0.0.1"},
       1,
       "trusted_clients"},
      {"Moonraker refuses the key given",
       Serve::Moonraker,
       "mr-query-nokey.json",
       nullptr,
       {.Kind = "klipper", .Host = "127.0.0.1", .APIKey = "NOT-MOONRAKERS-KEY"},
       1,
       "Moonraker refused the API key"},
      {"Moonraker without Klipper",
       Serve::Moonraker,
       "mr-query-klippy-gone.json",
       nullptr,
       {.Kind = "klipper", .Host = "127.0.0.1", .APIKey = kMoonrakerKey},
       1,
       "Klipper is not connected"},
      {"OctoPrint printing",
       Serve::OctoPrint,
       "op-printer-printing.json",
       "op-job-printing.json",
       {.Kind = "octoprint", .Host = "127.0.0.1", .APIKey = kOctoPrintKey},
       0,
       nullptr},
      {"OctoPrint without printer",
       Serve::OctoPrint,
       "op-printer-disconnected.json",
       "op-job-disconnected.json",
       {.Kind = "octoprint", .Host = "127.0.0.1", .APIKey = kOctoPrintKey},
       0,
       "Connection panel"},
      {"OctoPrint, wrong key",
       Serve::OctoPrint,
       "op-printer-wrongkey-disconnected.json",
       "op-job-disconnected.json",
       {.Kind = "octoprint", .Host = "127.0.0.1", .APIKey = "WRONG"},
       1,
       "Settings \u2192 Application Keys"},
      {"OctoPrint, no key",
       Serve::OctoPrint,
       "op-printer-printing.json",
       "op-job-printing.json",
       {.Kind = "OctoPrint", .Host = "127.0.0.1"},
       1,
       "-api-key -"},
      {"OctoPrint asked as Moonraker",
       Serve::OctoPrint,
       "op-printer-printing.json",
       "op-job-printing.json",
       {.Kind = "klipper", .Host = "127.0.0.1"},
       1,
       "but not as Moonraker does"},
      {"Moonraker asked as OctoPrint",
       Serve::Moonraker,
       "mr-query-printing.json",
       nullptr,
       {.Kind = "octoprint", .Host = "127.0.0.1", .APIKey = "k"},
       1,
       "check it with the kind klipper"},
      {"redirect",
       Serve::Redirect,
       nullptr,
       nullptr,
       {.Kind = "klipper", .Host = "127.0.0.1"},
       1,
       "never follows",
       NetworkCause::RedirectRefused},
      {"refused port",
       Serve::Nothing,
       nullptr,
       nullptr,
       {.Kind = "octoprint", .Host = "127.0.0.1", .Port = closedLoopbackPort(), .APIKey = "k"},
       1,
       "the server is not running there, or the port is wrong",
       NetworkCause::CouldNotConnect},
      {"outside the shop network",
       Serve::Nothing,
       nullptr,
       nullptr,
       {.Kind = "klipper", .Host = "203.0.113.7"},
       1,
       "192.168.x.x"},
      {"Bambu",
       Serve::Nothing,
       nullptr,
       nullptr,
       {.Kind = "bambu", .Host = "192.168.1.9"},
       1,
       "Tailscale"},
      {"port out of range",
       Serve::Nothing,
       nullptr,
       nullptr,
       {.Kind = "klipper", .Host = "127.0.0.1", .Port = 70000},
       1,
       "1 to 65535"},
  };
  // Every fake lives to the end: stopping one waits for the connection the printer pool keeps.
  std::vector<std::unique_ptr<FakePrinter>> fakes;
  // A new fake for each case keeps the counts of requests apart.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The vector holds pointers, so this reference stays good when a later case makes the vector
    // grow and move its elements.
    FakePrinter& fake = *fakes.emplace_back(std::make_unique<FakePrinter>());
    if (c.Fake == Serve::Moonraker) serveMoonraker(fake, captured(c.First));
    if (c.Fake == Serve::OctoPrint) serveOctoPrint(fake, captured(c.First), captured(c.Second));
    // The redirect leads to another port on the loopback. Following it would change the cause from
    // RedirectRefused to that of the second connection, and the case would fail.
    if (c.Fake == Serve::Redirect) {
      serveMoonraker(fake, {.Status = 302, .Location = "http://127.0.0.1:1/"});
    }
    // A copy, because the table is const and the fake's port is known only once it has started.
    printer record = c.Record;
    if (c.Fake != Serve::Nothing) {
      ASSERT_TRUE(fake.start());
      record.Port = fake.port();
    }

    // No case gives "-" as its key, so nothing is to be read from standard input and -1 stands in
    // for a descriptor.
    const CommandRun run = runCheck(checkArgs(record), -1);
    // Must be taken between the two runs: it is the number of requests the check made alone, and
    // the comparison below splits the list at this index.
    const std::size_t asked = fake.seen().size();
    const Reported report = bridgeReport(record);
    EXPECT_EQ(run.ExitStatus, c.WantExit) << run.Err;
    EXPECT_EQ(report.Cause, c.WantCause) << report.Error;
    if (report.Status) {
      EXPECT_EQ(run.Out, *report.Status + "\n");
      // rfind with position 0 tests only the start of the text: it gives 0 when standard error
      // begins with the hint and npos otherwise. Beside a status the hint must therefore come
      // first, with no error line before it.
      EXPECT_EQ(run.Err.rfind("Hint: ", 0), c.WantHint == nullptr ? std::string::npos : 0u)
          << run.Err;
    } else {
      EXPECT_EQ(run.Out, "");
      // After a failure the first line of standard error is the error itself and the hint follows
      // on a line of its own.
      const std::string line = run.Err.substr(0, run.Err.find('\n'));
      EXPECT_EQ(ownWords(line, report.Cause), ownWords(report.Error, report.Cause));
      // ownWords cuts away what the HTTP layer said, so an error line that ends right after the
      // URL would still compare as equal. This catches such a line.
      EXPECT_FALSE(line.ends_with(": ")) << "the layer's words are missing: " << line;
    }
    // The check asked the printer exactly what the bridge asked it.
    const std::vector<SeenRequest> seen = fake.seen();
    // An ASSERT, because the loop reads up to index 2 * asked - 1. A check that made 2 requests
    // needs 4 in the list, with 0 paired with 2 and 1 with 3. For a fake that was never started
    // both sides are 0.
    ASSERT_EQ(seen.size(), 2 * asked);
    for (std::size_t i = 0; i < asked; ++i) {
      EXPECT_EQ(seen[i].Target, seen[asked + i].Target);
      EXPECT_EQ(seen[i].APIKey, seen[asked + i].APIKey);
    }
    const std::size_t hint = run.Err.find("Hint: ");
    if (c.WantHint == nullptr) {
      EXPECT_EQ(hint, std::string::npos) << run.Err;
    } else {
      // An ASSERT, because the position is where the next searches start; they look from the hint
      // onwards, so the same words in the error line do not count.
      ASSERT_NE(hint, std::string::npos) << run.Err;
      EXPECT_NE(run.Err.find(c.WantHint, hint), std::string::npos) << run.Err;
      EXPECT_EQ(run.Err.back(), '\n');
      // The first line end after the start of the hint must be the last character of the output.
      // That proves both that the hint is one line and that nothing comes after it.
      EXPECT_EQ(run.Err.find('\n', hint), run.Err.size() - 1) << "one hint line: " << run.Err;
    }
  }
}

// Failures of the transport that the loopback cannot stage without waiting 6 seconds or asking a
// name server: the hint follows the HTTP layer's cause, and every case has the same words, so
// that only the cause can tell them apart. A name not found is read with what this computer has
// for .local names.
TEST(CheckHint, NamesThatDoNotResolveAndPrintersThatDoNotAnswer) {
  struct Case {
    const char* Name;
    const char* Host;
    NetworkCause Cause;
    NameLookup Lookup;
    const char* WantHint;
    // Words that must be absent, used to show that the hint names only the part that is lacking:
    // with Avahi running but no mdns on the hosts line, avahi-daemon must not be mentioned.
    // nullptr skips the test.
    const char* NotInHint = nullptr;
  };
  const NameLookup both{.AvahiRuns = true, .MdnsInHosts = true};
  const NameLookup noAvahi{.AvahiRuns = false, .MdnsInHosts = true};
  const NameLookup noMdns{.AvahiRuns = true, .MdnsInHosts = false};
  const NameLookup neither{};
  // The name lookup settles the hint only for a .local name that was not found; bench.lan gets
  // other words although its lookup is the same as bench.local's in the first case. The last three
  // cases expect no hint at all.
  const Case cases[] = {
      {"no device has the .local name", "bench.local", NetworkCause::CouldNotResolveHost, both,
       "No device on this network answers to the name bench.local", "avahi-daemon"},
      {"a .local name without Avahi", "bench.local", NetworkCause::CouldNotResolveHost, noAvahi,
       "needs the Avahi daemon running (package avahi-daemon);", "libnss-mdns"},
      {"a .local name without nss-mdns", "bench.local", NetworkCause::CouldNotResolveHost, noMdns,
       "needs mdns on the hosts line of /etc/nsswitch.conf (package libnss-mdns);", "avahi-daemon"},
      {"a .local name with neither", "bench.local", NetworkCause::CouldNotResolveHost, neither,
       "(package avahi-daemon) and mdns on the hosts line"},
      {"a name of the network's name server", "bench.lan", NetworkCause::CouldNotResolveHost, both,
       "cannot look up the name bench.lan", "No device"},
      {"silent printer", "bench.local", NetworkCause::TimedOut, both,
       "bench.local port 7125 did not answer in time"},
      {"closed port", "bench.local", NetworkCause::CouldNotConnect, both,
       "Nothing accepts connections on bench.local port 7125: the server is not running there, "
       "or the port is wrong."},
      {"untrusted certificate", "bench.local", NetworkCause::TLS, both, "without https://"},
      {"proxy name not found", "bench.local", NetworkCause::CouldNotResolveProxy, both, nullptr},
      {"answer cut short", "bench.local", NetworkCause::Partial, both, nullptr},
      {"connection reset", "bench.local", NetworkCause::None, both, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // No port is given, yet the expected hints speak of port 7125: the hint has to fill in the
    // default for the kind.
    const printer record{.Kind = "klipper", .Host = c.Host};
    const std::string text = "Get \"http://" + std::string(c.Host) + ":7125" +
                             std::string(kMoonrakerQuery) + "\": the layer's words";
    // The lookup is passed in, so the result does not depend on whether the computer running the
    // test has Avahi or mdns set up.
    const std::optional<std::string> hint =
        hintFor(record, makeNetworkError(text, c.Cause), c.Lookup);
    if (c.WantHint == nullptr) {
      // gtest evaluates the streamed part only when the expectation fails, which here means that
      // there is a hint, so the optional is not read while empty.
      EXPECT_FALSE(hint.has_value()) << *hint;
    } else {
      ASSERT_TRUE(hint.has_value());
      EXPECT_NE(hint->find(c.WantHint), std::string::npos) << *hint;
      if (c.NotInHint != nullptr) {  // braces: gtest macros hide an if/else
        EXPECT_EQ(hint->find(c.NotInHint), std::string::npos) << *hint;
      }
    }
  }
}

// The probe's own failures: every case has the same words, so that only the cause and the kind
// can tell them apart. A failure on the link goes before the probe's own: an answer cut at the
// cap is the reason it was no JSON.
TEST(CheckHint, TheProbesOwnFailuresAreReadByTheirCause) {
  struct Case {
    const char* Name;
    const char* Kind;
    const char* APIKey;
    // The complete error is kept, not just its cause, so that the table can also hold a wrapped
    // error and one without any cause.
    Error Failure;
    const char* WantHint;  // the whole hint; nullptr: none
  };
  // Builds a probe error with fixed words. The network cause is set afterwards as a field of its
  // own, which lets the cases for the cap carry both causes at once, UnexpectedAnswer and
  // TooLarge, and show which one the hint follows.
  const auto failure = [](ProbeCause cause, NetworkCause network = NetworkCause::None) {
    Error error = makeProbeError("the probe's words", cause);
    error.Network = network;
    return error;
  };
  // Within this test the name is the text of a hint and hides the API key of the same name at the
  // top of the file. Two cases share it: a missing key and a refused one get the same advice for
  // OctoPrint.
  const char* const kOctoPrintKey =
      "Make an API key in OctoPrint under Settings \u2192 Application Keys (or copy the global one "
      "under Settings \u2192 API) and give it whole with -api-key, or with -api-key - on standard "
      "input.";
  // Whether a key was given changes the hint for a refused one: with "k" Moonraker refused it,
  // while a key of one blank counts as none and gets the advice to supply one. The wrapped case
  // shows that the cause survives wrapError.
  const Case cases[] = {
      {"Bambu", "bambu", "", failure(ProbeCause::NotOverHTTP),
       "Bambu printers are not asked over HTTP, so neither this check nor the bridge can read "
       "them; on the website they need a Tailscale host name."},
      {"outside the shop network", "klipper", "", failure(ProbeCause::OutsideShop),
       "The bridge contacts only this computer (localhost, 127.x.x.x, ::1), the shop network's "
       "private addresses (10.x.x.x, 172.16-31.x.x, 192.168.x.x, fc00::/7) and names ending in "
       ".local: give the printer's address on the shop network."},
      {"outside, wrapped", "klipper", "", wrapError("asking: %w", failure(ProbeCause::OutsideShop)),
       "The bridge contacts only this computer (localhost, 127.x.x.x, ::1), the shop network's "
       "private addresses (10.x.x.x, 172.16-31.x.x, 192.168.x.x, fc00::/7) and names ending in "
       ".local: give the printer's address on the shop network."},
      {"port", "octoprint", "", failure(ProbeCause::InvalidPort),
       "A port is a number from 1 to 65535; without one the bridge uses 7125 for Klipper and 5000 "
       "for OctoPrint."},
      {"host", "klipper", "", failure(ProbeCause::MissingHost),
       "Give the printer's address (such as 192.168.1.40) or its .local name."},
      {"OctoPrint without a key", "octoprint", "", failure(ProbeCause::NoKey), kOctoPrintKey},
      {"OctoPrint refusing the key", "octoprint", "k", failure(ProbeCause::KeyRefused),
       kOctoPrintKey},
      {"Moonraker refusing the key given", "klipper", "k", failure(ProbeCause::KeyRefused),
       "Moonraker refused the API key: copy its key again from Mainsail or Fluidd and give it "
       "whole with -api-key, or with -api-key - on standard input."},
      {"Moonraker wanting a key", "klipper", " ", failure(ProbeCause::KeyRefused),
       "This Moonraker asks for an API key: give Moonraker's key with -api-key (Mainsail or "
       "Fluidd shows it), or add this computer to trusted_clients in the [authorization] section "
       "of moonraker.conf."},
      {"Moonraker without Klipper", "klipper", "", failure(ProbeCause::ServerNotReady),
       "Moonraker answers, but Klipper is not connected to it: check that the klipper service "
       "runs."},
      {"a status Moonraker does not answer", "klipper", "", failure(ProbeCause::UnexpectedStatus),
       "Something answers on 192.168.1.40 port 7125, but not as Moonraker does: if it is "
       "OctoPrint, check it with the kind octoprint."},
      {"not Moonraker's JSON", "moonraker", "", failure(ProbeCause::UnexpectedAnswer),
       "Something answers on 192.168.1.40 port 7125, but not as Moonraker does: if it is "
       "OctoPrint, check it with the kind octoprint."},
      {"not OctoPrint's JSON", "octoprint", "k", failure(ProbeCause::UnexpectedAnswer),
       "Something answers on 192.168.1.40 port 5000, but not as OctoPrint does: if it is "
       "Moonraker, check it with the kind klipper (port 7125)."},
      {"Moonraker's answer cut at the cap", "klipper", "",
       failure(ProbeCause::UnexpectedAnswer, NetworkCause::TooLarge),
       "Something answers on 192.168.1.40 port 7125, but its answer is too large: the bridge "
       "reads at most 1 MiB of a printer's answer, far more than Moonraker sends; check that "
       "this is Moonraker's own address and port."},
      {"OctoPrint's answer cut at the cap", "octoprint", "k",
       failure(ProbeCause::UnexpectedAnswer, NetworkCause::TooLarge),
       "Something answers on 192.168.1.40 port 5000, but its answer is too large: the bridge "
       "reads at most 1 MiB of a printer's answer, far more than OctoPrint sends; check that "
       "this is OctoPrint's own address and port."},
      {"no cause", "klipper", "", makeError("the probe's words"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The port is left out on purpose, so the hints must show the default of each kind: 7125 for
    // klipper and moonraker, 5000 for octoprint.
    const printer record{.Kind = c.Kind, .Host = "192.168.1.40", .APIKey = c.APIKey};
    // No case is about a name that was not found, so an empty lookup will do.
    const std::optional<std::string> hint = hintFor(record, c.Failure, NameLookup{});
    if (c.WantHint == nullptr) {
      EXPECT_FALSE(hint.has_value()) << *hint;
    } else {
      // A missing hint is compared as "(no hint)", which makes it an ordinary failure with
      // readable output instead of a read of an empty optional.
      EXPECT_EQ(hint.value_or("(no hint)"), c.WantHint);
    }
  }
}

// An answer past the printer cap: the report's error is the mapping's, as ever; the check says
// that the answer was too large rather than not the server's.
TEST(CheckCommand, AnAnswerPastTheCapIsToldTooLarge) {
  CannedAnswer moonrakerAnswer = captured("mr-query-printing.json");
  CannedAnswer octoPrintAnswer = captured("op-printer-printing.json");
  // Still whole JSON, of 1 MiB and a few bytes more: only the cut makes it unreadable.
  for (CannedAnswer* answer : {&moonrakerAnswer, &octoPrintAnswer}) {
    // The padding goes in before the last brace, as one more member of the outermost object:
    // {"result":{}} becomes {"result":{},"pad":"xxx"}. The value alone is as long as the cap, so
    // whatever the capture holds besides puts the body over it.
    const std::size_t end = answer->Body.rfind('}');
    ASSERT_NE(end, std::string::npos);
    answer->Body.insert(end, ",\"pad\":\"" + std::string(kPrinterAnswerCap, 'x') + "\"");
    // Shows that the padded body still parses, so the "was not JSON" error expected below can come
    // only from the answer being cut.
    ASSERT_TRUE(parseJsonDocument(answer->Body).ok());
  }
  struct Case {
    const char* Kind;
    CannedAnswer Answer;
    const char* WantError;
    const char* Server;
  };
  const Case cases[] = {
      {"klipper", moonrakerAnswer, "Moonraker response was not JSON", "Moonraker"},
      {"octoprint", octoPrintAnswer, "OctoPrint response was not JSON", "OctoPrint"},
  };
  std::vector<std::unique_ptr<FakePrinter>> fakes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Kind);
    FakePrinter& fake = *fakes.emplace_back(std::make_unique<FakePrinter>());
    // The string_view makes this a comparison of characters; == on two const char pointers would
    // compare addresses.
    if (std::string_view(c.Kind) == "klipper") {
      serveMoonraker(fake, c.Answer);
    } else {
      // Only the printer answer is padded; the job answer is the plain capture, so the failure can
      // be put down to the first.
      serveOctoPrint(fake, c.Answer, captured("op-job-printing.json"));
    }
    ASSERT_TRUE(fake.start());
    // The fakes hand out their canned answers here whatever the key is, but an OctoPrint record
    // without a key would fail for that reason and not for the size.
    const printer record{.Kind = c.Kind, .Host = "127.0.0.1", .Port = fake.port(), .APIKey = "k"};

    const CommandRun run = runCheck(checkArgs(record), -1);
    const Reported report = bridgeReport(record);
    EXPECT_EQ(report.Error, c.WantError);
    EXPECT_EQ(report.Cause, NetworkCause::TooLarge);
    EXPECT_EQ(run.ExitStatus, 1);
    EXPECT_EQ(run.Out, "");
    const std::string server = c.Server;
    // Standard error is compared whole, so any extra line fails the test. The port is put in at
    // run time because the fake picks it when it starts.
    EXPECT_EQ(run.Err, std::string(c.WantError) + "\nHint: Something answers on 127.0.0.1 port " +
                           std::to_string(fake.port()) +
                           ", but its answer is too large: the bridge reads at most 1 MiB of a "
                           "printer's answer, far more than " +
                           server + " sends; check that this is " + server +
                           "'s own address and port.\n");
  }
}

// The function is given the text of the file and not its path, so the test does not read the
// nsswitch.conf of the computer it runs on.
TEST(CheckHint, TheHostsLineOfNsswitchTellsWhetherMdnsIsAsked) {
  struct Case {
    const char* Name;
    const char* Text;
    bool Want;
  };
  // The rules these cases pin down: only the hosts line counts, everything from a # on is ignored,
  // blanks and tabs both separate services, and a service must match as a whole word. So mdns,
  // mdns4_minimal and mdns6_minimal count, while mdnsd does not.
  const Case cases[] = {
      {"Debian with libnss-mdns",
       "passwd:         files\n"
       "hosts:          files mdns4_minimal [NOTFOUND=return] dns myhostname\n"
       "networks:       files\n",
       true},
      {"Debian without it", "passwd: files\nhosts: files dns\n", false},
      {"the full module, no blank after the colon", "hosts:files dns mdns", true},
      {"IPv6 minimal module, tab-separated", "hosts:\tfiles\tmdns6_minimal\tdns", true},
      {"commented out", "#hosts: files mdns4_minimal dns\nhosts: files dns\n", false},
      {"a comment after the services", "hosts: files dns # mdns4_minimal\n", false},
      {"another database", "networks: files mdns4_minimal\nhosts: files dns\n", false},
      {"a module merely named alike", "hosts: files mdnsd dns\n", false},
      {"no hosts line", "passwd: files\n", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(hostsLineNamesMdns(c.Text), c.Want);
  }
}

TEST(CheckCommand, KeyFromStandardInputIsSentAsReadAndNeverShown) {
  FakePrinter fake;
  serveOctoPrint(fake, captured("op-printer-wrongkey-disconnected.json"),
                 captured("op-job-disconnected.json"));
  ASSERT_TRUE(fake.start());
  int pipeEnds[2];
  // The whole input is written before the check runs, in the same thread. That cannot block, as
  // its 28 bytes are far below what a pipe holds. Closing the write end then lets a reader find
  // the end of the input.
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const std::string secret = "Secret Key 42";
  // One line; its line end is no part of the key, its blanks are.
  const std::string input = " " + secret + "\r\nsecond line\n";
  ASSERT_EQ(::write(pipeEnds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(pipeEnds[1]);
  const CommandRun run = runCheck(
      {"octoprint", "127.0.0.1", std::to_string(fake.port()), "-api-key", "-"}, pipeEnds[0]);
  ::close(pipeEnds[0]);

  EXPECT_EQ(run.ExitStatus, 1);
  const std::vector<SeenRequest> seen = fake.seen();
  // One request and no more: the refused key ends the check before the job is asked for. It is an
  // ASSERT because the element is read next.
  ASSERT_EQ(seen.size(), 1u);
  // HTTP drops the blanks around a header value; the key itself goes as it came.
  EXPECT_EQ(seen[0].APIKey, secret);
  // Looks for the first word of the key only, so that a key shown in part is found as well.
  EXPECT_EQ(run.Err.find("Secret"), std::string::npos) << run.Err;
  EXPECT_EQ(run.Out, "");
  EXPECT_EQ(run.Err.rfind("OctoPrint rejected the API key\nHint: ", 0), 0u) << run.Err;
}

// The bridge reads every kind but bambu and octoprint as Moonraker, and so does the check; a
// kind the website does not offer gets one line that says so, and nothing else changes.
TEST(CheckCommand, AKindTheWebsiteDoesNotOfferIsAskedAsMoonrakerWithANote) {
  // One fake serves all the cases; the requests are not counted in this test, so they may add up.
  FakePrinter moonraker;
  serveMoonraker(moonraker, captured("mr-query-printing.json"));
  ASSERT_TRUE(moonraker.start());
  struct Case {
    const char* Kind;
    bool WantNote;
  };
  // Case and blanks around a kind do not matter: " Klipper " and "MOONRAKER" pass without a note.
  // An empty kind is treated like an unknown one and gets the note, with "" as its name.
  const Case cases[] = {{"foo", true},        {"", true},           {"klipper", false},
                        {" Klipper ", false}, {"moonraker", false}, {"MOONRAKER", false}};
  for (const Case& c : cases) {
    // Quoted, so that the empty kind and the one with blanks can be told apart in a failure's
    // trace.
    SCOPED_TRACE(quoteText(c.Kind));
    const printer record{.Kind = c.Kind, .Host = "127.0.0.1", .Port = moonraker.port()};
    const CommandRun run = runCheck({c.Kind, "127.0.0.1", std::to_string(moonraker.port())}, -1);
    const Reported report = bridgeReport(record);
    ASSERT_TRUE(report.Status.has_value()) << report.Error;
    EXPECT_EQ(run.ExitStatus, 0);
    EXPECT_EQ(run.Out, *report.Status + "\n");
    // The note goes to standard error alone; the exit status and the status on standard output are
    // those of a known kind.
    EXPECT_EQ(run.Err, c.WantNote ? "Note: the kind " + quoteText(c.Kind) +
                                        " is not one the website offers (klipper or moonraker, "
                                        "octoprint, bambu): it was asked as Moonraker, as the "
                                        "bridge asks it.\n"
                                  : "");
  }
  // A control in the kind is not written raw.
  const CommandRun escaped =
      runCheck({"kl\x1b[2Jipper", "127.0.0.1", std::to_string(moonraker.port())}, -1);
  // The expected text has a doubled backslash: the escape byte must come out as the four
  // characters \x1b, after which [2J is harmless plain text.
  EXPECT_EQ(escaped.Err.rfind("Note: the kind \"kl\\x1b[2Jipper\" is not", 0), 0u) << escaped.Err;
}

// A printer's texts (here its file name and message, with the 8-bit CSI, DEL and bidirectional
// overrides, as Moonraker sends any name a user gave a file) reach a terminal only as printable
// text, and the status stays the report's JSON value.
TEST(CheckCommand, NothingPrintedActsOnATerminal) {
  CannedAnswer answer = captured("mr-query-printing.json");
  // The quotes and the field's name are part of the search text, so the replacement hits this
  // field and not another place where the file name may occur.
  const std::string plain = R"("filename":"bridgetest.gcode")";
  const std::size_t at = answer.Body.find(plain);
  // Without this, a capture that has changed would make replace throw for a position past the end
  // instead of failing with a clear message.
  ASSERT_NE(at, std::string::npos);
  answer.Body.replace(at, plain.size(),
                      R"("filename":"bridge\u009b2J\u007ftest\u202eedoc\u2066.gcode")");
  const std::string message = R"("message":"Printing bridge test")";
  const std::size_t messageAt = answer.Body.find(message);
  ASSERT_NE(messageAt, std::string::npos);
  answer.Body.replace(messageAt, message.size(), R"("message":"\u200fPrinting\u2028bridge test")");
  FakePrinter moonraker;
  serveMoonraker(moonraker, answer);
  ASSERT_TRUE(moonraker.start());
  const printer record{.Kind = "klipper", .Host = "127.0.0.1", .Port = moonraker.port()};

  const CommandRun run = runCheck(checkArgs(record), -1);
  const Reported report = bridgeReport(record);
  ASSERT_TRUE(report.Status.has_value()) << report.Error;
  EXPECT_EQ(run.ExitStatus, 0) << run.Err;
  // These are ordinary literals, so each stands for the character itself and not for its escape.
  // Any one of them in the output would mean that the text was written unescaped.
  for (const char* raw : {"\x7f", "\u009b", "\u202e", "\u2066", "\u200f", "\u2028"}) {
    EXPECT_EQ(run.Out.find(raw), std::string::npos) << quoteText(raw) << " in " << run.Out;
  }
  // Again a raw string: the output must hold the escapes spelled out, which is what keeps it valid
  // JSON while nothing in it acts on a terminal.
  EXPECT_NE(run.Out.find(R"("fileName":"bridge\u009b2J\u007ftest\u202eedoc\u2066.gcode")"),
            std::string::npos)
      << run.Out;
  // The same JSON value as the report's: only the way of writing it differs.
  Result<Json> printed = parseJsonDocument(run.Out);
  Result<Json> reported = parseJsonDocument(*report.Status);
  ASSERT_TRUE(printed.ok()) << run.Out;
  ASSERT_TRUE(reported.ok()) << *report.Status;
  // Compared after parsing, since the check writes as escapes what the report may hold as
  // characters. The tests with plain captures can compare the text itself.
  EXPECT_EQ(printed.value(), reported.value());
  EXPECT_EQ(printed.value()["fileName"],
            "bridge\u009b2J\x7ftest\u202e"
            "edoc\u2066.gcode");
  EXPECT_EQ(run.Err, "");
}

TEST(CheckCommand, BadUsage) {
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    int WantExit;
    const char* WantFirstLine;
  };
  // Help is the one case that exits with 0, and its usage text still goes to standard error, so
  // standard output stays empty throughout. A faulty option beside -help wins: the exit status is
  // 2 and the first line names the option.
  const Case cases[] = {
      {"nothing", {}, 2, "check takes KIND HOST [PORT]"},
      {"no host", {"klipper"}, 2, "check takes KIND HOST [PORT]"},
      {"too many words", {"klipper", "h", "1", "2"}, 2, "check takes KIND HOST [PORT]"},
      {"port not a number", {"klipper", "h", "71x"}, 2, "invalid port \"71x\": a whole number"},
      {"unknown option", {"klipper", "h", "-key", "k"}, 2, "flag provided but not defined: -key"},
      {"key option without its value",
       {"klipper", "h", "-api-key"},
       2,
       "flag needs an argument: -api-key"},
      {"key from an empty standard input",
       {"octoprint", "h", "-api-key", "-"},
       2,
       "-api-key -: no line on standard input"},
      {"help", {"-help"}, 0, "Usage:"},
      {"a bad option outweighs help", {"-help", "-key"}, 2, "flag provided but not defined: -key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    int pipeEnds[2];  // standard input: empty
    // The write end is closed before the check runs, so a read finds the end of input at once.
    // That gives the "-api-key -" case its missing line, and no case can hang waiting for input.
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ::close(pipeEnds[1]);
    const CommandRun run = runCheck(c.Args, pipeEnds[0]);
    ::close(pipeEnds[0]);
    EXPECT_EQ(run.ExitStatus, c.WantExit);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err.substr(0, run.Err.find('\n')), c.WantFirstLine);
    // The usage line must follow in each case, whatever the first line says.
    EXPECT_NE(run.Err.find("quorvel-printers check KIND HOST [PORT] [-api-key KEY]"),
              std::string::npos);
  }
}

// The program itself, started as a user would start it (under the emulator in a cross build).
TEST(CheckProgram, PrintsTheReportedStatusOrTheErrorAndHint) {
  FakePrinter moonraker;
  serveMoonraker(moonraker, captured("mr-query-printing.json"));
  FakePrinter octoPrint;
  serveOctoPrint(octoPrint, captured("op-printer-wrongkey-disconnected.json"),
                 captured("op-job-disconnected.json"));
  ASSERT_TRUE(moonraker.start());
  ASSERT_TRUE(octoPrint.start());
  const printer record{
      .Kind = "klipper", .Host = "127.0.0.1", .Port = moonraker.port(), .APIKey = kMoonrakerKey};

  // The key is given here as --api-key=KEY, with two dashes and an equals sign, where the other
  // tests use -api-key KEY; both forms have to work.
  ChildOptions options{.Program = QUORVEL_PRINTERS_EXE,
                       .Args = {"check", "klipper", "127.0.0.1", std::to_string(moonraker.port()),
                                "--api-key=" + std::string(kMoonrakerKey)}};
  const ChildRun printing = runChild(options);
  ASSERT_TRUE(printing.Started) << printing.StartError;
  EXPECT_EQ(printing.ExitCode, 0) << printing.Stderr;
  const Reported report = bridgeReport(record);
  ASSERT_TRUE(report.Status.has_value()) << report.Error;
  EXPECT_EQ(printing.Stdout, *report.Status + "\n");
  EXPECT_EQ(printing.Stderr, "");

  options.Args = {"check",    "octoprint", "127.0.0.1", std::to_string(octoPrint.port()),
                  "-api-key", "-"};
  // The child gets the key on its standard input, so it is not among the arguments, where other
  // users of the computer could see it in the process list.
  options.Stdin = "NOT-THE-KEY\n";
  const ChildRun wrongKey = runChild(options);
  EXPECT_EQ(wrongKey.ExitCode, 1);
  EXPECT_EQ(wrongKey.Stdout, "");
  EXPECT_EQ(wrongKey.Stderr.rfind("OctoPrint rejected the API key\nHint: Make an API key", 0), 0u)
      << wrongKey.Stderr;
  EXPECT_EQ(wrongKey.Stderr.find("NOT-THE-KEY"), std::string::npos);
  // This fake is asked only by the child, as no bridge report is made for it, so the single
  // request is the program's own and shows the key without its line end.
  ASSERT_EQ(octoPrint.seen().size(), 1u);
  EXPECT_EQ(octoPrint.seen()[0].APIKey, "NOT-THE-KEY");

  options.Args = {"inspect"};
  // The options are reused from the run before, so the key line must be taken out again or it
  // would be fed to this child too.
  options.Stdin.reset();
  const ChildRun unknown = runChild(options);
  // An unknown command is bad usage and exits with 2, unlike the 1 of a check that failed.
  EXPECT_EQ(unknown.ExitCode, 2);
  EXPECT_EQ(unknown.Stderr.rfind("unknown command: \"inspect\"\nUsage:", 0), 0u) << unknown.Stderr;
}
