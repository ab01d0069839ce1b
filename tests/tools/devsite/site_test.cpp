// The stand-in website's bridge API on plain strings: claim, poll, report and disconnect.
#include "devsite/site.h"

#include <gtest/gtest.h>

#include <string>

#include "fakes/json_document.h"

namespace {

using std::chrono::system_clock;

// Both values have the shape the claim handler in devsite_server.cpp makes: "dev_" plus 4 random
// bytes as 8 hex digits, and a secret of 32 bytes as 64 hex digits.
const std::string kDeviceID = "dev_0a1b2c3d";
const std::string kSecret = std::string(64, 'e');
// The id and the secret are joined by one full stop, the form a device sends in its Authorization
// header after pairing.
const std::string kBearer = "Bearer " + kDeviceID + "." + kSecret;

// Returns a fresh state by value, so a test or table case can change its site without touching the
// next one. One printer has no API key and the other has one, so the poll test sees both.
SiteState unpairedSite() {
  SiteState site;
  site.BaseURL = "http://127.0.0.1:8780";
  site.AccountName = "Bench & Co";
  site.PairingCode = "ABCD-EFGH";
  site.Printers = {{"p1", "Bench 1", "klipper", "127.0.0.1", 7125, ""},
                   {"p2", "Bench 2", "octoprint", "127.0.0.1", 5000, "KEY"}};
  return site;
}

// Pairs through claimDevice instead of filling in Device by hand, so the state is what a real
// claim leaves behind. The check is an EXPECT because ASSERT needs a function that returns void.
SiteState pairedSite() {
  SiteState site = unpairedSite();
  const SiteOutcome claimed = claimDevice(
      site, R"({"code":"ABCD-EFGH","deviceName":"shop-pc","origin":"http://127.0.0.1:8780"})",
      kDeviceID, kSecret);
  EXPECT_EQ(claimed.Answer.Status, 200) << claimed.Answer.Body;
  return site;
}

// A body that does not parse marks the test as failed and yields a default Json, so the caller can
// go on.
Json parsed(const std::string& body) {
  Result<Json> json = parseJsonDocument(body);
  EXPECT_TRUE(json.ok()) << body;
  return json.ok() ? json.value() : Json();
}

// The values are picked for the formatting: 210.5 must keep its fraction while 210 and 60 print
// without one, and the null message must end up as an unset field.
constexpr const char* kPrintingReport =
    R"({"jobId":"job-p1","status":{"id":"p1","online":true,"state":"printing",)"
    R"("fileName":"cube.gcode","progress":42,"nozzleTemp":210.5,"nozzleTarget":210,)"
    R"("bedTemp":60,"bedTarget":60,"message":null,"source":"klipper"}})";

}  // namespace

// The claim sends the code in lower case with spaces around it, so this also pins that a code
// typed loosely still matches "ABCD-EFGH".
TEST(ClaimDevice, ValidCodeIssuesTheIdentityAndIsUsedUp) {
  SiteState site = unpairedSite();
  const SiteOutcome got = claimDevice(
      site, R"({"code":" abcd-efgh ","deviceName":"shop-pc","origin":"http://127.0.0.1:8780"})",
      kDeviceID, kSecret);
  EXPECT_EQ(got.Answer.Status, 200);
  EXPECT_EQ(got.Answer.Body, R"({"deviceId":"dev_0a1b2c3d","deviceSecret":")" + kSecret +
                                 R"(","quorvelName":"Bench \u0026 Co"})");
  ASSERT_TRUE(site.Device);
  EXPECT_EQ(site.Device->DeviceName, "shop-pc");
  EXPECT_EQ(site.Device->Origin, "http://127.0.0.1:8780");
  EXPECT_TRUE(site.PairingCode.empty());
  // The device name must show up in the console line, which the server prints from Line.
  EXPECT_NE(got.Line.find("shop-pc"), std::string::npos);

  // The code pairs once: a second claim with it is refused and keeps the first device.
  const SiteOutcome again = claimDevice(site, R"({"code":"ABCD-EFGH"})", "dev_other", kSecret);
  EXPECT_EQ(again.Answer.Status, 400);
  EXPECT_EQ(site.Device->DeviceID, kDeviceID);
}

