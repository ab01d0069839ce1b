// Reading printer records and writing live statuses, byte for byte.
#include "printers/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>

namespace {

// Decodes `text` (one JSON value) as a printer record; Ok is false when the decoding failed.
struct Decoded {
  // Starts as false, so a Decoded counts as failed until decodeText has seen a decoding without an
  // error.
  bool Ok = false;
  std::string Error{};
  // Filled even when Ok is false: the fields that were well typed keep their values, and the
  // wrong-type cases below read them.
  printer Record{};
};

Decoded decodeText(const std::string& text) {
  Decoded got;
  // The field list is built from got.Record and is the decoder's only way to reach it, so got must
  // exist first and outlive the decodeJson call. The list is not used after that.
  const std::array<JsonField, 8> fields = printerFields(got.Record);
  const JsonDecoding decoded = decodeJson(text, "printer", fields);
  got.Ok = !decoded.Error;
  // The error is dereferenced only when there is one; on success Error stays empty.
  if (decoded.Error) got.Error = errorText(*decoded.Error);
  return got;
}

}  // namespace

TEST(DecodePrinter, ReadsEveryField) {
  // "model" is not among the eight fields and holds a nested object with an array, so the decoder
  // has to skip a whole value of any depth and still read the rest.
  const Decoded got = decodeText(R"({
    "id": "p-17", "name": "Bench 2", "kind": "klipper", "host": "192.168.1.40", "port": 7125,
    "apiKey": " k e y ", "accessCode": "1234", "serial": "SN-9", "model": {"x": [1, 2]}
  })");
  ASSERT_TRUE(got.Ok) << got.Error;
  EXPECT_EQ(got.Record.ID, "p-17");
  EXPECT_EQ(got.Record.Name, "Bench 2");
  EXPECT_EQ(got.Record.Kind, "klipper");
  EXPECT_EQ(got.Record.Host, "192.168.1.40");
  EXPECT_EQ(got.Record.Port, 7125);
  EXPECT_EQ(got.Record.APIKey, " k e y ");  // kept as stored; the OctoPrint probe trims to test
  EXPECT_EQ(got.Record.AccessCode, "1234");
  EXPECT_EQ(got.Record.Serial, "SN-9");
}

TEST(DecodePrinter, KeysMatchWithoutLetterCaseAndUnknownKeysAreIgnored) {
  // The nested "host":5 is a trap: if keys inside an unknown value were matched against the
  // record, the number would fail the decoding or disturb Host.
  const Decoded got = decodeText(
      R"({"HOST":"printer.local","APIKEY":"k","Port":5000,"ID":"a","extra":[{"host":5}],"n":{}})");
  ASSERT_TRUE(got.Ok) << got.Error;
  EXPECT_EQ(got.Record.Host, "printer.local");
  EXPECT_EQ(got.Record.APIKey, "k");
  EXPECT_EQ(got.Record.Port, 5000);
  EXPECT_EQ(got.Record.ID, "a");
}

TEST(DecodePrinter, AbsentOrNullLeavesFieldsEmpty) {
  // A bare null is accepted as an empty record, just like {}. The parentheses mark the two joined
  // literals as one array element.
  const char* texts[] = {"{}", "null",
                         (R"({"id":null,"name":null,"kind":null,"host":null,"port":null,)"
                          R"("apiKey":null,"accessCode":null,"serial":null})")};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const Decoded got = decodeText(text);
    ASSERT_TRUE(got.Ok) << got.Error;
    EXPECT_EQ(got.Record.ID, "");
    EXPECT_EQ(got.Record.Host, "");
    EXPECT_EQ(got.Record.Kind, "");
    EXPECT_EQ(got.Record.Port, 0);
    EXPECT_EQ(got.Record.APIKey, "");
  }
}

