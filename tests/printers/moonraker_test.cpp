// Moonraker's object-query answer as a live status: the state table, progress, messages,
// temperatures, unreadable answers, and what real Moonraker servers send.
#include "printers/moonraker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "fakes/captured_answer.h"

namespace {

// The record handed to parseMoonraker with each body; only its ID is expected to show up in the
// status, next to the source "klipper". The parser works on one body at a time and returns either
// a liveStatus or a single fixed error. Within a body, webhooks.state reaches furthest: it can
// override the print state, it decides whether state_message counts as a message, and it decides
// whether the temperatures are believed. A change to how that word is read therefore touches
// several of the tables below.
const printer kRecord{.ID = "p-17", .Name = "Bench 2", .Kind = "klipper"};

// An answer with the given webhooks and print_stats members (JSON texts of their objects'
// insides) and nothing else.
std::string answerWith(const std::string& webhooks, const std::string& printStats) {
  // An empty argument gives an empty object, not an absent one. With "" and "state":"paused" the
  // text is
  // {"result":{"eventtime":1.5,"status":{"webhooks":{},"print_stats":{"state":"paused"}}}}; the
  // four closing braces end print_stats, status, result and the whole answer.
  return R"({"result":{"eventtime":1.5,"status":{"webhooks":{)" + webhooks +
         R"(},"print_stats":{)" + printStats + "}}}}";
}

}  // namespace

