// The probe end to end against fake Moonraker and OctoPrint servers on loopback, and its
// refusals, which happen before any connection is made.
#include "printers/probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/text.h"
#include "fakes/fake_printers.h"
#include "printers/printer_fetch.h"

namespace {

// The keys the captured exchanges were made with.
constexpr const char* kMoonrakerKey = "b26d9e9addc64fb89ed23877a03040c2";
constexpr const char* kOctoPrintKey = "B1D6E5F0A2C34D5E8F90A1B2C3D4E5F6";
constexpr const char* kNoPrinter = "OctoPrint is running, but no printer is connected to it.";

// A record that names `fake` by its bare address and port.
printer recordFor(const FakePrinter& fake, std::string kind, std::string apiKey = "") {
  // Host comes from the fake, so the same helper serves both loopback addresses; for IPv6 it is
  // the bare "::1". The ID "p-1" comes back in the written status.
  return {.ID = "p-1",
          .Name = "Bench 2",
          .Kind = std::move(kind),
          .Host = fake.Server.Host,
          .Port = fake.port(),
          .APIKey = std::move(apiKey)};
}

// Uses EXPECT because the ASSERT macros need a function that returns void. A capture that fails to
// load therefore marks the test as failed, with the reason, but the test runs on with whatever
// answer cannedFrom makes of it.
CannedAnswer captured(const char* name) {
  const CapturedAnswer answer = loadCapturedAnswer(name);
  EXPECT_TRUE(answer.Loaded) << answer.Problem;
  return cannedFrom(answer);
}

// Comparing the written form checks all fields at once, with their order and with null for values
// that are not set.
std::string written(const liveStatus& status) {
  std::string out;
  appendLiveStatus(out, status);
  return out;
}

// Targets in the order the fake lists its requests, path and query together. Comparing the whole
// list also catches a request too many.
std::vector<std::string> targets(const FakePrinter& fake) {
  std::vector<std::string> seen;
  for (const SeenRequest& request : fake.seen()) seen.push_back(request.Target);
  return seen;
}

// Tries the address by really starting a server on it. The server is a local, so it is gone again
// before the test starts its own.
bool ipv6LoopbackWorks() {
  FakeServer probe;
  probe.Host = "::1";
  return probe.start();
}

// The part of the refusal that follows the host. It is a plain character pointer, so the text
// before it must be a std::string for "+" to join them.
const char* const kRefusal = " \u2014 only shop LAN, localhost, or .local names are allowed";

}  // namespace

// The main paths, once on 127.0.0.1 and once on ::1.
class ProbeOnLoopback : public ::testing::TestWithParam<std::string> {
 protected:
  // A skip in SetUp keeps GoogleTest from running the test body, so the tests themselves need no
  // check for IPv6.
  void SetUp() override {
    if (GetParam() == "::1" && !ipv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loopback here";
  }
};

// The suffix is taken from the index because GoogleTest allows only letters, digits and
// underscores in these names, which rules out the addresses. The order of the values matters:
// index 0 is labelled IPv4.
INSTANTIATE_TEST_SUITE_P(Addresses, ProbeOnLoopback, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return info.index == 0 ? "IPv4" : "IPv6"; });