// A wrong type does not end the decoding. For {"host":5,"port":80} the error is recorded and Host
// stays empty, yet Port, which comes later, is still 80.
TEST(DecodePrinter, WrongTypesAreRecordedAndWellTypedFieldsKept) {
  struct Case {
    const char* Name;
    const char* Text;
    bool Ok;
    const char* Host;
    std::int64_t Port;
  };
  // Port takes only numbers written as integers: 7125.0 and 7.125e3 fail although their values are
  // whole. The range is that of a signed 64-bit integer, so 9223372036854775807 passes and one
  // more fails and leaves 0. A negative port is not rejected at this stage.
  const Case cases[] = {
      {"negative port reads as is", R"({"host":"h","port":-1})", true, "h", -1},
      {"largest port", R"({"host":"h","port":9223372036854775807})", true, "h",
       std::numeric_limits<std::int64_t>::max()},
      {"port as a string", R"({"host":"h","port":"7125"})", false, "h", 0},
      {"port with a fraction", R"({"host":"h","port":7125.5})", false, "h", 0},
      {"port with zero fraction", R"({"host":"h","port":7125.0})", false, "h", 0},
      {"port with an exponent", R"({"host":"h","port":7.125e3})", false, "h", 0},
      {"port beyond 64 bits", R"({"host":"h","port":9223372036854775808})", false, "h", 0},
      {"port as a boolean", R"({"host":"h","port":true})", false, "h", 0},
      {"host as a number", R"({"host":5,"port":80})", false, "", 80},
      {"name as an object", R"({"host":"h","name":{},"port":80})", false, "h", 80},
      {"serial as an array", R"({"host":"h","serial":[],"port":80})", false, "h", 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const Decoded got = decodeText(c.Text);
    EXPECT_EQ(got.Ok, c.Ok) << got.Error;
    EXPECT_EQ(got.Record.Host, c.Host);
    EXPECT_EQ(got.Record.Port, c.Port);
  }
}

TEST(DecodePrinter, ARecordThatIsNotAnObjectIsATypeError) {
  const char* texts[] = {"[]", "\"printer\"", "7", "true"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    printer record;
    // Calls the decoder directly because Decoded does not carry WellFormed, which this test needs.
    const std::array<JsonField, 8> fields = printerFields(record);
    const JsonDecoding decoded = decodeJson(text, "printer", fields);
    // The two results are separate: each text is valid JSON, so WellFormed holds, while the wrong
    // top-level type sets Error.
    EXPECT_TRUE(decoded.WellFormed);
    ASSERT_TRUE(decoded.Error);
  }
}

TEST(DecodePrinter, DecodesEscapesAndReplacesInvalidBytes) {
  const Decoded got =
      decodeText("{\"name\":\"Bench \\u00e9\\n\\\"2\\\"\",\"host\":\"a\xFF.local\"}");
  ASSERT_TRUE(got.Ok) << got.Error;
  EXPECT_EQ(got.Record.Name, "Bench \u00e9\n\"2\"");
  EXPECT_EQ(got.Record.Host, "a\uFFFD.local");
}

TEST(AppendLiveStatus, WritesAllElevenKeysInOrder) {
  struct Case {
    const char* Name;
    liveStatus Status;
    std::string Want;
  };
  const Case cases[] = {
      {"printing klipper printer",
       {.ID = "p-17",
        .Online = true,
        .State = "printing",
        .FileName = "benchy.gcode",
        .Progress = 42,
        .NozzleTemp = 210.5,
        .NozzleTarget = 210.0,
        .BedTemp = 60.0,
        .BedTarget = 60.0,
        .Source = "klipper"},
       R"({"id":"p-17","online":true,"state":"printing","fileName":"benchy.gcode","progress":42,)"
       R"("nozzleTemp":210.5,"nozzleTarget":210,"bedTemp":60,"bedTarget":60,"message":null,)"
       R"("source":"klipper"})"},
      {"nothing optional",
       {.ID = "", .State = "offline", .Source = "octoprint"},
       R"({"id":"","online":false,"state":"offline","fileName":null,"progress":null,)"
       R"("nozzleTemp":null,"nozzleTarget":null,"bedTemp":null,"bedTarget":null,"message":null,)"
       R"("source":"octoprint"})"},
      {"zeros are readings, not nulls",
       {.ID = "z",
        .State = "standby",
        .Progress = 0,
        .NozzleTemp = 0.0,
        .NozzleTarget = 0.0,
        .BedTemp = 21.5,
        .BedTarget = 200.0,
        .Source = "klipper"},
       R"({"id":"z","online":false,"state":"standby","fileName":null,"progress":0,)"
       R"("nozzleTemp":0,"nozzleTarget":0,"bedTemp":21.5,"bedTarget":200,"message":null,)"
       R"("source":"klipper"})"},
      {"escapes in texts and extreme numbers",
       {.ID = "<id>",
        .Online = true,
        .State = "paused",
        .FileName = "a&b \"c\".gcode",
        .Progress = std::numeric_limits<std::int64_t>::min(),
        .NozzleTemp = 1e-7,
        .NozzleTarget = 1e21,
        .BedTemp = -0.5,
        .BedTarget = 0.000001,
        .Message = "line\u2028two \xFF",
        .Source = "klipper"},
       R"({"id":"\u003cid\u003e","online":true,"state":"paused","fileName":"a\u0026b \"c\".gcode",)"
       R"("progress":-9223372036854775808,"nozzleTemp":1e-7,"nozzleTarget":1e+21,"bedTemp":-0.5,)"
       R"("bedTarget":0.000001,"message":"line\u2028two \ufffd","source":"klipper"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string out = "x";  // appends: what is there stays
    appendLiveStatus(out, c.Status);
    EXPECT_EQ(out, "x" + c.Want);
    // Checks the expected text itself: with no fields to fill, every key is unknown and skipped,
    // so an error here means that Want is not valid JSON.
    EXPECT_FALSE(decodeJson(c.Want, "live status", {}).Error);
  }
}

TEST(TruncateToInt64, TruncatesTowardZeroAndSaturates) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    double In;
    std::int64_t Want;
  };
  // Converting an out-of-range double to an integer is undefined in C++, so the limits must be
  // caught first. The edge is uneven: kMax is 2^63 - 1, which no double holds, and converting it
  // to double gives 2^63. Doubles just below 2^63 are 1024 apart, so 2^63 - 1024 is the last that
  // converts, while -2^63 is itself a valid result. NaN compares false with everything and needs
  // its own answer, 0.
  const Case cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {42.99, 42},
      {-1.5, -1},
      {-0.4, 0},
      {9223372036854774784.0, 9223372036854774784},  // largest double below 2^63
      {9223372036854775808.0, kMax},                 // 2^63
      {1e300, kMax},
      {std::numeric_limits<double>::infinity(), kMax},
      {-9223372036854775808.0, kMin},  // -2^63 fits exactly
      {-9223372036854777856.0, kMin},  // the next double below
      {-1e300, kMin},
      {-std::numeric_limits<double>::infinity(), kMin},
      {std::nan(""), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.In);
    EXPECT_EQ(truncateToInt64(c.In), c.Want);
  }
}

