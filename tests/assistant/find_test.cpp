// quorvel-printers find: how answers and announcements become the list, and the program end to
// end in a network namespace of the test's own, with its own D-Bus and Avahi daemons, services
// published there and fake printers behind them.
#include "assistant/find.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "assistant/find_output.h"
#include "common/text.h"
#include "fakes/child_process.h"
#include "fakes/fake_printers.h"
#include "fakes/temp_dir.h"
#include "printers/probe.h"

using namespace std::chrono_literals;

namespace {

using enum PrinterKind;

CannedAnswer captured(const char* name) {
  const CapturedAnswer answer = loadCapturedAnswer(name);
  EXPECT_TRUE(answer.Loaded) << answer.Problem;
  return cannedFrom(answer);
}

Result<PrinterReply> capturedAnswer(const char* name) {
  const CannedAnswer answer = captured(name);
  return PrinterReply{answer.Status, answer.Body};
}

const char* resultWord(Finding result) {
  switch (result) {
    case Finding::Confirmed:
      return "confirmed";
    case Finding::Unconfirmed:
      return "unconfirmed";
    case Finding::Refused:
      return "refused";
  }
  return "?";
}

// A candidate on one line, for comparing lists.
std::string describe(const Candidate& c) {
  return c.Name + "|" + std::string(kindWord(c.Kind)) + "|" + c.Host + "|" +
         std::to_string(c.Port) + "|" + c.Address + "|" + (c.Announced ? "announced" : "local") +
         "|" + (c.Admitted ? "admits" : "refuses") + "|" + resultWord(c.Result) + "|" + c.Note;
}

std::vector<std::string> describe(const std::vector<Candidate>& candidates) {
  std::vector<std::string> lines;
  for (const Candidate& candidate : candidates) lines.push_back(describe(candidate));
  return lines;
}

// The same description of a line of find -json.
std::string describeJsonLine(const std::string& line) {
  Result<Json> parsed = parseJsonDocument(line);
  if (!parsed.ok() || !parsed.value().is_object()) return "not a JSON object: " + line;
  const Json& o = parsed.value();
  const auto text = [&](const char* key) {
    return o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string("?");
  };
  const std::string port =
      o.contains("port") && o["port"].is_number_integer() ? o["port"].dump() : "?";
  const std::string announced = o.value("announced", false) ? "announced" : "local";
  const std::string note = o.contains("note") && o["note"].is_null() ? "" : text("note");
  return text("name") + "|" + text("kind") + "|" + text("host") + "|" + port + "|" +
         text("address") + "|" + announced + "|" + text("lanRule") + "|" + text("result") + "|" +
         note;
}

std::vector<std::string> describeJsonLines(const std::string& out) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\n', at);
    if (end == std::string::npos) {
      lines.push_back("unterminated line: " + out.substr(at));
      break;
    }
    lines.push_back(describeJsonLine(out.substr(at, end - at)));
    at = end + 1;
  }
  return lines;
}

// Where a key goes and where it comes from, by the server's kind.
constexpr const char* kMoonrakerNeedsKeyNote =
    "needs its API key: enter Moonraker's key in the printer's form on the website, or add this "
    "computer to trusted_clients in moonraker.conf";
constexpr const char* kOctoPrintNeedsKeyNote =
    "needs an API key: make one in OctoPrint (Settings \u2192 API) and enter it in the printer's "
    "form on the website";
constexpr const char* kLayerLine =
    "Get \"http://10.0.0.9:5000/api/printer?exclude=sd\": the layer's words";
constexpr const char* kNoConnection =
    "no connection: nothing listens on that port, or the address is not reachable";

}  // namespace