// Each refusal must leave the site as it was: no device, and the pairing code still usable for the
// next try. "ABCD-EFGHI" starts with the right code, so a comparison that stops at the shorter
// length would wrongly accept it. A null body gets the same answer as an object without a code.
TEST(ClaimDevice, RefusesWithAnErrorTextAndChangesNothing) {
  struct Case {
    const char* Name;
    const char* Body;
    const char* Error;
  };
  const Case cases[] = {
      {"wrong code", R"({"code":"ABCD-EFGX"})",
       "This pairing code is not valid or was already used."},
      {"code with a character too many", R"({"code":"ABCD-EFGHI"})",
       "This pairing code is not valid or was already used."},
      {"blank code", R"({"code":"  ","deviceName":"pc"})", "A pairing code is required."},
      {"no code", R"({"deviceName":"pc"})", "A pairing code is required."},
      {"null body", "null", "A pairing code is required."},
      {"not JSON", "<html>", "The claim is not valid JSON."},
      {"code as a number", R"({"code":1234})",
       "The claim is not valid: invalid JSON: \"code\" is a number, not a string"},
      {"array body", "[]",
       "The claim is not valid: invalid JSON: \"claim\" is an array, not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SiteState site = unpairedSite();
    const SiteOutcome got = claimDevice(site, c.Body, kDeviceID, kSecret);
    EXPECT_EQ(got.Answer.Status, 400);
    EXPECT_EQ(parsed(got.Answer.Body)["error"], c.Error);
    EXPECT_FALSE(site.Device);
    EXPECT_EQ(site.PairingCode, "ABCD-EFGH");
    // Refused claims are reported on the console too, since printLine skips only empty lines.
    EXPECT_FALSE(got.Line.empty());
  }
}

// The scheme name may be in any letter case, while id and secret must match exactly. The short
// secret is 63 times "e", a prefix of the real one, so it fails on length alone; the wrong id
// comes with the right secret, so it fails on the id alone.
TEST(IsAuthorizedDevice, AcceptsOnlyThePairedDevicesBearerCredentials) {
  struct Case {
    const char* Name;
    std::string Header;
    bool Want;
  };
  const Case cases[] = {
      {"exact", kBearer, true},
      {"scheme in other letter case", "bearer " + kDeviceID + "." + kSecret, true},
      {"wrong secret", "Bearer " + kDeviceID + "." + std::string(64, 'f'), false},
      {"secret one byte short", "Bearer " + kDeviceID + "." + kSecret.substr(1), false},
      {"wrong id", "Bearer dev_00000000." + kSecret, false},
      {"no full stop", "Bearer " + kDeviceID + kSecret, false},
      {"basic scheme", "Basic " + kDeviceID + "." + kSecret, false},
      {"no scheme", kDeviceID + "." + kSecret, false},
      {"empty", "", false},
  };
  const SiteState site = pairedSite();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(isAuthorizedDevice(site, c.Header), c.Want);
  }
  // With no device paired there is nothing to match, so even well-formed credentials are refused.
  EXPECT_FALSE(isAuthorizedDevice(unpairedSite(), kBearer));
}

// The job id is "job-" plus the printer id, which is how a later report names its printer.
TEST(PollAnswer, ListsOneJobPerPrinterWithItsRecord) {
  const SiteOutcome got = pollAnswer(pairedSite(), kBearer);
  ASSERT_EQ(got.Answer.Status, 200);
  EXPECT_EQ(got.Answer.Body,
            R"({"jobs":[{"id":"job-p1","printer":{"id":"p1","name":"Bench 1","kind":"klipper",)"
            R"("host":"127.0.0.1","port":7125,"apiKey":"","accessCode":"","serial":""}},)"
            R"({"id":"job-p2","printer":{"id":"p2","name":"Bench 2","kind":"octoprint",)"
            R"("host":"127.0.0.1","port":5000,"apiKey":"KEY","accessCode":"","serial":""}}]})");
  // A successful poll leaves Line empty, so a bridge that polls again and again does not fill the
  // console.
  EXPECT_TRUE(got.Line.empty());

  SiteState empty = pairedSite();
  empty.Printers.clear();
  // Without printers the list must still be there as an empty array.
  EXPECT_EQ(pollAnswer(empty, kBearer).Answer.Body, R"({"jobs":[]})");
}