// The fake serves both APIs: the kind alone decides which one is asked.
TEST_P(ProbeOnLoopback, PrintingPrinterAskedWithTheRecordsKey) {
  struct Case {
    const char* Kind;
    const char* Key;
    std::vector<std::string> Targets;  // in this order, each with the key
    const char* Want;                  // the live status, written
  };
  // The two captures differ in progress (32 and 10) and nozzle target (150 and 200), so the
  // written status also shows whose answer was read. The raw strings are joined by the compiler
  // without a line break between them.
  const Case cases[] = {
      {"klipper",
       kMoonrakerKey,
       {kMoonrakerTarget},
       R"({"id":"p-1","online":true,"state":"printing","fileName":"bridgetest.gcode",)"
       R"("progress":32,"nozzleTemp":150.06,"nozzleTarget":150,"bedTemp":50.21,)"
       R"("bedTarget":50,"message":null,"source":"klipper"})"},
      {"octoprint",
       kOctoPrintKey,
       {"/api/printer?exclude=sd", "/api/job"},
       R"({"id":"p-1","online":true,"state":"printing","fileName":"bridgetest.gcode",)"
       R"("progress":10,"nozzleTemp":161.67,"nozzleTarget":200,"bedTemp":60,)"
       R"("bedTarget":60,"message":null,"source":"octoprint"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Kind);
    FakePrinter fake(GetParam());
    serveMoonraker(fake, captured("mr-query-printing.json"));
    serveOctoPrint(fake, captured("op-printer-printing.json"), captured("op-job-printing.json"));
    ASSERT_TRUE(fake.start());

    Result<liveStatus> got = probePrinter(recordFor(fake, c.Kind, c.Key));
    ASSERT_TRUE(got.ok()) << errorText(got.error());
    EXPECT_EQ(written(got.value()), c.Want);
    // The order counts: OctoPrint is asked for the printer first and for the job second, while
    // Moonraker gives everything in one answer.
    EXPECT_EQ(targets(fake), c.Targets);
    for (const SeenRequest& request : fake.seen()) EXPECT_EQ(request.APIKey, c.Key);
  }
}

TEST_P(ProbeOnLoopback, MoonrakerWithoutKeySendsNoKeyHeader) {
  FakePrinter fake(GetParam());
  serveMoonraker(fake, captured("mr-query-klippy-startup.json"));
  ASSERT_TRUE(fake.start());

  // Both the kind and the key are empty here: an empty kind goes to Moonraker, and an empty key
  // must leave the header out.
  Result<liveStatus> got = probePrinter(recordFor(fake, ""));
  ASSERT_TRUE(got.ok()) << errorText(got.error());
  EXPECT_EQ(got.value().State, "standby");
  // State and Online are separate: Moonraker answered and the state reads "standby", but the
  // printer does not count as online while Klipper is starting.
  EXPECT_FALSE(got.value().Online);
  EXPECT_FALSE(got.value().NozzleTemp.has_value());  // a starting Klipper has read no heater
  const std::vector<SeenRequest> seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Target, kMoonrakerTarget);
  // An unset optional means that the header was absent, which is not the same as a header with an
  // empty value.
  EXPECT_FALSE(seen[0].APIKey.has_value());
}

TEST_P(ProbeOnLoopback, OctoPrintWithoutPrinterStillAsksForTheJob) {
  FakePrinter fake(GetParam());
  serveOctoPrint(fake, captured("op-printer-disconnected.json"),
                 captured("op-job-disconnected.json"));
  ASSERT_TRUE(fake.start());

  Result<liveStatus> got = probePrinter(recordFor(fake, "octoprint", kOctoPrintKey));
  // An OctoPrint without a printer is a status, not an error: the result is ok, with state
  // "offline" and a message for the user. The job is still requested, unlike after a rejected key.
  ASSERT_TRUE(got.ok()) << errorText(got.error());
  EXPECT_EQ(got.value().State, "offline");
  EXPECT_FALSE(got.value().Online);
  EXPECT_EQ(got.value().Message, kNoPrinter);
  EXPECT_EQ(targets(fake), (std::vector<std::string>{"/api/printer?exclude=sd", "/api/job"}));
}