TEST(PrinterKindOf, OnlyBambuAndOctoPrintAreNotMoonraker) {
  struct Case {
    const char* Kind;
    PrinterKind Want;
  };
  const Case cases[] = {
      {"bambu", PrinterKind::Bambu},
      {" BAMBU\t", PrinterKind::Bambu},
      {"octoprint", PrinterKind::OctoPrint},
      {"\u00a0OctoPrint\u2003", PrinterKind::OctoPrint},  // Unicode spaces are trimmed
      {"OCTOPR\u0130NT", PrinterKind::OctoPrint},         // simple lower case: U+0130 is "i"
      {"klipper", PrinterKind::Moonraker},
      {"moonraker", PrinterKind::Moonraker},
      {"", PrinterKind::Moonraker},
      {"octo print", PrinterKind::Moonraker},
      {"bambu lab", PrinterKind::Moonraker},
      {"\uff42\uff41\uff4d\uff42\uff55", PrinterKind::Moonraker},  // full-width letters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Kind);
    EXPECT_EQ(printerKindOf(c.Kind), c.Want);
  }
}

// find writes kindWord on the website's form and check names the website's words: each must read
// back as the kind it stands for.
TEST(PrinterKindOf, ReadsTheWebsitesWordsAsTheirKinds) {
  for (const KindWord& offered : kWebsiteKinds) {
    SCOPED_TRACE(offered.Word);
    EXPECT_EQ(printerKindOf(offered.Word), offered.Kind);
  }
  for (const PrinterKind kind :
       {PrinterKind::Moonraker, PrinterKind::OctoPrint, PrinterKind::Bambu}) {
    SCOPED_TRACE(kindWord(kind));
    EXPECT_EQ(printerKindOf(kindWord(kind)), kind);
    EXPECT_TRUE(
        std::any_of(std::begin(kWebsiteKinds), std::end(kWebsiteKinds),
                    [&](const KindWord& offered) { return offered.Word == kindWord(kind); }));
  }
}