// The order of precedence is what counts here. A connection state of shutdown or error comes
// first, then the print state, then the connection state, and "unknown" when both are empty or
// null.
TEST(ParseMoonraker, StateAndOnlineByCase) {
  struct Case {
    const char* Name;
    std::string Body;
    const char* State;
    bool Online;
  };
  // The print states printing and paused mean online by themselves; any other print state is
  // online only if the connection says ready. So "complete" with ready is online, and "standby"
  // with startup is not. With no print state, ready is reported as standby, while other connection
  // words are passed on as they are. Words are compared exactly: "Printing" does not count as
  // printing and " Ready" does not count as ready, so both leave the online flag to the other
  // rules.
  const Case cases[] = {
      {"printing whatever the connection",
       answerWith(R"("state":"startup")", R"("state":"printing")"), "printing", true},
      {"paused whatever the connection", answerWith("", R"("state":"paused")"), "paused", true},
      {"other print state, ready", answerWith(R"("state":"ready")", R"("state":"complete")"),
       "complete", true},
      {"other print state, not ready", answerWith(R"("state":"startup")", R"("state":"standby")"),
       "standby", false},
      {"no print state, ready", answerWith(R"("state":"ready")", ""), "standby", true},
      {"no print state, not ready", answerWith(R"("state":"startup")", ""), "startup", false},
      {"no print state, connection says printing",
       answerWith(R"("state":"printing")", R"("state":"")"), "printing", true},
      {"no print state, connection says paused", answerWith(R"("state":"paused")", ""), "paused",
       true},
      {"nothing known", answerWith("", ""), "unknown", false},
      {"null states", answerWith(R"("state":null)", R"("state":null)"), "unknown", false},
      {"capital Printing, not ready", answerWith(R"("state":"startup")", R"("state":"Printing")"),
       "Printing", false},
      {"capital Printing, ready", answerWith(R"("state":"ready")", R"("state":"Printing")"),
       "Printing", true},
      {"words pass through untrimmed", answerWith(R"("state":" Ready")", R"("state":" busy ")"),
       " busy ", false},
      // Klipper keeps print_stats as it was when it shuts down mid-print: the connection wins.
      {"shutdown while paused", answerWith(R"("state":"shutdown")", R"("state":"paused")"),
       "shutdown", false},
      {"shutdown while printing", answerWith(R"("state":"shutdown")", R"("state":"printing")"),
       "shutdown", false},
      {"error while printing", answerWith(R"("state":"error")", R"("state":"printing")"), "error",
       false},
      {"error with no print state", answerWith(R"("state":"error")", ""), "error", false},
      {"Shutdown in capitals is another word",
       answerWith(R"("state":"Shutdown")", R"("state":"paused")"), "paused", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Result<liveStatus> got = parseMoonraker(c.Body, kRecord);
    ASSERT_TRUE(got.ok()) << errorText(got.error());
    EXPECT_EQ(got.value().State, c.State);
    EXPECT_EQ(got.value().Online, c.Online);
    // The identity has to be right in every row, also in those where nothing about the printer is
    // known.
    EXPECT_EQ(got.value().ID, "p-17");
    EXPECT_EQ(got.value().Source, "klipper");
  }
}

// The fraction is multiplied by 100 and cut toward zero, not rounded. OctoPrint's completion is
// handled differently: it is a percentage already and gets rounded.
TEST(ParseMoonraker, ProgressIsTheTruncatedPercentage) {
  // Converting a double that does not fit into a 64-bit integer is undefined in C++, so the parser
  // has to stop at these two limits before it converts.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* Name;
    const char* Status;  // the members of result.status
    // Empty when neither object has a number, which is different from a progress of 0.
    std::optional<std::int64_t> Want;
  };
  // Binary doubles explain the odd rows: 0.29 times 100 is 28.999999999999996 and gives 28, 0.57
  // gives 56 in the same way, and -0.015 becomes -1.5 and then -1. The display's progress is used
  // only when the file's is null or absent; a file progress of 0 is a real value and wins over the
  // display's 0.5. In the row just past the largest, the product rounds to 2^63, one more than the
  // largest 64-bit integer.
  const Case cases[] = {
      {"half", R"("virtual_sdcard":{"progress":0.5})", 50},
      {"almost done", R"("virtual_sdcard":{"progress":0.999})", 99},
      {"done", R"("virtual_sdcard":{"progress":1.0})", 100},
      {"not clamped", R"("virtual_sdcard":{"progress":1.5})", 150},
      {"0.29 is 28.999... in doubles", R"("virtual_sdcard":{"progress":0.29})", 28},
      {"0.57", R"("virtual_sdcard":{"progress":0.57})", 56},
      {"0.07", R"("virtual_sdcard":{"progress":0.07})", 7},
      {"small negative truncates to 0", R"("virtual_sdcard":{"progress":-0.004})", 0},
      {"negative truncates toward 0", R"("virtual_sdcard":{"progress":-0.015})", -1},
      {"integer fraction", R"("virtual_sdcard":{"progress":1})", 100},
      {"display when the file has none",
       R"("virtual_sdcard":{"progress":null},"display_status":{"progress":0.25})", 25},
      {"display when there is no file object", R"("display_status":{"progress":0.25})", 25},
      {"file progress 0 wins",
       R"("virtual_sdcard":{"progress":0},"display_status":{"progress":0.5})", 0},
      {"neither", R"("virtual_sdcard":{},"display_status":{"progress":null})", std::nullopt},
      {"beyond 64 bits saturates", R"("virtual_sdcard":{"progress":1e300})", kMax},
      {"just past the largest", R"("virtual_sdcard":{"progress":92233720368547758.08})", kMax},
      {"below 64 bits saturates", R"("display_status":{"progress":-1e300})", kMin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Result<liveStatus> got =
        parseMoonraker(std::string(R"({"result":{"status":{)") + c.Status + "}}}", kRecord);
    ASSERT_TRUE(got.ok()) << errorText(got.error());
    EXPECT_EQ(got.value().Progress, c.Want);
  }
}

// Three texts are tried in turn: the print job's message, the connection's message, and the
// connection's state_message unless the state is ready. An empty text counts as absent and lets
// the next one through.
TEST(ParseMoonraker, MessageFromThePrintJobThenTheConnection) {
  struct Case {
    const char* Name;
    std::string Body;
    std::optional<std::string> Want;
  };
  // In the shutdown row the print message is "", there is no connection message, and the state is
  // not ready, so the heater text is taken. Texts are kept as sent, line breaks included. A
  // state_message of the wrong type is merely left out, whereas a message of the wrong type makes
  // the whole answer unreadable, as the table of failing answers shows.
  const Case cases[] = {
      {"print message only", answerWith(R"("state":"ready")", R"("message":"Filament runout")"),
       "Filament runout"},
      {"connection message only", answerWith(R"("state":"ready","message":"MCU lag")", ""),
       "MCU lag"},
      {"print message wins",
       answerWith(R"("state":"ready","message":"MCU lag")", R"("message":"Filament runout")"),
       "Filament runout"},
      {"both empty", answerWith(R"("state":"ready","message":"")", R"("message":"")"),
       std::nullopt},
      {"ready printer's state message is no message",
       answerWith(R"("state":"ready","state_message":"Printer is ready")", R"("state":"standby")"),
       std::nullopt},
      {"state message of a printer not ready",
       answerWith(
           R"("state":"shutdown","state_message":"Heater extruder not heating at expected rate")",
           R"("state":"paused","message":"")"),
       "Heater extruder not heating at expected rate"},
      {"state message kept as sent",
       answerWith(R"("state":"startup","state_message":"\nPrinter is not ready\n")", ""),
       "\nPrinter is not ready\n"},
      {"state message when the connection state is unknown",
       answerWith(R"("state_message":"Klippy not connected")", ""), "Klippy not connected"},
      {"connection message wins over state message",
       answerWith(R"("state":"error","message":"m","state_message":"sm")", ""), "m"},
      {"print message wins over state message",
       answerWith(R"("state":"error","state_message":"sm")", R"("message":"pm")"), "pm"},
      {"empty state message", answerWith(R"("state":"error","state_message":"")", ""),
       std::nullopt},
      {"state message of the wrong type is left out",
       answerWith(R"("state":"error","state_message":7)", ""), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Result<liveStatus> got = parseMoonraker(c.Body, kRecord);
    ASSERT_TRUE(got.ok()) << errorText(got.error());
    EXPECT_EQ(got.value().Message, c.Want);
  }
}

TEST(ParseMoonraker, FileNameAndTemperaturesPassThrough) {
  // Keys are matched without regard to letter case, so RESULT, Status and FileName are all found.
  // Members the status does not use may have any shape: the text in fan.speed and the text in
  // eventtime do no harm here.
  Result<liveStatus> got = parseMoonraker(R"({"RESULT":{"Status":{
      "print_stats":{"FileName":"a&b.gcode","state":"printing","extra":[1]},
      "extruder":{"temperature":0,"target":210.5,"power":0.4},
      "heater_bed":{"temperature":-3.25,"target":null},
      "fan":{"speed":"fast"}},"eventtime":"x"},"extra":{}})",
                                          kRecord);
  ASSERT_TRUE(got.ok()) << errorText(got.error());
  const liveStatus& status = got.value();
  EXPECT_EQ(status.FileName, "a&b.gcode");
  EXPECT_EQ(status.NozzleTemp, 0.0);  // a reading of 0 is present
  EXPECT_EQ(status.NozzleTarget, 210.5);
  EXPECT_EQ(status.BedTemp, -3.25);
  // A null target is an absent one and must not turn into 0, which would read as a heater switched
  // off.
  EXPECT_FALSE(status.BedTarget.has_value());
  EXPECT_FALSE(status.Progress.has_value());

  // An empty file name means that no file is loaded and is reported as absent, not as an empty
  // text.
  Result<liveStatus> noFile = parseMoonraker(answerWith("", R"("filename":"")"), kRecord);
  ASSERT_TRUE(noFile.ok());
  EXPECT_FALSE(noFile.value().FileName.has_value());
}