TEST_P(ProbeOnLoopback, OctoPrintRejectingTheKeyGetsNoJobRequest) {
  FakePrinter fake(GetParam());
  serveOctoPrint(fake, captured("op-printer-wrongkey-disconnected.json"),
                 captured("op-job-printing.json"));
  ASSERT_TRUE(fake.start());

  Result<liveStatus> got = probePrinter(recordFor(fake, "octoprint", "WRONGKEY"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(errorText(got.error()), "OctoPrint rejected the API key");
  EXPECT_EQ(probeCause(got.error()), ProbeCause::KeyRefused);
  const std::vector<SeenRequest> seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Target, "/api/printer?exclude=sd");
  EXPECT_EQ(seen[0].APIKey, "WRONGKEY");
}

TEST(ProbePrinter, KindChoosesTheAPI) {
  struct Case {
    const char* Kind;
    bool OctoPrint;
  };
  // Case and surrounding blanks do not matter, and only "octoprint" leads to OctoPrint. An unknown
  // kind such as "prusa" is tried as Moonraker, as is an empty one. Bambu is the exception and has
  // its own test.
  const Case cases[] = {
      {"klipper", false}, {" Klipper ", false}, {"moonraker", false},   {"", false},
      {"prusa", false},   {"octoprint", true},  {" OctoPrint\t", true}, {"OCTOPRINT", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Kind);
    FakePrinter fake;
    serveMoonraker(fake, captured("mr-query-printing.json"));
    serveOctoPrint(fake, captured("op-printer-printing.json"), captured("op-job-printing.json"));
    ASSERT_TRUE(fake.start());
    Result<liveStatus> got = probePrinter(recordFor(fake, c.Kind, "key"));
    ASSERT_TRUE(got.ok()) << errorText(got.error());
    // Source names the API that was asked, not the record's kind: "moonraker", "prusa" and the
    // empty kind all report "klipper".
    EXPECT_EQ(got.value().Source, c.OctoPrint ? "octoprint" : "klipper");
    const std::vector<std::string> want =
        c.OctoPrint ? std::vector<std::string>{"/api/printer?exclude=sd", "/api/job"}
                    : std::vector<std::string>{kMoonrakerTarget};
    EXPECT_EQ(targets(fake), want);
  }
}

TEST(ProbePrinter, AddressesAsTheWebsiteStoresThem) {
  FakePrinter fake;
  serveMoonraker(fake, captured("mr-query-printing.json"));
  ASSERT_TRUE(fake.start());
  const std::string port = std::to_string(fake.port());
  struct Case {
    std::string Host;
    std::int64_t Port;
  };
  // Port 0 means that the record sets none, so the port written in the host text is used. Scheme,
  // path, blanks and brackets are taken off first: the row ending in "/moonraker/" still leads to
  // the plain query path, which the target check at the end confirms.
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/moonraker/", 0},
      {"  127.0.0.1:" + port + "  ", 0},
      {"127.0.0.1:1", fake.port()},  // the record's port wins
      {"[127.0.0.1]:" + port, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Host);
    Result<liveStatus> got =
        probePrinter({.ID = "p-1", .Kind = "klipper", .Host = c.Host, .Port = c.Port});
    ASSERT_TRUE(got.ok()) << errorText(got.error());
    EXPECT_EQ(got.value().State, "printing");
  }
  // One request for each of the four rows, so each address led to this fake and to no other
  // server.
  EXPECT_EQ(fake.seen().size(), 4u);
  for (const SeenRequest& request : fake.seen()) EXPECT_EQ(request.Target, kMoonrakerTarget);
}

TEST(ProbePrinter, MoonrakerStatusesOtherThan200) {
  struct Case {
    const char* Name;
    CannedAnswer Answer;
    const char* Want;
    ProbeCause WantCause;
  };
  const Case cases[] = {
      {"not found",
       {.Status = 404, .Body = R"({"error":{"code":404,"message":"Not Found"}})"},
       "Moonraker returned 404",
       ProbeCause::UnexpectedStatus},
      {"klipper gone (captured)", captured("mr-query-klippy-gone.json"), "Moonraker returned 503",
       ProbeCause::ServerNotReady},
      {"key required (captured)", captured("mr-query-nokey.json"), "Moonraker returned 401",
       ProbeCause::KeyRefused},
      {"key refused",
       {.Status = 403, .Body = R"({"error":{"code":403,"message":"Forbidden"}})"},
       "Moonraker returned 403",
       ProbeCause::KeyRefused},
      {"redirect status without a location",
       {.Status = 302, .Body = ""},
       "Moonraker returned 302",
       ProbeCause::UnexpectedStatus},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FakePrinter fake;
    serveMoonraker(fake, c.Answer);
    ASSERT_TRUE(fake.start());
    Result<liveStatus> got = probePrinter(recordFor(fake, "klipper"));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(errorText(got.error()), c.Want);
    EXPECT_EQ(probeCause(got.error()), c.WantCause);
    EXPECT_EQ(fake.seen().size(), 1u);
  }
}