TEST(FindJudge, TellsMoonrakerAndOctoPrintApartByTheirAnswers) {
  struct Case {
    const char* Name;
    PrinterKind Kind;
    Result<PrinterReply> Answer;
    Finding Want;
    std::string WantNote;
  };
  const Case cases[] = {
      {"Moonraker printing", Moonraker, capturedAnswer("mr-query-printing.json"),
       Finding::Confirmed, ""},
      {"Moonraker wanting a key", Moonraker, capturedAnswer("mr-query-nokey.json"),
       Finding::Confirmed, kMoonrakerNeedsKeyNote},
      {"Moonraker without Klipper", Moonraker, capturedAnswer("mr-query-klippy-gone.json"),
       Finding::Confirmed, "Klipper is not connected to it"},
      {"OctoPrint's error where Moonraker was announced", Moonraker,
       capturedAnswer("op-printer-wrongkey-disconnected.json"), Finding::Unconfirmed,
       "answered 403, not as Moonraker does"},
      {"a web page", Moonraker, PrinterReply{404, "<html><body>Not Found</body></html>"},
       Finding::Unconfirmed, "answered 404, not as Moonraker does"},
      {"JSON without Moonraker's members", Moonraker, PrinterReply{200, R"({"result":7})"},
       Finding::Unconfirmed, "answered 200, not as Moonraker does"},
      {"OctoPrint without a key", OctoPrint,
       capturedAnswer("op-printer-wrongkey-disconnected.json"), Finding::Confirmed,
       kOctoPrintNeedsKeyNote},
      {"OctoPrint without a printer", OctoPrint, capturedAnswer("op-printer-disconnected.json"),
       Finding::Confirmed, "no printer connected to it"},
      {"OctoPrint open to all", OctoPrint, capturedAnswer("op-printer-printing.json"),
       Finding::Confirmed, ""},
      {"Moonraker's error where OctoPrint was announced", OctoPrint,
       capturedAnswer("mr-query-nokey.json"), Finding::Unconfirmed,
       "answered 401, not as OctoPrint does"},
      // No answer: a few words on the cause, never the HTTP layer's line (libcurl's words).
      {"nothing listening", OctoPrint, makeNetworkError(kLayerLine, NetworkCause::CouldNotConnect),
       Finding::Unconfirmed, kNoConnection},
      {"silent", Moonraker, makeNetworkError(kLayerLine, NetworkCause::TimedOut),
       Finding::Unconfirmed, "no answer in time"},
      {"a redirect", Moonraker, makeNetworkError(kLayerLine, NetworkCause::RedirectRefused),
       Finding::Unconfirmed, "answered with a redirect"},
      {"cut short", OctoPrint, makeNetworkError(kLayerLine, NetworkCause::Partial),
       Finding::Unconfirmed, "the answer was cut short"},
      {"reset, a cause the layer tells only in words", Moonraker,
       makeNetworkError(kLayerLine, NetworkCause::None), Finding::Unconfirmed, "no HTTP answer"},
      {"wrapped", Moonraker,
       wrapError("asking: %w", makeNetworkError(kLayerLine, NetworkCause::CouldNotConnect)),
       Finding::Unconfirmed, kNoConnection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const Verdict got = judgeAnswer(c.Kind, c.Answer);
    EXPECT_EQ(resultWord(got.Result), std::string(resultWord(c.Want)));
    EXPECT_EQ(got.Note, c.WantNote);
  }
}

TEST(FindCandidates, OneAddressToAskPerAnnouncementAndTheLocalPortsNotAnnounced) {
  const std::vector<Announcement> announced = {
      {.Name = "Moonraker-0c7be5d3 @ vm",
       .Type = "_moonraker._tcp",
       .HostName = "VM.local",
       .Addresses = {"fe80::1", "fd00::40", "192.168.1.40"},
       .Port = 7125},
      {.Name = "OctoPrint instance on octopi",
       .Type = "_octoprint._tcp",
       .HostName = "octopi.local",
       .Addresses = {"fe80::2", "fd00::5"},
       .Port = 80},
      {.Name = "OctoPrint instance on faraway",
       .Type = "_octoprint._tcp",
       .HostName = "faraway.local",
       .Addresses = {"203.0.113.7", "169.254.3.4"},
       .Port = 5000},
      {.Name = "Printer web page",
       .Type = "_http._tcp",
       .HostName = "web.local",
       .Addresses = {"192.168.1.41"},
       .Port = 80},
      {.Name = "Moonraker-1 @ odd",
       .Type = "_moonraker._tcp",
       .HostName = "odd name.local",
       .Addresses = {"10.0.0.9"},
       .Port = 7125},
      {.Name = "Moonraker-2 @ late", .Type = "_moonraker._tcp", .Problem = "Timeout reached"},
      {.Name = "Moonraker-3 @ here",
       .Type = "_moonraker._tcp",
       .HostName = "here.local",
       .Addresses = {"::1"},
       .Port = 7125},
      // This computer's own LAN address, written by Avahi otherwise than by getifaddrs.
      {.Name = "OctoPrint instance on pi",
       .Type = "_octoprint._tcp",
       .HostName = "pi.local",
       .Addresses = {"fd00:0:0:0:0:0:0:7"},
       .Port = 5000},
  };
  const std::vector<std::string> own = {"127.0.0.1", "192.168.1.7", "fd00::7", "::1"};
  const std::vector<std::string> want = {
      "Moonraker-0c7be5d3 @ vm|klipper|vm.local|7125|192.168.1.40|announced|admits|unconfirmed|",
      "OctoPrint instance on octopi|octoprint|octopi.local|80|fd00::5|announced|admits|"
      "unconfirmed|",
      "OctoPrint instance on faraway|octoprint|203.0.113.7|5000|203.0.113.7|announced|refuses|"
      "refused|announced at 203.0.113.7, outside the shop network",
      "Moonraker-1 @ odd|klipper|10.0.0.9|7125|10.0.0.9|announced|admits|unconfirmed|",
      "Moonraker-2 @ late|klipper||0||announced|refuses|unconfirmed|no address: Timeout reached",
      "Moonraker-3 @ here|klipper|here.local|7125|::1|announced|admits|unconfirmed|",
      "OctoPrint instance on pi|octoprint|pi.local|5000|fd00:0:0:0:0:0:0:7|announced|admits|"
      "unconfirmed|",
      // Moonraker on this computer was announced at a loopback address; the OctoPrint ports
      // were not (the one at this computer's LAN address is told apart once both answered).
      "this computer|octoprint|127.0.0.1|5000|127.0.0.1|local|admits|unconfirmed|",
      "this computer|octoprint|127.0.0.1|80|127.0.0.1|local|admits|unconfirmed|",
  };
  const std::vector<Candidate> got = candidatesFrom(announced, localCandidates(), own);
  EXPECT_EQ(describe(got), want);
  // Asked first: what is on this computer (a loopback address or one of its own).
  std::vector<std::string> here;
  for (const Candidate& candidate : got) {
    if (candidate.OnThisComputer) here.push_back(candidate.Name + " " + candidate.Address);
  }
  EXPECT_EQ(here, (std::vector<std::string>{"Moonraker-3 @ here ::1",
                                            "OctoPrint instance on pi fd00:0:0:0:0:0:0:7",
                                            "this computer 127.0.0.1", "this computer 127.0.0.1"}));
}

TEST(FindConfirm, AsksEachCandidateOnceWithTheProbesFirstRequest) {
  FakePrinter moonraker;
  serveMoonraker(moonraker, captured("mr-query-nokey.json"));
  FakePrinter octoPrint;
  serveOctoPrint(octoPrint, captured("op-printer-wrongkey-disconnected.json"),
                 captured("op-job-disconnected.json"));
  ASSERT_TRUE(moonraker.start());
  ASSERT_TRUE(octoPrint.start());
  const int closed = closedLoopbackPort();
  const auto at = [](const char* name, PrinterKind kind, int port) {
    return Candidate{.Name = name,
                     .Kind = kind,
                     .Host = "127.0.0.1",
                     .Port = port,
                     .Address = "127.0.0.1",
                     .Announced = true,
                     .Admitted = true};
  };
  std::vector<Candidate> candidates = {
      at("moonraker", Moonraker, moonraker.port()),
      at("octoprint", OctoPrint, octoPrint.port()),
      at("octoprint announced as moonraker", Moonraker, octoPrint.port()),
      at("nothing there", Moonraker, closed),
      {.Name = "far",
       .Kind = OctoPrint,
       .Host = "203.0.113.7",
       .Port = 5000,
       .Address = "203.0.113.7",
       .Announced = true,
       .Result = Finding::Refused,
       .Note = "announced at 203.0.113.7, outside the shop network"},
      {.Name = "never resolved", .Kind = Moonraker, .Announced = true, .Note = "no address: x"},
  };
  confirmCandidates(candidates, std::chrono::steady_clock::now() + 5s);

  ASSERT_EQ(candidates.size(), 6u);
  EXPECT_EQ(describe(candidates[0]),
            "moonraker|klipper|127.0.0.1|" + std::to_string(moonraker.port()) +
                "|127.0.0.1|announced|admits|confirmed|" + kMoonrakerNeedsKeyNote);
  EXPECT_EQ(describe(candidates[1]),
            "octoprint|octoprint|127.0.0.1|" + std::to_string(octoPrint.port()) +
                "|127.0.0.1|announced|admits|confirmed|" + kOctoPrintNeedsKeyNote);
  EXPECT_EQ(candidates[2].Result, Finding::Unconfirmed);
  EXPECT_EQ(candidates[2].Note, "answered 404, not as Moonraker does");
  EXPECT_EQ(candidates[3].Result, Finding::Unconfirmed);
  EXPECT_EQ(candidates[3].Note, kNoConnection);
  EXPECT_FALSE(candidates[3].OutOfTime);
  EXPECT_EQ(candidates[4].Result, Finding::Refused);
  EXPECT_EQ(candidates[5].Note, "no address: x");

  // One request each, the probe's own, and without a key.
  const std::vector<SeenRequest> toMoonraker = moonraker.seen();
  ASSERT_EQ(toMoonraker.size(), 1u);
  EXPECT_EQ(toMoonraker[0].Target, kMoonrakerTarget);
  EXPECT_FALSE(toMoonraker[0].APIKey.has_value());
  const std::vector<SeenRequest> toOctoPrint = octoPrint.seen();  // the Moonraker query: 404
  ASSERT_EQ(toOctoPrint.size(), 1u);
  EXPECT_EQ(toOctoPrint[0].Target, kOctoPrintPrinterQuery);
  EXPECT_FALSE(toOctoPrint[0].APIKey.has_value());
}

TEST(FindConfirm, APrinterThatNeverAnswersTakesOnlyItsShareOfTheTime) {
  FakePrinter silent;
  serveMoonraker(silent, {.Hang = true});
  FakePrinter moonraker;
  serveMoonraker(moonraker, captured("mr-query-printing.json"));
  ASSERT_TRUE(silent.start());
  ASSERT_TRUE(moonraker.start());
  const auto at = [](int port) {
    return Candidate{.Name = "p", .Kind = Moonraker, .Port = port, .Address = "127.0.0.1"};
  };
  std::vector<Candidate> candidates = {at(silent.port()), at(moonraker.port())};
  const auto start = std::chrono::steady_clock::now();
  confirmCandidates(candidates, start + 2s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 3500ms);  // the deadline, and room for a loaded machine
  EXPECT_EQ(candidates[0].Result, Finding::Unconfirmed);
  EXPECT_EQ(candidates[1].Result, Finding::Confirmed) << candidates[1].Note;

  // With no time left nobody is asked.
  std::vector<Candidate> late = {at(moonraker.port())};
  confirmCandidates(late, std::chrono::steady_clock::now() - 1s);
  EXPECT_EQ(late[0].Result, Finding::Unconfirmed);
  EXPECT_EQ(late[0].Note, "not asked: the time given (-seconds) ran out");
  EXPECT_EQ(moonraker.seen().size(), 1u);
}

// Three announcements that answer one byte per few seconds, as printers on a failing link do,
// and this computer's Moonraker, within a tight time: this computer is asked first, and what the
// time did not reach says so.
TEST(FindConfirm, ThisComputerIsAskedFirstAndWhatTheTimeMissesSaysSo) {
  FakePrinter slow[3];
  for (FakePrinter& fake : slow) {
    CannedAnswer answer = captured("mr-query-printing.json");
    answer.Trickle = 3s;
    serveMoonraker(fake, answer);
    ASSERT_TRUE(fake.start());
  }
  FakePrinter local;
  serveMoonraker(local, captured("mr-query-printing.json"));
  ASSERT_TRUE(local.start());
  std::vector<Candidate> candidates;
  for (const FakePrinter& fake : slow) {
    candidates.push_back({.Name = "slow " + std::to_string(candidates.size()),
                          .Kind = Moonraker,
                          .Host = "127.0.0.1",
                          .Port = fake.port(),
                          .Address = "127.0.0.1",
                          .Announced = true,
                          .Admitted = true});
  }
  Candidate here = localCandidates().front();
  here.Port = local.port();
  candidates.push_back(here);

  confirmCandidates(candidates, std::chrono::steady_clock::now() + 1500ms);
  ASSERT_EQ(candidates.size(), 4u);
  EXPECT_EQ(describe(candidates[3]), "this computer|klipper|127.0.0.1|" +
                                         std::to_string(local.port()) +
                                         "|127.0.0.1|local|admits|confirmed|");
  EXPECT_FALSE(candidates[3].OutOfTime);
  const std::string cutShort = "no answer within its share of the time given (-seconds)";
  const std::string notAsked = "not asked: the time given (-seconds) ran out";
  std::size_t asked = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(candidates[i].Name);
    EXPECT_EQ(candidates[i].Result, Finding::Unconfirmed);
    EXPECT_TRUE(candidates[i].OutOfTime);
    EXPECT_TRUE(candidates[i].Note == cutShort || candidates[i].Note == notAsked)
        << candidates[i].Note;
    // One asked may be cut off before its server has even read the request (a loaded machine,
    // an emulator): asked is at most once, never asked is never.
    EXPECT_LE(slow[i].seen().size(), candidates[i].Note == cutShort ? 1u : 0u);
    if (candidates[i].Note == cutShort) ++asked;
  }
  // The time left after this computer's port is 1.5 s less a little: the first printer gets
  // its 1 s floor, and what remains is shared by the second; the third is never reached.
  EXPECT_GE(asked, 1u);
}