TEST(ParseMoonraker, EmptyAnswersStillYieldAStatus) {
  // A JSON null at any of these levels is read like an empty object. That is not the same as an
  // empty body, which is no JSON at all and fails.
  const char* bodies[] = {"{}",
                          "null",
                          " null\n",
                          R"({"result":null})",
                          R"({"result":{"status":{}}})",
                          R"({"result":{"status":null}})"};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    Result<liveStatus> got = parseMoonraker(body, kRecord);
    ASSERT_TRUE(got.ok()) << errorText(got.error());
    std::string out;
    appendLiveStatus(out, got.value());
    // Comparing the whole text also fixes the order of the members and shows that absent values
    // are written as null instead of being dropped.
    EXPECT_EQ(out,
              R"({"id":"p-17","online":false,"state":"unknown","fileName":null,"progress":null,)"
              R"("nozzleTemp":null,"nozzleTarget":null,"bedTemp":null,"bedTarget":null,)"
              R"("message":null,"source":"klipper"})");
  }
}

// One wrong type in a member that is read rejects the complete answer; no partly filled status
// comes back.
TEST(ParseMoonraker, UnreadableAnswersFail) {
  const std::string printing = loadCapturedAnswer("mr-query-printing.json").Body;
  // With an empty capture the "cut off" row would be a second "empty" row and would still pass
  // without testing truncation.
  ASSERT_FALSE(printing.empty());
  struct Case {
    const char* Name;
    std::string Body;
  };
  // Several bodies are valid JSON of the wrong shape, such as [] or a state of 1. They get the
  // same error text as the HTML page, so the words "was not JSON" cover both cases.
  const Case cases[] = {
      {"empty", ""},
      {"html", "<html><body><h1>502 Bad Gateway</h1></body></html>"},
      {"array", "[]"},
      {"string", "\"ok\""},
      {"number", "200"},
      {"cut off", printing.substr(0, printing.size() / 2)},
      {"two values", "{} {}"},
      {"result an array", R"({"result":[]})"},
      {"status a string", R"({"result":{"status":"ready"}})"},
      {"extruder a number", R"({"result":{"status":{"extruder":210}}})"},
      {"state a number", answerWith(R"("state":1)", "")},
      {"filename an object", answerWith("", R"("filename":{})")},
      {"message a boolean", answerWith(R"("message":false)", "")},
      {"progress a string", R"({"result":{"status":{"virtual_sdcard":{"progress":"50%"}}}})"},
      {"target a boolean", R"({"result":{"status":{"heater_bed":{"target":true}}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Result<liveStatus> got = parseMoonraker(c.Body, kRecord);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(errorText(got.error()), "Moonraker response was not JSON");
  }
}

// The connection state alone decides, not the readings. The nozzle's 0.0 is kept when the state is
// ready, and the bed's believable 21.5 is dropped when it is startup.
TEST(ParseMoonraker, TemperaturesAreAbsentWhileKlipperHasReadNone) {
  struct Case {
    const char* Name;
    const char* Connection;  // webhooks.state
    bool Kept;
  };
  // Only the exact words startup and error remove the temperatures. After a shutdown the last
  // readings stay, although the printer is reported as offline then.
  const Case cases[] = {{"ready", "ready", true},
                        {"starting up: placeholders", "startup", false},
                        {"stopped by an error: placeholders", "error", false},
                        {"shut down: the last readings", "shutdown", true},
                        {"no connection state", "", true},
                        {"Startup in capitals is another word", "Startup", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The same four temperatures go into every body, so a difference between rows can come only
    // from the connection state.
    const std::string body = R"({"result":{"status":{"webhooks":{"state":")" +
                             std::string(c.Connection) + R"("},)" +
                             R"("extruder":{"temperature":0.0,"target":0.0},)"
                             R"("heater_bed":{"temperature":21.5,"target":60}}}})";
    Result<liveStatus> got = parseMoonraker(body, kRecord);
    ASSERT_TRUE(got.ok()) << errorText(got.error());
    const liveStatus& status = got.value();
    // Naming the optional type gives both branches of the conditional a common type; a bare 0.0
    // next to nullopt would not compile.
    EXPECT_EQ(status.NozzleTemp, c.Kept ? std::optional<double>(0.0) : std::nullopt);
    EXPECT_EQ(status.NozzleTarget, c.Kept ? std::optional<double>(0.0) : std::nullopt);
    EXPECT_EQ(status.BedTemp, c.Kept ? std::optional<double>(21.5) : std::nullopt);
    EXPECT_EQ(status.BedTarget, c.Kept ? std::optional<double>(60.0) : std::nullopt);
  }
}