TEST(ProbePrinter, MoonrakerAnswersThatAreNotJSON) {
  // A whole, valid document of 2 MiB: only its first 1 MiB is read, which is no JSON.
  const std::string huge = R"({"result":{"status":{"webhooks":{"state":"ready"}}},"pad":")" +
                           std::string(2 << 20, 'x') + "\"}";
  ASSERT_TRUE(parseJsonDocument(huge).ok());
  struct Case {
    const char* Name;
    CannedAnswer Answer;
    NetworkCause Want;  // the message is the same: the cause tells a cut answer apart
  };
  const Case cases[] = {
      {"html page",
       {.ContentType = "text/html", .Body = "<html><body><h1>Mainsail</h1></body></html>"},
       NetworkCause::None},
      {"2 MiB", {.Body = huge}, NetworkCause::TooLarge},
      {"empty", {.Body = ""}, NetworkCause::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FakePrinter fake;
    serveMoonraker(fake, c.Answer);
    ASSERT_TRUE(fake.start());
    Result<liveStatus> got = probePrinter(recordFor(fake, "klipper"));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(errorText(got.error()), "Moonraker response was not JSON");
    EXPECT_EQ(probeCause(got.error()), ProbeCause::UnexpectedAnswer);
    EXPECT_EQ(networkCause(got.error()), c.Want);
  }
}

TEST(ProbePrinter, RedirectsAreRefusedAndNeverFollowed) {
  FakePrinter elsewhere;
  // The second fake would give a perfectly good status, so a probe that followed the redirect
  // would succeed and fail this test.
  serveMoonraker(elsewhere, captured("mr-query-printing.json"));
  ASSERT_TRUE(elsewhere.start());
  const std::string location = elsewhere.baseURL() + kMoonrakerTarget;
  FakePrinter fake;
  serveMoonraker(fake, {.Status = 302, .Location = location});
  ASSERT_TRUE(fake.start());

  Result<liveStatus> got = probePrinter(recordFor(fake, "klipper"));
  ASSERT_FALSE(got.ok());
  const std::string text = errorText(got.error());
  EXPECT_NE(text.find(location), std::string::npos) << text;
  // The ending ": refusing printer redirect" is 27 characters long, so a match at size minus 27
  // means that the text ends with it.
  EXPECT_EQ(text.rfind(": refusing printer redirect"), text.size() - 27) << text;
  EXPECT_EQ(fake.seen().size(), 1u);
  EXPECT_TRUE(elsewhere.seen().empty());
}

TEST(ProbePrinter, KeyWithALineBreakFailsBeforeSending) {
  FakePrinter fake;
  serveMoonraker(fake, captured("mr-query-printing.json"));
  ASSERT_TRUE(fake.start());
  // Everything else in the record is usable, so the key alone causes the failure. The exact
  // wording is checked in the fetch test.
  Result<liveStatus> got = probePrinter(recordFor(fake, "klipper", "abc\r\nX-Evil: 1"));
  EXPECT_FALSE(got.ok());
  EXPECT_TRUE(fake.seen().empty());
}