// Walks one site through its life: paired, disconnected, then paired again with the new code. The
// order matters, since each step works on the state the step before left.
TEST(PollAnswer, RefusesUnknownCredentialsAndADisconnectedDevice) {
  SiteState site = pairedSite();
  const SiteOutcome wrong = pollAnswer(site, "Bearer dev_x.y");
  EXPECT_EQ(wrong.Answer.Status, 401);
  EXPECT_FALSE(parsed(wrong.Answer.Body)["error"].get<std::string>().empty());

  const SiteOutcome disconnected = disconnectDevice(site, "WXYZ-2345");
  // 303 makes the browser fetch the page with a GET after the posted form, so a reload does not
  // disconnect again.
  EXPECT_EQ(disconnected.Answer.Status, 303);
  EXPECT_EQ(disconnected.Answer.Location, "/");
  EXPECT_NE(
      disconnected.Line.find("quorvel-bridge pair -url http://127.0.0.1:8780 -code WXYZ-2345"),
      std::string::npos);
  EXPECT_EQ(pollAnswer(site, kBearer).Answer.Status, 401);

  // The new code pairs again, and only the new identity polls.
  const SiteOutcome again = claimDevice(site, R"({"code":"WXYZ-2345"})", "dev_new", kSecret);
  EXPECT_EQ(again.Answer.Status, 200);
  // The new device was given the same secret, so only the old id makes these credentials fail.
  EXPECT_EQ(pollAnswer(site, kBearer).Answer.Status, 401);
  EXPECT_EQ(pollAnswer(site, "Bearer dev_new." + kSecret).Answer.Status, 200);
}