// What real Moonraker servers answered, as the bridge reports it.
TEST(ParseMoonraker, CapturedAnswers) {
  struct Case {
    const char* Capture;
    // A member a row does not name is expected to be absent, or false for Online. The startup and
    // error rows name no temperatures for this reason.
    liveStatus Want;  // ID and Source are the record's and "klipper"
  };
  // The rows combine rules that the tables above test one at a time. In the shutdown row the
  // connection overrides the paused print, the temperatures survive, and state_message supplies
  // the message.
  const Case cases[] = {
      // The file's 0.3255..., not the display's 0.2; a ready printer's "Printer is ready" is no
      // message.
      {"mr-query-printing.json",
       {.Online = true, .State = "printing", .FileName = "bridgetest.gcode", .Progress = 32,
        .NozzleTemp = 150.06, .NozzleTarget = 150.0, .BedTemp = 50.21, .BedTarget = 50.0}},
      // print_stats says standby while the connection starts; the heaters' 0.0 are Moonraker's
      // placeholders.
      {"mr-query-klippy-startup.json",
       {.State = "standby", .Progress = 0,
        .Message = "\nPrinter is not ready\nThe klippy host software is attempting to connect.  "
                   "Please\nretry in a few moments.\n"}},
      {"mr-query-klippy-error-config.json",
       {.State = "error", .Progress = 0,
        .Message = "Option 'bogus_option' is not valid in section 'printer'\n\nOnce the "
                   "underlying issue is corrected, use the \"RESTART\"\ncommand to reload the "
                   "config and restart the host software.\nPrinter is halted\n"}},
      // Shut down mid-print: print_stats still says paused, the heaters their last readings.
      {"mr-query-shutdown-heater-verify.json",
       {.State = "shutdown", .FileName = "bridgetest.gcode", .Progress = 6, .NozzleTemp = 21.91,
        .NozzleTarget = 150.0, .BedTemp = 21.91, .BedTarget = 50.0,
        .Message = "Heater extruder not heating at expected rate\nSee the 'verify_heater' "
                   "section in docs/Config_Reference.md\nfor the parameters that control this "
                   "check.\n\nOnce the underlying issue is corrected, use the\n"
                   "\"FIRMWARE_RESTART\" command to reset the firmware, reload the\nconfig, and "
                   "restart the host software.\nPrinter is shutdown\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Capture);
    const CapturedAnswer answer = loadCapturedAnswer(c.Capture);
    ASSERT_TRUE(answer.Loaded) << answer.Problem;
    // The parser receives the body without the HTTP status, so the test itself makes sure that the
    // capture is a successful answer.
    ASSERT_EQ(answer.Status, 200);
    Result<liveStatus> got = parseMoonraker(answer.Body, kRecord);
    ASSERT_TRUE(got.ok()) << errorText(got.error());
    // The row is const, so the two members common to all rows are filled in on a copy.
    liveStatus want = c.Want;
    want.ID = "p-17";
    want.Source = "klipper";
    std::string gotText, wantText;
    // Both sides go through the same writer, so one comparison covers every member that is
    // written, and a failure prints the two texts in full.
    appendLiveStatus(gotText, got.value());
    appendLiveStatus(wantText, want);
    EXPECT_EQ(gotText, wantText);
  }
}