TEST(ProbePrinter, BambuIsRefusedBeforeAnythingElse) {
  FakePrinter fake;
  serveMoonraker(fake, captured("mr-query-printing.json"));
  ASSERT_TRUE(fake.start());
  const printer records[] = {
      {.Kind = " Bambu\t", .Host = ""},
      {.Kind = "BAMBU", .Host = "8.8.8.8", .Port = 70000},
      {.Kind = "bambu", .Host = "127.0.0.1", .Port = fake.port()},
  };
  for (const printer& record : records) {
    SCOPED_TRACE(record.Host);
    Result<liveStatus> got = probePrinter(record);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(errorText(got.error()),
              "Bambu uses MQTT; use a Tailscale hostname for Bambu or keep Klipper on this bridge");
    EXPECT_EQ(probeCause(got.error()), ProbeCause::NotOverHTTP);
  }
  EXPECT_TRUE(fake.seen().empty());
}

// Every row fails before a connection is made: nothing leaves this machine.
TEST(ProbePrinter, RefusalsAndTargetErrors) {
  struct Case {
    printer Record;
    std::string Want;
    ProbeCause WantCause;
  };
  constexpr ProbeCause kOutside = ProbeCause::OutsideShop;
  const Case cases[] = {
      {{.Kind = "klipper", .Host = "8.8.8.8"},
       std::string("refusing to contact 8.8.8.8") + kRefusal,
       kOutside},
      {{.Kind = "klipper", .Host = "HTTPS://printer.local"},
       std::string("refusing to contact https") + kRefusal,
       kOutside},
      {{.Kind = "klipper", .Host = "http://[2001:db8::1]:7125/"},
       std::string("refusing to contact 2001:db8::1") + kRefusal,
       kOutside},
      {{.Kind = "klipper", .Host = "Printer.LAN"},
       std::string("refusing to contact printer.lan") + kRefusal,
       kOutside},
      {{.Kind = "octoprint", .Host = "203.0.113.9", .APIKey = " "},
       std::string("refusing to contact 203.0.113.9") + kRefusal,
       kOutside},
      {{.Kind = "klipper", .Host = ""}, "missing printer host", ProbeCause::MissingHost},
      {{.Kind = "octoprint", .Host = "http://:5000"},
       "missing printer host",
       ProbeCause::MissingHost},
      {{.Kind = "klipper", .Host = "8.8.8.8", .Port = 70000},
       "invalid printer port",
       ProbeCause::InvalidPort},
      {{.Kind = "klipper", .Host = "printer.local:-1"},
       "invalid printer port",
       ProbeCause::InvalidPort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Record.Host);
    Result<liveStatus> got = probePrinter(c.Record);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(errorText(got.error()), c.Want);
    EXPECT_EQ(probeCause(got.error()), c.WantCause);
    EXPECT_EQ(networkCause(got.error()), NetworkCause::None);
  }
}

TEST(ProbePrinter, LocalNamesThatBreakTheURLFailBeforeAnyRequest) {
  // Written out in full, so a change to the query the probe sends shows up here as a different
  // error text.
  const std::string query =
      "/printer/objects/query?webhooks&print_stats&virtual_sdcard&extruder&"
      "heater_bed&display_status";
  struct Case {
    const char* Host;
    const char* Character;
  };
  // Each name ends in ".local" and so passes the address rule; it fails only when the URL is
  // formed. The bad character therefore sits before the suffix, as in "printer?.local".
  const Case cases[] = {{"my printer.local", " "}, {"printer?.local", "?"},
                        {"printer#1.local", "#"},  {"user@printer.local", "@"},
                        {"printer%2f.local", "%"}, {"printer\\x.local", "\\"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Host);
    // No port is given, so the expected URL holds Moonraker's default of 7125.
    Result<liveStatus> got = probePrinter({.Kind = "klipper", .Host = c.Host});
    ASSERT_FALSE(got.ok());
    // The request URL is named whole, path and query included.
    EXPECT_EQ(errorText(got.error()),
              "parse " + quoteText("http://" + std::string(c.Host) + ":7125" + query) +
                  ": invalid character " + quoteText(c.Character) + " in host name");
  }
}

