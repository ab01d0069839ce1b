// Simulated printers: the print cycle as a function of time, and answers shaped like the
// captured answers of real Moonraker and OctoPrint servers.
#include "devsite/printer_sim.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "fakes/json_document.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A 100-second cycle: heating until 15 s, printing until 75 s, complete until 85 s, then standby.
DevPrinter klipper() {
  // Offset and the temperature targets keep their defaults, and the tests below count on 210 for
  // the nozzle and 60 for the bed. No APIKey is set, which is why the Moonraker tests get an
  // answer without sending one.
  return DevPrinter{.ID = "p1",
                    .Name = "Bench 1",
                    .Kind = "klipper",
                    .FileName = "cube.gcode",
                    .Cycle = seconds(100)};
}

// Shares the cycle and file with klipper(), so the same second means the same phase for both
// kinds. The key contains capital letters, which the test with another letter case needs.
DevPrinter octoPrint() {
  DevPrinter printer = klipper();
  printer.Kind = "octoprint";
  printer.APIKey = "B11E462B04EBE00D559EFAD4B1430B59";
  printer.NozzleTarget = 200;
  return printer;
}

// Asking for all six objects lets expectShape find every member of the captured Moonraker answers;
// an object that isn't asked for is left out of the answer.
const std::vector<std::string> kAllObjects = {"webhooks", "print_stats", "virtual_sdcard",
                                              "extruder", "heater_bed",  "display_status"};

// The answer body of a captured exchange, as text and as JSON.
std::string fixtureBodyText(const std::string& name) {
  // Binary mode keeps the file's bytes as they are.
  std::ifstream file(std::string(QUORVEL_FIXTURES_DIR) + "/printer-answers/" + name,
                     std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  // The fixture is a JSON document whose "body" member is a string. This step unwraps that string
  // without parsing it, so the text can also be compared byte for byte.
  Result<Json> exchange = parseJsonDocument(text.str());
  // ASSERT_TRUE can't be used in a function that returns a value. The check therefore only records
  // the failure, and the next line returns an empty text.
  EXPECT_TRUE(exchange.ok()) << name;
  if (!exchange.ok() || !exchange.value()["body"].is_string()) return "";
  return exchange.value()["body"].get<std::string>();
}

Json fixtureBody(const std::string& name) {
  Result<Json> body = parseJsonDocument(fixtureBodyText(name));
  EXPECT_TRUE(body.ok()) << name;
  // A body that can't be parsed gives a null value, so the caller goes on; the failure is already
  // recorded with the fixture's name.
  return body.ok() ? body.value() : Json();
}

Json bodyOf(const WebAnswer& answer) {
  Result<Json> body = parseJsonDocument(answer.Body);
  EXPECT_TRUE(body.ok()) << answer.Body;
  return body.ok() ? body.value() : Json();
}

bool sameType(const Json& a, const Json& b) {
  // All numbers count as one type, because a temperature may be written as 60 in one answer and as
  // 60.02 in the other.
  return (a.is_number() && b.is_number()) || a.type() == b.type();
}

// Every member of the captured answer is in ours, with the same JSON type; a null in the capture
// says only that the member is there.
void expectShape(const Json& captured, const Json& ours, const std::string& path = "") {
  // Only objects are walked. The elements of an array are not compared, just that both sides have
  // an array.
  if (!captured.is_object()) return;
  // A failed assertion leaves only the current call, so the caller still goes on to check the
  // other members at its level.
  ASSERT_TRUE(ours.is_object()) << path;
  // The walk follows the captured members alone, so extra members in our answer don't fail the
  // check.
  for (const auto& [key, value] : captured.items()) {
    const std::string at = path + "/" + key;
    ASSERT_TRUE(ours.contains(key)) << at;
    if (value.is_null()) continue;
    EXPECT_TRUE(sameType(value, ours[key])) << at << ": " << ours[key].dump();
    expectShape(value, ours[key], at);
  }
}

// Takes seconds from the start of the simulation and passes whole milliseconds on; a smaller
// fraction is cut off.
PrintSnapshot at(const DevPrinter& printer, double secondsIn) {
  return simulatePrint(printer, milliseconds(static_cast<std::int64_t>(secondsIn * 1000)));
}

}  // namespace

