// The devsite's options and printers file.
#include "devsite/options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

}  // namespace

TEST(ParseDevsiteOptions, DefaultsAndEachOption) {
  Result<DevsiteOptions> defaults = parseDevsiteOptions({});
  ASSERT_TRUE(defaults.ok());
  // The defaults matter to the tests further down: an option that is left out must give these
  // values without an error, and Code stays empty until one is given.
  EXPECT_EQ(defaults.value().Port, 8780);
  EXPECT_EQ(defaults.value().Hold, milliseconds(2000));
  EXPECT_TRUE(defaults.value().Code.empty());
  EXPECT_FALSE(defaults.value().Help);

  // The list mixes the accepted spellings on purpose: a value as the next argument, a value after
  // an equals sign, and a name with a single dash, as in -code.
  Result<DevsiteOptions> got = parseDevsiteOptions(
      {"--port", "0", "--hold-ms=50", "-code", "AB-12", "--account", "Bench & Co", "--klipper-port",
       "7125", "--octoprint-port=5001", "--octoprint-key", "K", "--cycle-seconds", "30"});
  // value() is meaningful only for a result that is ok, so this check has to stop the test.
  ASSERT_TRUE(got.ok()) << errorText(got.error());
  const DevsiteOptions& options = got.value();
  EXPECT_EQ(options.Port, 0);
  EXPECT_EQ(options.Hold, milliseconds(50));
  EXPECT_EQ(options.Code, "AB-12");
  EXPECT_EQ(options.AccountName, "Bench & Co");
  EXPECT_EQ(options.KlipperPort, 7125);
  EXPECT_EQ(options.OctoPrintPort, 5001);
  EXPECT_EQ(options.OctoPrintKey, "K");
  EXPECT_EQ(options.Cycle, seconds(30));

  // The options for single printers take effect here: defaultPrinters copies ports, key and cycle
  // into the two printers it builds.
  const std::vector<DevPrinter> printers = defaultPrinters(options);
  ASSERT_EQ(printers.size(), 2u);
  EXPECT_EQ(printers[0].Kind, "klipper");
  EXPECT_EQ(printers[0].Port, 7125);
  EXPECT_EQ(printers[0].Cycle, seconds(30));
  EXPECT_EQ(printers[1].Kind, "octoprint");
  EXPECT_EQ(printers[1].Port, 5001);
  EXPECT_EQ(printers[1].APIKey, "K");
  // The second printer runs 12 seconds ahead within the 30-second cycle, so the two are never at
  // the same point of a print.
  EXPECT_EQ(printers[1].Offset, seconds(12));

  Result<DevsiteOptions> help = parseDevsiteOptions({"--help"});
  ASSERT_TRUE(help.ok());
  EXPECT_TRUE(help.value().Help);
}

// Part is only a piece of the expected message. It holds the option's name or the offending
// argument, so a refusal for some other reason does not pass.
TEST(ParseDevsiteOptions, RefusesBadOptionsNamingThem) {
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    const char* Part;
  };
  // Several cases sit at or near a limit. 65536 is one more than the largest port, 65535, and
  // 30000 ms is above the 25000 ms that the message names. In the negative hold, -1 is taken as
  // the value of --hold-ms and not as another option. An empty code given with --code= is refused,
  // although leaving the option out is fine. The last case shows that a printers file and the
  // options for the default printers exclude each other.
  const Case cases[] = {
      {"unknown option", {"--url", "x"}, "unknown option \"--url\""},
      {"missing value", {"--port"}, "--port needs a value"},
      {"port too big", {"--port", "65536"}, "--port: \"65536\" is not a whole number"},
      {"port with junk", {"--port=80x"}, "--port: \"80x\""},
      {"negative hold", {"--hold-ms", "-1"}, "--hold-ms"},
      {"hold past the bridge's deadline", {"--hold-ms", "30000"}, "from 0 to 25000"},
      {"cycle too short", {"--cycle-seconds", "5"}, "--cycle-seconds"},
      {"code with a blank", {"--code", "AB CD"}, "--code"},
      {"empty code", {"--code="}, "--code"},
      {"blank key", {"--octoprint-key", " "}, "--octoprint-key"},
      {"positional argument", {"serve"}, "unexpected argument \"serve\""},
      {"printers file with a default printer's port",
       {"--printers", "p.json", "--klipper-port", "1"},
       "--printers sets every printer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Result<DevsiteOptions> got = parseDevsiteOptions(c.Args);
    // This stops the test when parsing succeeds, because error() below needs a failed result.
    ASSERT_FALSE(got.ok());
    EXPECT_NE(errorText(got.error()).find(c.Part), std::string::npos) << errorText(got.error());
  }
}