TEST(ProbeOctoPrint, BlankKeyIsRefusedWithoutARequest) {
  FakePrinter fake;
  serveOctoPrint(fake, captured("op-printer-printing.json"), captured("op-job-printing.json"));
  ASSERT_TRUE(fake.start());
  const char* keys[] = {"", "   ", "\t\u00a0\n"};
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    Result<liveStatus> got = probePrinter(recordFor(fake, "octoprint", key));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(
        errorText(got.error()),
        "OctoPrint needs an API key \u2014 create one under Settings \u2192 API in OctoPrint");
    EXPECT_EQ(probeCause(got.error()), ProbeCause::NoKey);
  }
  EXPECT_TRUE(fake.seen().empty());
  // The key is looked at before any request is formed, so a host that could not form one does
  // not hide the missing key.
  Result<liveStatus> unformable =
      probePrinter({.Kind = "octoprint", .Host = "my printer.local", .APIKey = " "});
  ASSERT_FALSE(unformable.ok());
  EXPECT_EQ(errorText(unformable.error()),
            "OctoPrint needs an API key \u2014 create one under Settings \u2192 API in OctoPrint");

  // Blanks around a key are no reason to refuse it (HTTP itself drops them from the header).
  Result<liveStatus> got = probePrinter(recordFor(fake, "octoprint", " key "));
  ASSERT_TRUE(got.ok()) << errorText(got.error());
  ASSERT_EQ(fake.seen().size(), 2u);
  EXPECT_EQ(fake.seen()[0].APIKey, "key");
}

TEST(ProbeOctoPrint, PrinterStatusesThatEndTheProbe) {
  struct Case {
    const char* Name;
    CannedAnswer Answer;
    const char* Want;
    ProbeCause WantCause;
  };
  const Case cases[] = {
      {"401",
       {.Status = 401, .Body = R"({"error":"Unauthorized"})"},
       "OctoPrint rejected the API key",
       ProbeCause::KeyRefused},
      {"403 (captured)", captured("op-printer-wrongkey-disconnected.json"),
       "OctoPrint rejected the API key", ProbeCause::KeyRefused},
      {"500",
       {.Status = 500, .ContentType = "text/html", .Body = "<h1>500</h1>"},
       "OctoPrint returned 500",
       ProbeCause::UnexpectedStatus},
      {"503: not Moonraker's meaning",
       {.Status = 503, .ContentType = "text/html", .Body = "<h1>503</h1>"},
       "OctoPrint returned 503",
       ProbeCause::UnexpectedStatus},
      {"404",
       {.Status = 404, .Body = "{}"},
       "OctoPrint returned 404",
       ProbeCause::UnexpectedStatus},
      {"204", {.Status = 204, .Body = ""}, "OctoPrint returned 204", ProbeCause::UnexpectedStatus},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FakePrinter fake;
    serveOctoPrint(fake, c.Answer, captured("op-job-printing.json"));
    ASSERT_TRUE(fake.start());
    Result<liveStatus> got = probeOctoPrint(fake.baseURL(), recordFor(fake, "octoprint", "k"));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(errorText(got.error()), c.Want);
    EXPECT_EQ(probeCause(got.error()), c.WantCause);
    EXPECT_EQ(targets(fake), std::vector<std::string>{"/api/printer?exclude=sd"});
  }
}