TEST(SimulatePrint, GoesThroughHeatingPrintingCompleteAndStandbyThenRepeats) {
  struct Case {
    const char* Name;
    std::int64_t ElapsedMs;
    std::int64_t OffsetSeconds;
    PrintPhase Phase;
    double Progress;
  };
  // Printing lasts from 15 s to 75 s, so the progress is (t - 15) / 60: 45 s gives 0.5 and 74.994
  // s gives 0.9999. A phase includes its first moment but not its last, hence 14999 ms is still
  // heating and 15000 ms is printing. The offset is added to the elapsed time, so 15 s with an
  // offset of 30 s equals 45 s. Whole cycles drop out: 245 s leaves 45 s, and a day is exactly 864
  // cycles of 100 s.
  const Case cases[] = {
      {"start", 0, 0, PrintPhase::Heating, 0},
      {"end of heating", 14999, 0, PrintPhase::Heating, 0},
      {"printing begins", 15000, 0, PrintPhase::Printing, 0},
      {"half printed", 45000, 0, PrintPhase::Printing, 0.5},
      {"last moment of printing", 74994, 0, PrintPhase::Printing, 0.9999},
      {"complete", 75000, 0, PrintPhase::Complete, 1},
      {"standby", 85000, 0, PrintPhase::Standby, 0},
      {"end of standby", 99999, 0, PrintPhase::Standby, 0},
      {"next cycle", 100000, 0, PrintPhase::Heating, 0},
      {"two cycles later", 245000, 0, PrintPhase::Printing, 0.5},
      {"offset into the cycle", 15000, 30, PrintPhase::Printing, 0.5},
      {"offset of a whole cycle", 45000, 100, PrintPhase::Printing, 0.5},
      {"a day later", 86400000 + 45000, 0, PrintPhase::Printing, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    DevPrinter printer = klipper();
    printer.Offset = seconds(c.OffsetSeconds);
    const PrintSnapshot got = simulatePrint(printer, milliseconds(c.ElapsedMs));
    // The phases are compared by name so that a failure prints readable words; the std::string on
    // one side makes this a comparison of the text.
    EXPECT_EQ(phaseName(got.Phase), std::string(phaseName(c.Phase)));
    EXPECT_NEAR(got.Progress, c.Progress, 1e-4);
  }
}

TEST(SimulatePrint, HeatsToTheTargetsAndCoolsWithTheHeatersOff) {
  const DevPrinter printer = klipper();
  // Starting from 0 makes the first sample prove that both temperatures are above zero, and each
  // later one that they still rise.
  double nozzle = 0, bed = 0;
  for (const double t : {0.0, 3.0, 6.0, 9.0, 12.0, 14.9}) {
    SCOPED_TRACE(t);
    const PrintSnapshot got = at(printer, t);
    EXPECT_EQ(got.NozzleTarget, 210);
    EXPECT_EQ(got.BedTarget, 60);
    EXPECT_GT(got.NozzleTemp, nozzle);
    EXPECT_GT(got.BedTemp, bed);
    nozzle = got.NozzleTemp;
    bed = got.BedTemp;
  }
  const PrintSnapshot printing = at(printer, 60);
  EXPECT_NEAR(printing.NozzleTemp, 210, 1);
  EXPECT_NEAR(printing.BedTemp, 60, 1);
  // The value must equal itself rounded to two decimals, so reported temperatures carry no longer
  // fractions.
  EXPECT_EQ(printing.NozzleTemp, std::round(printing.NozzleTemp * 100) / 100);

  // The added degree leaves room for the first sample at 75 s, which may lie slightly above the
  // one taken at 60 s. From then on each sample must be strictly lower.
  nozzle = printing.NozzleTemp + 1;
  // The samples run across the change from complete to standby at 85 s, so the cooling must
  // continue through it without a jump upwards.
  for (const double t : {75.0, 80.0, 85.0, 95.0, 99.9}) {
    SCOPED_TRACE(t);
    const PrintSnapshot got = at(printer, t);
    EXPECT_EQ(got.NozzleTarget, 0);
    EXPECT_EQ(got.BedTarget, 0);
    EXPECT_LT(got.NozzleTemp, nozzle);
    nozzle = got.NozzleTemp;
  }
  // The next heating starts about where the cooling left off.
  EXPECT_NEAR(at(printer, 100).NozzleTemp, at(printer, 99.999).NozzleTemp, 0.5);
  // Even at the end of the cycle the nozzle is still warmer than this, so the next heating doesn't
  // start from cold.
  EXPECT_GT(at(printer, 99.9).NozzleTemp, 22);
}

TEST(MoonrakerQuery, AnswersInTheShapeOfARealServerThroughTheCycle) {
  const DevPrinter printer = klipper();
  // Out of a print, real Klipper gives null layers and no display message: the capture made
  // while Klipper started shows that shape.
  struct Case {
    const char* Name;
    double Seconds;
    const char* Capture;
    const char* State;
    const char* File;
  };
  // Klipper has no state of its own for heating, so second 5 already reports "printing". After the
  // print the file name stays through the complete phase and becomes an empty string in standby.
  // The seconds 5, 45, 80 and 90 lie well inside the four phases of the 100-second cycle.
  const Case cases[] = {{"heating", 5, "mr-query-printing.json", "printing", "cube.gcode"},
                        {"printing", 45, "mr-query-printing.json", "printing", "cube.gcode"},
                        {"complete", 80, "mr-query-klippy-startup.json", "complete", "cube.gcode"},
                        {"standby", 90, "mr-query-klippy-startup.json", "standby", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const PrintSnapshot snapshot = at(printer, c.Seconds);
    const WebAnswer answer = moonrakerQuery(printer, snapshot, kAllObjects, std::nullopt);
    EXPECT_EQ(answer.Status, 200);
    EXPECT_EQ(answer.ContentType, "application/json; charset=UTF-8");
    const Json got = bodyOf(answer);
    // This covers only names and types; the values are compared one by one below.
    expectShape(fixtureBody(c.Capture), got);
    const Json& status = got["result"]["status"];
    EXPECT_EQ(status["webhooks"]["state"], "ready");
    EXPECT_EQ(status["print_stats"]["state"], c.State);
    EXPECT_EQ(status["print_stats"]["filename"], c.File);
    // The snapshot is the reference, so the doubles must come through the JSON text unchanged.
    EXPECT_EQ(status["virtual_sdcard"]["progress"], snapshot.Progress);
    EXPECT_EQ(status["extruder"]["temperature"], snapshot.NozzleTemp);
    EXPECT_EQ(status["extruder"]["target"], snapshot.NozzleTarget);
    EXPECT_EQ(status["heater_bed"]["temperature"], snapshot.BedTemp);
    EXPECT_EQ(status["heater_bed"]["target"], snapshot.BedTarget);
  }
}

TEST(MoonrakerQuery, AnswersOnlyTheObjectsAskedFor) {
  const DevPrinter printer = klipper();
  // "fan" is not an object the simulation has. It is left out of the answer without an error,
  // which leaves 2 of the 3 names asked for.
  const Json got = bodyOf(
      moonrakerQuery(printer, at(printer, 45), {"extruder", "fan", "webhooks"}, std::nullopt));
  const Json& status = got["result"]["status"];
  EXPECT_EQ(status.size(), 2u);
  EXPECT_TRUE(status.contains("extruder"));
  EXPECT_TRUE(status.contains("webhooks"));
  // Asking for nothing still gives a "status" member, holding an empty object.
  EXPECT_EQ(bodyOf(moonrakerQuery(printer, at(printer, 45), {}, std::nullopt))["result"]["status"],
            Json::object());
}

TEST(MoonrakerQuery, WithAnAPIKeyRefusesOtherKeysAsMoonrakerDoes) {
  DevPrinter printer = klipper();
  // Once a printer has a key, each query must bring it; the tests above left it empty and sent
  // none.
  printer.APIKey = "b215dd49ddfa0dcbbaab47b4fd5716e5";
  const Json captured = fixtureBody("mr-query-nokey.json");
  struct Case {
    const char* Name;
    std::optional<std::string> Key;
    int Status;
  };
  // The other key differs from the right one only in its last character, so a comparison that
  // stops early would be noticed. An empty key is refused just like a missing one.
  const Case cases[] = {{"no key", std::nullopt, 401},
                        {"empty key", "", 401},
                        {"other key", "b26d9e9addc64fb89ed23877a03040c3", 401},
                        {"right key", printer.APIKey, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const WebAnswer answer = moonrakerQuery(printer, at(printer, 45), kAllObjects, c.Key);
    EXPECT_EQ(answer.Status, c.Status);
    if (c.Status == 401) {
      const Json got = bodyOf(answer);
      // The refusal is held against a captured one too, so its members must match and not only its
      // status.
      expectShape(captured, got);
      EXPECT_EQ(got["error"]["code"], 401);
      EXPECT_EQ(got["error"]["message"], "Unauthorized");
    }
  }
}

TEST(OctoPrintPrinter, AnswersInTheShapeOfARealServerThroughTheCycle) {
  const DevPrinter printer = octoPrint();
  const Json captured = fixtureBody("op-printer-printing.json");
  struct Case {
    const char* Name;
    double Seconds;
    bool Printing;
    const char* Text;
  };
  // OctoPrint also shows heating as "Printing". Once the print is complete the text goes back to
  // "Operational", and the printing flag must change along with it.
  const Case cases[] = {{"heating", 5, true, "Printing"},
                        {"printing", 45, true, "Printing"},
                        {"complete", 80, false, "Operational"},
                        {"standby", 90, false, "Operational"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const PrintSnapshot snapshot = at(printer, c.Seconds);
    // "sd" is excluded here, and the shape check still passes because the captured answer has no
    // such member either.
    const WebAnswer answer = octoPrintPrinter(printer, snapshot, "sd", printer.APIKey);
    EXPECT_EQ(answer.Status, 200);
    EXPECT_EQ(answer.ContentType, "application/json");
    // The body ends with a newline, which parsing as JSON would not reveal.
    EXPECT_EQ(answer.Body.back(), '\n');
    const Json got = bodyOf(answer);
    expectShape(captured, got);
    EXPECT_FALSE(got.contains("sd"));
    EXPECT_EQ(got["state"]["text"], c.Text);
    EXPECT_EQ(got["state"]["flags"]["printing"], c.Printing);
    // This flag stays true in every phase, whether a print is running or not.
    EXPECT_EQ(got["state"]["flags"]["operational"], true);
    EXPECT_EQ(got["temperature"]["tool0"]["actual"], snapshot.NozzleTemp);
    EXPECT_EQ(got["temperature"]["tool0"]["target"], snapshot.NozzleTarget);
    EXPECT_EQ(got["temperature"]["bed"]["actual"], snapshot.BedTemp);
    EXPECT_EQ(got["temperature"]["bed"]["target"], snapshot.BedTarget);
  }
}

TEST(OctoPrintPrinter, LeavesOutWhatExcludeNames) {
  const DevPrinter printer = octoPrint();
  const PrintSnapshot snapshot = at(printer, 45);
  struct Case {
    const char* Name;
    const char* Exclude;
    bool State, Temperature, Sd;
  };
  // The names are separated by commas and a blank after the comma is ignored, so "temperature, sd"
  // removes both parts. A name that matches no part is passed over and removes nothing.
  const Case cases[] = {{"nothing", "", true, true, true},
                        {"sd", "sd", true, true, false},
                        {"two with a blank", "temperature, sd", true, false, false},
                        {"unknown part", "fans", true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The right key is sent each time, so what is missing can only be due to the exclusion.
    const Json got = bodyOf(octoPrintPrinter(printer, snapshot, c.Exclude, printer.APIKey));
    EXPECT_EQ(got.contains("state"), c.State);
    EXPECT_EQ(got.contains("temperature"), c.Temperature);
    EXPECT_EQ(got.contains("sd"), c.Sd);
  }
}

TEST(OctoPrintJob, ShowsTheFileAndCompletionWhilePrintingAndNoFileInStandby) {
  const DevPrinter printer = octoPrint();
  const PrintSnapshot printing = at(printer, 45);
  const Json got = bodyOf(octoPrintJob(printer, printing, printer.APIKey));
  expectShape(fixtureBody("op-job-printing.json"), got);
  EXPECT_EQ(got["job"]["file"]["display"], "cube.gcode");
  // At 45 s the progress is 0.5, and OctoPrint gives completion in percent, so this is 50. Both
  // sides do the same multiplication, which makes an exact comparison possible.
  EXPECT_EQ(got["progress"]["completion"], printing.Progress * 100);
  EXPECT_EQ(got["state"], "Printing");

  // A finished job keeps its completion of 100 although the state is no longer "Printing".
  const Json complete = bodyOf(octoPrintJob(printer, at(printer, 80), printer.APIKey));
  EXPECT_EQ(complete["progress"]["completion"], 100.0);
  EXPECT_EQ(complete["state"], "Operational");

  const Json standby = bodyOf(octoPrintJob(printer, at(printer, 90), printer.APIKey));
  // For a null in the capture, expectShape asks only that the member is there, so the null values
  // need the two checks that follow.
  expectShape(fixtureBody("op-job-disconnected.json"), standby);
  EXPECT_TRUE(standby["job"]["file"]["name"].is_null());
  EXPECT_TRUE(standby["progress"]["completion"].is_null());
  EXPECT_EQ(standby["state"], "Operational");
}

TEST(OctoPrintKey, BothEndpointsRefuseAMissingOrWrongKeyWith403) {
  const DevPrinter printer = octoPrint();
  const PrintSnapshot snapshot = at(printer, 45);
  struct Case {
    const char* Name;
    std::optional<std::string> Key;
    int Status;
  };
  // The key is compared with regard to letter case: the same characters in small letters are
  // refused like any wrong key.
  const Case cases[] = {{"no key", std::nullopt, 403},
                        {"empty key", "", 403},
                        {"wrong key", "WRONGKEY0000000000000000000000000", 403},
                        {"key in other letter case", "b1d6e5f0a2c34d5e8f90a1b2c3d4e5f6", 403},
                        {"right key", printer.APIKey, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Both endpoints get the same snapshot and key, so a difference between their statuses could
    // only come from the endpoints themselves.
    const WebAnswer printerAnswer = octoPrintPrinter(printer, snapshot, "sd", c.Key);
    const WebAnswer jobAnswer = octoPrintJob(printer, snapshot, c.Key);
    EXPECT_EQ(printerAnswer.Status, c.Status);
    EXPECT_EQ(jobAnswer.Status, c.Status);
    if (c.Status == 403) {
      EXPECT_TRUE(bodyOf(printerAnswer)["error"].is_string());
      // The refusal must not depend on which endpoint was asked, so the bodies are compared as raw
      // text.
      EXPECT_EQ(printerAnswer.Body, jobAnswer.Body);
    }
  }
  // A wrong key gets OctoPrint's own answer, byte for byte.
  EXPECT_EQ(octoPrintPrinter(printer, snapshot, "sd", "WRONG").Body,
            fixtureBodyText("op-printer-wrongkey-disconnected.json"));
}