// Which of this computer's ports keep a line after the asking.
TEST(FindCandidates, ThisComputersPortsAreListedOnlyWhenTheyTellSomething) {
  const auto local = [](PrinterKind kind, int port, Finding result, bool outOfTime) {
    return Candidate{.Name = std::string(kThisComputer),
                     .Kind = kind,
                     .Host = "127.0.0.1",
                     .Port = port,
                     .Address = "127.0.0.1",
                     .Admitted = true,
                     .OnThisComputer = true,
                     .Result = result,
                     .OutOfTime = outOfTime};
  };
  const auto announced = [](const char* name, PrinterKind kind, int port, const char* address,
                            bool here, Finding result) {
    return Candidate{.Name = name,
                     .Kind = kind,
                     .Host = "pi.local",
                     .Port = port,
                     .Address = address,
                     .Announced = true,
                     .Admitted = true,
                     .OnThisComputer = here,
                     .Result = result};
  };
  struct Case {
    const char* Name;
    std::vector<Candidate> Candidates;
    std::vector<std::string> WantKept;  // name, kind and port of each line kept
  };
  const Finding confirmed = Finding::Confirmed, unconfirmed = Finding::Unconfirmed;
  const Case cases[] = {
      {"the same server announced at this computer's address: the announced line stays",
       {announced("Moonraker @ pi", Moonraker, 7125, "192.168.1.7", true, confirmed),
        local(Moonraker, 7125, confirmed, false)},
       {"Moonraker @ pi klipper 7125"}},
      {"the same, in the other order",
       {local(Moonraker, 7125, confirmed, false),
        announced("Moonraker @ pi", Moonraker, 7125, "192.168.1.7", true, confirmed)},
       {"Moonraker @ pi klipper 7125"}},
      {"announced on another port of this computer: two servers",
       {local(Moonraker, 7125, confirmed, false),
        announced("Moonraker-2 @ pi", Moonraker, 7126, "192.168.1.7", true, confirmed)},
       {"this computer klipper 7125", "Moonraker-2 @ pi klipper 7126"}},
      {"the same port and address, another kind",
       {local(OctoPrint, 5000, confirmed, false),
        announced("Moonraker @ pi", Moonraker, 5000, "192.168.1.7", true, confirmed)},
       {"this computer octoprint 5000", "Moonraker @ pi klipper 5000"}},
      {"announced at another computer's address",
       {local(Moonraker, 7125, confirmed, false),
        announced("Moonraker @ bench", Moonraker, 7125, "192.168.1.40", false, confirmed)},
       {"this computer klipper 7125", "Moonraker @ bench klipper 7125"}},
      {"the announcement did not answer as announced: the port that did stays",
       {local(Moonraker, 7125, confirmed, false),
        announced("Moonraker @ pi", Moonraker, 7125, "192.168.1.7", true, unconfirmed)},
       {"this computer klipper 7125", "Moonraker @ pi klipper 7125"}},
      {"ports that answered otherwise are no findings, the ones the time missed are listed",
       {local(Moonraker, 7125, unconfirmed, false), local(OctoPrint, 5000, unconfirmed, true),
        local(OctoPrint, 80, Finding::Refused, false)},
       {"this computer octoprint 5000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<Candidate> candidates = c.Candidates;
    dropLocalNonFindings(candidates);
    std::vector<std::string> kept;
    for (const Candidate& candidate : candidates) {
      kept.push_back(candidate.Name + " " + std::string(kindWord(candidate.Kind)) + " " +
                     std::to_string(candidate.Port));
    }
    EXPECT_EQ(kept, c.WantKept);
  }
}

TEST(FindOutput, ATableForPeopleAndOneJsonObjectPerLine) {
  std::vector<Candidate> candidates = {
      {.Name = "OctoPrint instance on faraway",
       .Kind = OctoPrint,
       .Host = "203.0.113.7",
       .Port = 5000,
       .Address = "203.0.113.7",
       .Announced = true,
       .Result = Finding::Refused,
       .Note = "announced at 203.0.113.7, outside the shop network"},
      {.Name = "this computer",
       .Kind = OctoPrint,
       .Host = "127.0.0.1",
       .Port = 80,
       .Address = "127.0.0.1",
       .Admitted = true,
       .Result = Finding::Confirmed,
       .Note = kOctoPrintNeedsKeyNote},
      // A terminal's escape, a byte that is not UTF-8, the 8-bit CSI, DEL, a right-to-left
      // override and an isolate.
      {.Name = "Bench \x1b[2J\xff\u009b\x7f\u202e"
               "2\u2066",
       .Kind = Moonraker,
       .Host = "bench.local",
       .Port = 7125,
       .Address = "10.0.0.5",
       .Announced = true,
       .Admitted = true,
       .Note = "answered 404, not as Moonraker does"},
      {.Name = "Moonraker-2 @ late",
       .Kind = Moonraker,
       .Announced = true,
       .Note = "no address: Timeout reached"},
      {.Name = "Moonraker-0c7be5d3 @ vm",
       .Kind = Moonraker,
       .Host = "vm.local",
       .Port = 7125,
       .Address = "192.168.1.40",
       .Announced = true,
       .Admitted = true,
       .Result = Finding::Confirmed},
  };
  sortCandidates(candidates);
  // The host to type and the address it was found at; what came from the network escaped.
  EXPECT_EQ(findTable(candidates),
            "Printers found (enter them on the website with this kind, host and port):\n"
            "  NAME                     KIND       HOST       PORT  ADDRESS       NOTE\n"
            "  Moonraker-0c7be5d3 @ vm  klipper    vm.local   7125  192.168.1.40\n"
            "  this computer            octoprint  127.0.0.1  80    127.0.0.1     " +
                std::string(kOctoPrintNeedsKeyNote) +
                "\n"
                "\n"
                "Announced or tried, but not confirmed:\n"
                "  NAME                                      KIND     HOST         PORT  ADDRESS   "
                "NOTE\n"
                R"(  Bench \x1b[2J\xff\u009b\x7f\u202e2\u2066  klipper  bench.local  7125  )"
                "10.0.0.5  answered 404, not as Moonraker does\n"
                "  Moonraker-2 @ late                        klipper  -            -     -         "
                "no address: Timeout reached\n"
                "\n"
                "Announced outside the shop network (the bridge's LAN rule refuses them; not "
                "contacted):\n"
                "  NAME                           KIND       HOST         PORT  ADDRESS      NOTE\n"
                "  OctoPrint instance on faraway  octoprint  203.0.113.7  5000  203.0.113.7  "
                "announced at 203.0.113.7, outside the shop network\n");
  // Nothing found says what was looked for, and that the website's printers are asked anyway.
  EXPECT_EQ(findTable({}),
            "No Moonraker or OctoPrint server found: none answered on this computer's usual ports "
            "(Moonraker 7125, OctoPrint 5000 and 80), and none announced itself on the network.\n"
            "Printers entered on the website are reported wherever they are: the bridge asks each "
            "at the host and port given there.\n");
  EXPECT_EQ(findTable({}, false),
            "No Moonraker or OctoPrint server found: none answered on this computer's usual ports "
            "(Moonraker 7125, OctoPrint 5000 and 80); announcements on the network could not be "
            "asked for.\n"
            "Printers entered on the website are reported wherever they are: the bridge asks each "
            "at the host and port given there.\n");
  std::vector<int> usualPorts;
  for (const Candidate& local : localCandidates()) usualPorts.push_back(local.Port);
  EXPECT_EQ(usualPorts, (std::vector<int>{7125, 5000, 80})) << "the text names these ports";

  const std::string lines = findJsonLines(candidates);
  EXPECT_EQ(describeJsonLines(lines),
            (std::vector<std::string>{
                "Moonraker-0c7be5d3 @ vm|klipper|vm.local|7125|192.168.1.40|announced|admits|"
                "confirmed|",
                "this computer|octoprint|127.0.0.1|80|127.0.0.1|local|admits|confirmed|" +
                    std::string(kOctoPrintNeedsKeyNote),
                "Bench \x1b[2J\xef\xbf\xbd\u009b\x7f\u202e"
                "2\u2066|klipper|bench.local|7125|10.0.0.5|announced|admits|"
                "unconfirmed|answered 404, not as Moonraker does",
                "Moonraker-2 @ late|klipper||0||announced|?|unconfirmed|no address: Timeout "
                "reached",
                "OctoPrint instance on faraway|octoprint|203.0.113.7|5000|203.0.113.7|announced|"
                "refuses|refused|announced at 203.0.113.7, outside the shop network"}));
  // Control characters travel escaped; an address that never came leaves the LAN rule open.
  EXPECT_NE(lines.find(R"("name":"Bench \u001b[2J\ufffd\u009b\u007f\u202e2\u2066")"),
            std::string::npos)
      << lines;
  for (const char* raw : {"\x7f", "\u009b", "\u202e", "\u2066"}) {
    EXPECT_EQ(lines.find(raw), std::string::npos) << "raw in the JSON lines: " << quoteText(raw);
  }
  EXPECT_NE(lines.find(R"("lanRule":null)"), std::string::npos) << lines;
}

TEST(FindCommand, BadUsage) {
  struct Case {
    std::vector<std::string> Args;
    const char* WantFirstLine;
  };
  const std::string seconds = "invalid value for -seconds: a whole number from 1 to 60";
  const Case cases[] = {
      {{"-seconds", "0"}, seconds.c_str()},
      {{"--seconds=61"}, seconds.c_str()},
      {{"-seconds", "2s"}, seconds.c_str()},
      {{"-seconds"}, "flag needs an argument: -seconds"},
      {{"-json=yes"}, "flag takes no value: -json"},
      {{"-all"}, "flag provided but not defined: -all"},
      {{"printers"}, "find takes no words: printers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.WantFirstLine);
    const CommandRun run = runFind(c.Args);
    EXPECT_EQ(run.ExitStatus, 2);
    EXPECT_EQ(run.Out, "");
    EXPECT_EQ(run.Err.substr(0, run.Err.find('\n')), c.WantFirstLine);
    EXPECT_NE(run.Err.find("quorvel-printers find [-json] [-seconds N]"), std::string::npos);
  }
}

namespace {

// A program of this machine (not of this build), found as a shell finds it, or in the system
// folders that a service's PATH may leave out.
std::string systemProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string folders =
      std::string(path != nullptr ? path : "") + ":/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin";
  for (std::size_t at = 0; at <= folders.size();) {
    const std::size_t end = std::min(folders.find(':', at), folders.size());
    const std::string candidate = folders.substr(at, end - at) + "/" + name;
    if (end > at && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return {};
}

// A network namespace of this test's own: nothing in it reaches any other network, and it goes
// away with the last process in it and the descriptor held here.
struct TestNetwork {
  int Fd = -1;
  std::string Problem{};

  TestNetwork() {
    // A thread of its own moves into the new namespace, so that this one stays where it is.
    std::thread maker([this] {
      if (::unshare(CLONE_NEWNET) != 0) {
        Problem = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return;
      }
      Fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      if (Fd < 0) Problem = std::string("/proc/thread-self/ns/net: ") + std::strerror(errno);
    });
    maker.join();
  }
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;
  ~TestNetwork() {
    if (Fd >= 0) ::close(Fd);
  }

  // What nsenter --net= takes; open as long as this record lives.
  std::string path() const {
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(Fd);
  }
};

// This thread inside the test network until the end of the scope: servers started meanwhile
// listen there (their threads follow the thread that starts them).
struct InsideNetwork {
  int Home = -1;
  bool Entered = false;

  explicit InsideNetwork(const TestNetwork& network)
      : Home(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    Entered = Home >= 0 && ::setns(network.Fd, CLONE_NEWNET) == 0;
  }
  InsideNetwork(const InsideNetwork&) = delete;
  InsideNetwork& operator=(const InsideNetwork&) = delete;
  ~InsideNetwork() {
    if (Entered) ::setns(Home, CLONE_NEWNET);
    if (Home >= 0) ::close(Home);
  }
};

struct NetworkTools {
  std::string Setpriv{}, Nsenter{}, Unshare{}, Shell{}, Mount{}, IP{}, DBusDaemon{}, AvahiDaemon{},
      AvahiPublish{};
  std::string Missing{};

  NetworkTools() {
    const std::pair<std::string*, const char*> wanted[] = {{&Setpriv, "setpriv"},
                                                           {&Nsenter, "nsenter"},
                                                           {&Unshare, "unshare"},
                                                           {&Shell, "sh"},
                                                           {&Mount, "mount"},
                                                           {&IP, "ip"},
                                                           {&DBusDaemon, "dbus-daemon"},
                                                           {&AvahiDaemon, "avahi-daemon"},
                                                           {&AvahiPublish, "avahi-publish"}};
    for (const auto& [path, name] : wanted) {
      *path = systemProgram(name);
      if (path->empty()) Missing += std::string(Missing.empty() ? "" : ", ") + name;
    }
  }
};

// FakeServer::start on a given port: the servers' usual ports, which are free in the test
// network.
bool startOnPort(FakePrinter& fake, int port) {
  FakeServer& server = fake.Server;
  server.Http.set_keep_alive_timeout(1);
  if (!server.Http.bind_to_port(server.Host, port)) return false;
  server.Port = port;
  server.Listener = std::thread([&server] { server.Http.listen_after_bind(); });
  for (int i = 0; i < 2000 && !server.Http.is_running(); ++i) std::this_thread::sleep_for(1ms);
  return server.Http.is_running();
}

// Printer requests honour proxies, and no proxy is reachable from a test's printers.
void removeProxies(ChildOptions& options) {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy",
                           "NO_PROXY", "all_proxy", "ALL_PROXY"}) {
    options.Env[name] = std::nullopt;
  }
}

// A command run so that it dies with the test binary whatever ends that (a crash, a time-out's
// SIGKILL), and, when `network` is given, inside it.
ChildOptions commandFor(const NetworkTools& tools, const TestNetwork* network,
                        const std::vector<std::string>& command, const std::string& busAddress) {
  ChildOptions options{.Program = tools.Setpriv, .BuiltHere = false};
  options.Args = {"--pdeathsig", "KILL", "--"};
  if (network != nullptr) {
    options.Args.insert(options.Args.end(), {tools.Nsenter, "--net=" + network->path(), "--"});
  }
  options.Args.insert(options.Args.end(), command.begin(), command.end());
  options.Env["DBUS_SYSTEM_BUS_ADDRESS"] = busAddress;
  removeProxies(options);
  return options;
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  return static_cast<bool>(file);
}

// A system bus for the test alone: whoever connects may own any name and call anything.
std::string busConfig(const std::string& socket) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>system</type>\n"
         "  <listen>unix:path=" +
         socket +
         "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n"
         "    <allow own=\"*\"/>\n"
         "    <allow send_destination=\"*\"/>\n"
         "    <allow receive_sender=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

// mDNS on the namespace's loopback interface only, IPv4 only; no reflector, no wide-area DNS-SD.
constexpr const char* kAvahiConfig =
    "[server]\n"
    "host-name=quorvel-test\n"
    "domain-name=local\n"
    "use-ipv4=yes\n"
    "use-ipv6=no\n"
    "allow-interfaces=lo\n"
    "enable-dbus=yes\n"
    "[wide-area]\n"
    "enable-wide-area=no\n"
    "[publish]\n"
    "publish-hinfo=no\n"
    "publish-workstation=no\n"
    "[reflector]\n"
    "enable-reflector=no\n";

constexpr auto kDaemonWait = 10s;

}  // namespace

// Without an Avahi daemon, as on a machine that runs none: the bus address leads nowhere, which
// needs no namespace. Whatever this machine's own ports hold, only they can be listed.
TEST(FindProgram, WithoutAvahiSaysSoInOneLineAndTriesOnlyThisComputer) {
  const TempDir dir;
  ASSERT_FALSE(dir.Path.empty());
  ChildOptions options{.Program = QUORVEL_PRINTERS_EXE, .Args = {"find", "-json", "-seconds", "1"}};
  options.Env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (dir / "no-such-bus");
  removeProxies(options);
  const ChildRun run = runChild(options, 20s);
  ASSERT_TRUE(run.Started) << run.StartError;
  EXPECT_EQ(run.ExitCode, 0) << run.Stderr;
  EXPECT_EQ(run.Stderr.rfind("No Avahi daemon to ask for announcements (", 0), 0u) << run.Stderr;
  const std::string tail = "): only this computer's own ports were tried.\n";
  ASSERT_GE(run.Stderr.size(), tail.size()) << run.Stderr;
  EXPECT_EQ(run.Stderr.substr(run.Stderr.size() - tail.size()), tail);
  EXPECT_EQ(run.Stderr.find('\n'), run.Stderr.size() - 1) << run.Stderr;
  // A port is listed when it answered as a printer, or when the time ran out before it could.
  for (const std::string& line : describeJsonLines(run.Stdout)) {
    EXPECT_EQ(line.rfind("this computer|", 0), 0u) << line;
    EXPECT_TRUE(line.find("|127.0.0.1|local|admits|confirmed|") != std::string::npos ||
                line.find("|127.0.0.1|local|admits|unconfirmed|no answer within its share") !=
                    std::string::npos ||
                line.find("|127.0.0.1|local|admits|unconfirmed|not asked") != std::string::npos)
        << line;
  }
}

// Moonraker and OctoPrint announced on the test network as the real servers announce themselves,
// fake servers answering as the captures show behind the announced addresses and on this
// computer's ports, one announcement that answers as something else, and one announced at a
// public address that the test network has no route to. The namespace is this computer, its
// addresses this computer's own: the announced Moonraker is also the one on this computer's
// port 7125, as on a Raspberry Pi that runs it beside the bridge, and is listed once.
TEST(FindInNetworkNamespace, ListsTheConfirmedPrintersAndNothingOutsideTheLAN) {
  const NetworkTools tools;
  if (!tools.Missing.empty()) GTEST_SKIP() << "not installed here: " << tools.Missing;
  const TestNetwork network;
  if (network.Fd < 0) {
    GTEST_SKIP() << "cannot make a network namespace here (needs root or CAP_SYS_ADMIN): "
                 << network.Problem;
  }

  // Loopback with multicast for mDNS, and the printers' private addresses: all of the network.
  const ChildRun setUp = runChild(
      [&] {
        ChildOptions options = commandFor(tools, &network, {tools.IP, "-batch", "-"}, "");
        options.Stdin =
            "link set lo multicast on\n"
            "link set lo up\n"
            "addr add 10.77.0.2/32 dev lo\n"
            "addr add 10.77.0.3/32 dev lo\n"
            "addr add 10.77.0.4/32 dev lo\n";
        return options;
      }(),
      kDaemonWait);
  ASSERT_EQ(setUp.ExitCode, 0) << setUp.StartError << setUp.Stderr;

  // Moonraker listens on all addresses: one fake for each that is asked.
  FakePrinter klipperBench("10.77.0.2");
  serveMoonraker(klipperBench, captured("mr-query-printing.json"));
  FakePrinter octoPi("10.77.0.3");
  serveOctoPrint(octoPi, captured("op-printer-wrongkey-disconnected.json"),
                 captured("op-job-disconnected.json"));
  FakePrinter attic("10.77.0.4");  // a web server, not Moonraker
  serveMoonraker(attic, {.Status = 404, .ContentType = "text/html", .Body = "<h1>404</h1>"});
  FakePrinter localKlipper("127.0.0.1");
  serveMoonraker(localKlipper, captured("mr-query-printing.json"));
  FakePrinter localOctoPrint("127.0.0.1");  // OctoPrint behind a web proxy
  serveOctoPrint(localOctoPrint, captured("op-printer-wrongkey-disconnected.json"),
                 captured("op-job-disconnected.json"));
  {
    const InsideNetwork inside(network);
    ASSERT_TRUE(inside.Entered) << std::strerror(errno);
    const std::pair<FakePrinter*, int> fakes[] = {{&klipperBench, 7125},
                                                  {&octoPi, 5000},
                                                  {&attic, 7125},
                                                  {&localKlipper, 7125},
                                                  {&localOctoPrint, 80}};
    for (const auto& [fake, port] : fakes) {
      ASSERT_TRUE(startOnPort(*fake, port)) << fake->Server.Host << ":" << port;
    }
  }

  const TempDir dir;
  ASSERT_FALSE(dir.Path.empty());
  const std::string bus = "unix:path=" + (dir / "bus");
  ASSERT_TRUE(writeFile(dir / "bus.conf", busConfig(dir / "bus")));
  ASSERT_TRUE(writeFile(dir / "avahi-daemon.conf", kAvahiConfig));

  ChildProcess busDaemon;
  ASSERT_TRUE(busDaemon.start(commandFor(tools, nullptr,
                                         {tools.DBusDaemon, "--config-file=" + (dir / "bus.conf"),
                                          "--nofork", "--nopidfile", "--print-address"},
                                         bus)))
      << busDaemon.StartError;
  ASSERT_TRUE(busDaemon.waitForStdout("unix:", kDaemonWait)) << busDaemon.Stderr;

  // Avahi keeps its pid file and socket in /run/avahi-daemon, hard-wired: a private /run in a
  // mount namespace of its own keeps them apart from any Avahi of the machine itself.
  ChildProcess avahi;
  ASSERT_TRUE(avahi.start(
      commandFor(tools, &network,
                 {tools.Unshare, "--mount", "--propagation", "private", "--", tools.Shell, "-c",
                  "\"$0\" -t tmpfs tmpfs /run && exec \"$1\" -f \"$2\" --no-drop-root --no-chroot "
                  "--no-rlimits",
                  tools.Mount, tools.AvahiDaemon, dir / "avahi-daemon.conf"},
                 bus)))
      << avahi.StartError;
  ASSERT_TRUE(avahi.waitForStderr("Server startup complete", kDaemonWait)) << avahi.Stderr;

  // What the real servers announce (see the captures), under the names of the test's printers.
  const std::vector<std::vector<std::string>> announcements = {
      {"-a", "-R", "bench-klipper.local", "10.77.0.2"},
      {"-s", "-H", "bench-klipper.local", "Moonraker-0c7be5d3 @ bench-klipper", "_moonraker._tcp",
       "7125", "route_prefix=", "version=v0.10.0-31-gd5ee171",
       "https_port=", "uuid=0c7be5d321f5408ca3dd2858348182c1"},
      {"-a", "-R", "bench-octopi.local", "10.77.0.3"},
      {"-s", "-H", "bench-octopi.local", "OctoPrint instance on bench-octopi", "_octoprint._tcp",
       "5000", "uuid=4275620a-61b4-4bf3-9fa4-46fd3e286688", "api=0.1", "version=1.10.3", "path=/"},
      {"-s", "-H", "bench-octopi.local", "OctoPrint instance on bench-octopi", "_http._tcp", "5000",
       "path=/"},
      {"-a", "-R", "attic.local", "10.77.0.4"},
      {"-s", "-H", "attic.local", "Moonraker-deadbeef @ attic", "_moonraker._tcp", "7125"},
      {"-a", "-R", "faraway.local", "203.0.113.7"},
      {"-s", "-H", "faraway.local", "OctoPrint instance on faraway", "_octoprint._tcp", "5000",
       "path=/"},
  };
  std::vector<std::unique_ptr<ChildProcess>> publishers;
  for (const std::vector<std::string>& announcement : announcements) {
    std::vector<std::string> command = {tools.AvahiPublish};
    command.insert(command.end(), announcement.begin(), announcement.end());
    publishers.push_back(std::make_unique<ChildProcess>());
    ASSERT_TRUE(publishers.back()->start(commandFor(tools, nullptr, command, bus)))
        << publishers.back()->StartError;
  }
  for (const auto& publisher : publishers) {
    ASSERT_TRUE(publisher->waitForStderr("Established under name", kDaemonWait))
        << publisher->Stdout << publisher->Stderr << avahi.Stderr;
  }
  const auto published = std::chrono::steady_clock::now();

  std::vector<std::string> find = builtProgramCommand(QUORVEL_PRINTERS_EXE);
  find.insert(find.end(), {"find", "--json", "--seconds", "3"});
  const ChildRun found = runChild(commandFor(tools, &network, find, bus), 20s);
  const auto took = std::chrono::steady_clock::now() - published;
  ASSERT_TRUE(found.Started) << found.StartError;
  EXPECT_EQ(found.ExitCode, 0) << found.Stderr;
  EXPECT_EQ(found.Stderr, "");
  EXPECT_EQ(describeJsonLines(found.Stdout),
            (std::vector<std::string>{
                "Moonraker-0c7be5d3 @ bench-klipper|klipper|bench-klipper.local|7125|10.77.0.2|"
                "announced|admits|confirmed|",
                "OctoPrint instance on bench-octopi|octoprint|bench-octopi.local|5000|10.77.0.3|"
                "announced|admits|confirmed|" +
                    std::string(kOctoPrintNeedsKeyNote),
                "this computer|octoprint|127.0.0.1|80|127.0.0.1|local|admits|confirmed|" +
                    std::string(kOctoPrintNeedsKeyNote),
                "Moonraker-deadbeef @ attic|klipper|attic.local|7125|10.77.0.4|announced|admits|"
                "unconfirmed|answered 404, not as Moonraker does",
                "OctoPrint instance on faraway|octoprint|203.0.113.7|5000|203.0.113.7|announced|"
                "refuses|refused|announced at 203.0.113.7, outside the shop network"}));
  // Its own bound, with room for starting a process (under an emulator, in a cross build).
  EXPECT_LT(took, 5s) << "find -seconds 3";

  // Without a daemon on the bus: one line says so, and this computer's ports are still tried.
  const ChildRun alone =
      runChild(commandFor(tools, &network, find, "unix:path=" + (dir / "no-such-bus")), 20s);
  EXPECT_EQ(alone.ExitCode, 0) << alone.Stderr;
  EXPECT_EQ(alone.Stderr.rfind("No Avahi daemon to ask for announcements (", 0), 0u)
      << alone.Stderr;
  EXPECT_EQ(alone.Stderr.find('\n'), alone.Stderr.size() - 1) << alone.Stderr;
  EXPECT_EQ(describeJsonLines(alone.Stdout),
            (std::vector<std::string>{
                "this computer|klipper|127.0.0.1|7125|127.0.0.1|local|admits|confirmed|",
                "this computer|octoprint|127.0.0.1|80|127.0.0.1|local|admits|confirmed|" +
                    std::string(kOctoPrintNeedsKeyNote)}));

  // One request per candidate and run, the probe's first, without a key.
  struct Asked {
    const FakePrinter* Fake;
    std::size_t Want;
    std::string_view Target;
  };
  const Asked asked[] = {{&klipperBench, 1, kMoonrakerTarget},
                         {&octoPi, 1, kOctoPrintPrinterQuery},
                         {&attic, 1, kMoonrakerTarget},
                         {&localKlipper, 2, kMoonrakerTarget},
                         {&localOctoPrint, 2, kOctoPrintPrinterQuery}};
  for (const Asked& a : asked) {
    SCOPED_TRACE(a.Fake->Server.Host + ":" + std::to_string(a.Fake->port()));
    const std::vector<SeenRequest> seen = a.Fake->seen();
    EXPECT_EQ(seen.size(), a.Want);
    for (const SeenRequest& request : seen) {
      EXPECT_EQ(request.Target, a.Target);
      EXPECT_FALSE(request.APIKey.has_value());
    }
  }
}