TEST(ProbeOctoPrint, UnreadablePrinterAnswer) {
  // A whole, valid printer answer of 2 MiB: only its first 1 MiB is read, which is no JSON.
  const std::string huge =
      R"({"state":{"text":"Operational"},"pad":")" + std::string(2 << 20, 'x') + "\"}";
  struct Case {
    const char* Name;
    CannedAnswer Answer;
    NetworkCause Want;  // the message is the same: the cause tells a cut answer apart
  };
  const Case cases[] = {
      {"html page",
       {.ContentType = "text/html", .Body = "<html>OctoPrint</html>"},
       NetworkCause::None},
      {"2 MiB", {.Body = huge}, NetworkCause::TooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FakePrinter fake;
    serveOctoPrint(fake, c.Answer, captured("op-job-printing.json"));
    ASSERT_TRUE(fake.start());
    Result<liveStatus> got = probeOctoPrint(fake.baseURL(), recordFor(fake, "octoprint", "k"));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(errorText(got.error()), "OctoPrint response was not JSON");
    EXPECT_EQ(probeCause(got.error()), ProbeCause::UnexpectedAnswer);
    EXPECT_EQ(networkCause(got.error()), c.Want);
  }
}

TEST(ProbeOctoPrint, JobFailuresAreNeverReported) {
  FakePrinter elsewhere;
  // This fake has a real job to give. If the redirect were followed, the file name would be filled
  // in and the request would show up in its list.
  serveOctoPrint(elsewhere, captured("op-printer-printing.json"), captured("op-job-printing.json"));
  ASSERT_TRUE(elsewhere.start());
  struct Case {
    const char* Name;
    CannedAnswer Job;
  };
  // The 409 row carries a valid job in its body, which must still be dropped: the status decides
  // before the body counts.
  const Case cases[] = {
      {"500",
       {.Status = 500, .ContentType = "text/html", .Body = "<h1>Internal Server Error</h1>"}},
      {"409 with a job", {.Status = 409, .Body = captured("op-job-printing.json").Body}},
      {"200 that is not JSON", {.ContentType = "text/html", .Body = "<html></html>"}},
      {"refused redirect", {.Status = 302, .Location = elsewhere.baseURL() + "/api/job"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FakePrinter fake;
    serveOctoPrint(fake, captured("op-printer-printing.json"), c.Job);
    ASSERT_TRUE(fake.start());
    Result<liveStatus> got = probeOctoPrint(fake.baseURL(), recordFor(fake, "octoprint", "k"));
    ASSERT_TRUE(got.ok()) << errorText(got.error());
    // The same status is expected for each row: fileName and progress are null, while state and
    // temperatures from the printer answer stay. A failed job request thus costs only the job's
    // own fields.
    EXPECT_EQ(written(got.value()),
              R"({"id":"p-1","online":true,"state":"printing","fileName":null,"progress":null,)"
              R"("nozzleTemp":161.67,"nozzleTarget":200,"bedTemp":60,"bedTarget":60,)"
              R"("message":null,"source":"octoprint"})");
    EXPECT_EQ(targets(fake), (std::vector<std::string>{"/api/printer?exclude=sd", "/api/job"}));
  }
  EXPECT_TRUE(elsewhere.seen().empty());
}

// Real time: the job request runs into its own 6 s deadline.
TEST(ProbeOctoPrint, HangingJobRequestStillYieldsAStatus) {
  FakePrinter fake;
  // Only the job request hangs; the printer request is answered as usual, so the wait measured
  // below belongs to the job alone.
  serveOctoPrint(fake, captured("op-printer-printing.json"), {.Hang = true});
  ASSERT_TRUE(fake.start());
  const auto started = std::chrono::steady_clock::now();
  Result<liveStatus> got = probeOctoPrint(fake.baseURL(), recordFor(fake, "octoprint", "k"));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(got.ok()) << errorText(got.error());
  EXPECT_EQ(got.value().State, "printing");
  // Unset, not empty or zero: a progress of 0 would read as a print that has just begun.
  EXPECT_FALSE(got.value().FileName.has_value());
  EXPECT_FALSE(got.value().Progress.has_value());
  EXPECT_GE(took, std::chrono::seconds(5));  // it waited for the job answer, not less
  // The hanging request is in the list as well, and only once, so the probe gives up after its
  // deadline instead of asking again.
  EXPECT_EQ(targets(fake), (std::vector<std::string>{"/api/printer?exclude=sd", "/api/job"}));
}