TEST(RecordReport, KeepsTheLatestStatusPerPrinterAndPrintsALine) {
  SiteState site = pairedSite();
  // The time is passed in, so the stored value can be compared exactly, with no clock involved.
  const system_clock::time_point when{std::chrono::seconds(1800000000)};
  const SiteOutcome got = recordReport(site, kBearer, kPrintingReport, when);
  EXPECT_EQ(got.Answer.Status, 200);
  EXPECT_EQ(got.Line,
            "report Bench 1 (job-p1): printing, online, 42%, nozzle 210.5/210, bed 60/60, file "
            "\"cube.gcode\"");
  // Checked with count() before the lookup below, because operator[] would create a missing entry.
  ASSERT_EQ(site.Latest.count("p1"), 1u);
  const PrinterReport& report = site.Latest["p1"];
  EXPECT_EQ(report.Time, when);
  ASSERT_TRUE(report.Status);
  EXPECT_EQ(report.Status->State, "printing");
  EXPECT_EQ(report.Status->Progress, 42);
  EXPECT_EQ(report.Status->NozzleTemp, 210.5);
  EXPECT_EQ(report.Status->FileName, "cube.gcode");
  EXPECT_FALSE(report.Status->Message);
  EXPECT_EQ(report.Status->Source, "klipper");

  // An error report replaces the status, and its text is printed quoted.
  const SiteOutcome failed = recordReport(
      site, kBearer, R"({"error":"refusing to contact 8.8.8.8\u001b[2J","jobId":"job-p1"})",
      when + std::chrono::seconds(3));
  EXPECT_EQ(failed.Answer.Status, 200);
  // The escape byte is printed as the text \x1b, so a terminal shows it and does not carry out a
  // clear-screen sequence. The stored Error keeps the raw byte.
  EXPECT_EQ(failed.Line, "report Bench 1 (job-p1): error \"refusing to contact 8.8.8.8\\x1b[2J\"");
  EXPECT_FALSE(site.Latest["p1"].Status);
  EXPECT_EQ(site.Latest["p1"].Error, "refusing to contact 8.8.8.8\x1b[2J");
  EXPECT_EQ(site.Latest.count("p2"), 0u);
}

// The status tells the causes apart: 401 for the credentials, even with a valid body, 400 for a
// body that is malformed or has a field of the wrong type, and 404 for a job that no printer has.
// A missing job id counts as an unknown job.
TEST(RecordReport, RejectsWhatIsNotAReportOfAKnownJob) {
  struct Case {
    const char* Name;
    std::string Authorization;
    const char* Body;
    int Status;
  };
  const Case cases[] = {
      {"unknown credentials", "Bearer dev_x.y", kPrintingReport, 401},
      {"not JSON", kBearer, "{", 400},
      {"neither status nor error", kBearer, R"({"jobId":"job-p1"})", 400},
      {"both status and error", kBearer,
       R"({"error":"x","jobId":"job-p1","status":{"state":"printing"}})", 400},
      {"progress with a fraction", kBearer,
       R"({"jobId":"job-p1","status":{"state":"printing","progress":4.5}})", 400},
      {"online as a text", kBearer, R"({"jobId":"job-p1","status":{"online":"yes"}})", 400},
      {"status as a text", kBearer, R"({"jobId":"job-p1","status":"printing"})", 400},
      {"unknown job", kBearer, R"({"error":"x","jobId":"job-p9"})", 404},
      {"no job id", kBearer, R"({"error":"x"})", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    SiteState site = pairedSite();
    const SiteOutcome got = recordReport(site, c.Authorization, c.Body, system_clock::now());
    EXPECT_EQ(got.Answer.Status, c.Status);
    EXPECT_TRUE(parsed(got.Answer.Body).contains("error"));
    // A refused report must not leave an entry behind, not even an empty one.
    EXPECT_TRUE(site.Latest.empty());
    EXPECT_FALSE(got.Line.empty());
  }
}

// With no device to drop, only the code changes, and the console line must not speak of a
// disconnect.
TEST(DisconnectDevice, WithoutADeviceSetsTheNewCode) {
  SiteState site = unpairedSite();
  const SiteOutcome got = disconnectDevice(site, "NEWC-0DE2");
  EXPECT_EQ(site.PairingCode, "NEWC-0DE2");
  EXPECT_EQ(got.Line.find("disconnected"), std::string::npos);
  // The old code is tried first: its refusal must leave the new code in place for the claim below.
  EXPECT_EQ(claimDevice(site, R"({"code":"ABCD-EFGH"})", kDeviceID, kSecret).Answer.Status, 400);
  EXPECT_EQ(claimDevice(site, R"({"code":"NEWC-0DE2"})", kDeviceID, kSecret).Answer.Status, 200);
}

TEST(SiteHelpers, CodesSecretsAndComparisons) {
  // Each byte picks a character by its low five bits: 0x00 and 0x20 both give "A", while 0x1f,
  // 0x3f and 0xff all give "9". A hyphen follows the fourth character. The explicit length is
  // needed because the literal holds a zero byte.
  EXPECT_EQ(makePairingCode(std::string("\x00\x01\x1f\x20\x3f\xff\x08\x18", 8)), "AB9A-99J2");
  // Too short for a second group, so no hyphen is added.
  EXPECT_EQ(makePairingCode(std::string("\x00\x01", 2)), "AB");
  EXPECT_EQ(hexText(std::string("\x00\x7f\xff", 3)), "007fff");
  EXPECT_TRUE(equalConstantTime("secret", "secret"));
  EXPECT_FALSE(equalConstantTime("secret", "secreT"));
  EXPECT_FALSE(equalConstantTime("secret", "secrets"));
  EXPECT_TRUE(equalConstantTime("", ""));
  EXPECT_EQ(consoleText("Bench 2"), "Bench 2");
  // Plain text is printed bare; a control character makes the whole text quoted and escaped, so it
  // cannot break the line.
  EXPECT_EQ(consoleText("Bench\n2"), "\"Bench\\n2\"");
  EXPECT_EQ(pairCommand("http://127.0.0.1:8780", "AB-CD"),
            "quorvel-bridge pair -url http://127.0.0.1:8780 -code AB-CD");
}