TEST(ParsePrintersFile, ReadsSimulatedAndOutsidePrinters) {
  // The three entries cover different rules. Printer a has no name and a kind with blanks and a
  // capital letter; b leaves out most fields; c has a host, which makes it an outside printer that
  // is not simulated.
  Result<std::vector<DevPrinter>> got = parsePrintersFile(R"({"printers":[
      {"id":"a","kind":" Moonraker ","port":7125,"file":"cube.gcode","cycleSeconds":60,
       "offsetSeconds":10,"nozzleTarget":220.5,"bedTarget":0},
      {"id":"b","name":"Bench B","kind":"octoprint","apiKey":"KEY"},
      {"id":"c","name":"Far away","kind":"bambu","host":"8.8.8.8","port":-1}]})");
  ASSERT_TRUE(got.ok()) << errorText(got.error());
  const std::vector<DevPrinter>& printers = got.value();
  ASSERT_EQ(printers.size(), 3u);
  // Without a name the id is shown in its place.
  EXPECT_EQ(printers[0].Name, "a");
  // The kind " Moonraker " is trimmed, compared without regard to letter case and stored as
  // klipper.
  EXPECT_EQ(printers[0].Kind, "klipper");
  EXPECT_EQ(printers[0].Port, 7125);
  EXPECT_EQ(printers[0].FileName, "cube.gcode");
  EXPECT_EQ(printers[0].Cycle, seconds(60));
  EXPECT_EQ(printers[0].Offset, seconds(10));
  // 220.5 has an exact binary form, so comparing for equality is sound here.
  EXPECT_EQ(printers[0].NozzleTarget, 220.5);
  // A target of 0 is a real setting and must not be replaced by a default.
  EXPECT_EQ(printers[0].BedTarget, 0);
  EXPECT_EQ(printers[1].Name, "Bench B");
  EXPECT_EQ(printers[1].APIKey, "KEY");
  // Printer b gave neither a target nor a cycle, so these two are the defaults: 200 for the nozzle
  // and 120 seconds.
  EXPECT_EQ(printers[1].NozzleTarget, 200);
  EXPECT_EQ(printers[1].Cycle, seconds(120));
  EXPECT_EQ(printers[2].Host, "8.8.8.8");
  EXPECT_EQ(printers[2].Kind, "bambu");
  // The kind bambu and the port -1 are kept as written because c has a host. For a simulated
  // printer the kind bambu is refused, as the next test shows.
  EXPECT_EQ(printers[2].Port, -1);

  // An empty list is a valid file with no printers, unlike a file where the list is missing.
  Result<std::vector<DevPrinter>> none = parsePrintersFile(R"({"printers":[]})");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());
}

TEST(ParsePrintersFile, RefusesWhatItCannotSimulateNamingThePrinter) {
  struct Case {
    const char* Name;
    const char* Text;
    const char* Part;
  };
  // Each text breaks one rule and leaves out what it doesn't need, so the message can come from
  // that rule alone. An entry without an id is named by its position, counted from 1; later errors
  // use the id. An apiKey of one blank counts as missing. In the last case the second entry has a
  // different port, so the repeated id is what gets refused.
  const Case cases[] = {
      {"not JSON", "{", "printers file: invalid JSON"},
      {"no list", R"({"printer":[]})", "expected {\"printers\": [...]}"},
      {"entry not an object", R"({"printers":[1]})", "\"printers\" is a number, not an object"},
      {"list not an array", R"({"printers":{}})", "\"printers\" is an object, not an array"},
      {"no id", R"({"printers":[{"kind":"klipper"}]})", "printer 1: \"id\" is required"},
      {"port as text", R"({"printers":[{"id":"a","port":"7125"}]})",
       "invalid JSON: \"port\" is a string, not an integer within 64 bits"},
      {"unknown kind", R"({"printers":[{"id":"a","kind":"bambu"}]})", "printer \"a\": a simulated"},
      {"port too big", R"({"printers":[{"id":"a","port":70000}]})", "\"port\" must be"},
      {"OctoPrint without key", R"({"printers":[{"id":"a","kind":"octoprint","apiKey":" "}]})",
       "needs an \"apiKey\""},
      {"short cycle", R"({"printers":[{"id":"a","cycleSeconds":5}]})", "\"cycleSeconds\""},
      {"negative offset", R"({"printers":[{"id":"a","offsetSeconds":-1}]})", "\"offsetSeconds\""},
      {"hot bed", R"({"printers":[{"id":"a","bedTarget":500}]})", "\"bedTarget\" must be"},
      {"same id twice", R"({"printers":[{"id":"a"},{"id":"a","port":1}]})", "used twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Result<std::vector<DevPrinter>> got = parsePrintersFile(c.Text);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(errorText(got.error()).find(c.Part), std::string::npos) << errorText(got.error());
  }
}

TEST(DevsitePrinters, ReadsTheFileTheOptionsName) {
  const std::filesystem::path dir = testing::TempDir();
  const std::string path = (dir / "devsite-printers.json").string();
  {
    // The inner block ends the stream's life, which flushes and closes the file before
    // devsitePrinters opens it.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << R"({"printers":[{"id":"only"}]})";
  }
  Result<DevsiteOptions> options = parseDevsiteOptions({"--printers", path});
  ASSERT_TRUE(options.ok());
  Result<std::vector<DevPrinter>> got = devsitePrinters(options.value());
  // The file goes away before the first check that could end the test, so a failure leaves nothing
  // behind. It also makes the path a missing file for the load below.
  std::remove(path.c_str());
  ASSERT_TRUE(got.ok()) << errorText(got.error());
  // The size has to be certain before element 0 is read.
  ASSERT_EQ(got.value().size(), 1u);
  EXPECT_EQ(got.value()[0].ID, "only");

  Result<std::vector<DevPrinter>> missing = loadPrintersFile(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(errorText(missing.error()).find(path), std::string::npos);

  // Without a printers file in the options the two default printers are used.
  Result<std::vector<DevPrinter>> defaults = devsitePrinters(DevsiteOptions{});
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults.value().size(), 2u);
}
