// OctoPrint's two answers as a live status: state flags, temperatures, job progress, messages,
// unreadable answers, and what a real OctoPrint server sends.
#include "printers/octoprint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "fakes/captured_answer.h"

namespace {

// The record handed to parseOctoPrint along with the printer answer, its HTTP status and the job
// answer. The two answers have different weight. The printer answer supplies state, online flag,
// temperatures and message, and an unreadable one fails the call. The job answer adds only file
// name and progress, and whatever is wrong with it merely leaves those out. The rows put their
// expectations into a liveStatus through octo() and compare it with the result through written(),
// or look at single members.
const printer kRecord{.ID = "op-3", .Name = "Corner", .Kind = "octoprint", .APIKey = "k"};
// Expected for a 409 and also for a 500, whatever the body says.
constexpr const char* kNoPrinter = "OctoPrint is running, but no printer is connected to it.";

// Turns a status into its JSON text, so that one string comparison covers all written members,
// including those a row expects to be absent.
std::string written(const liveStatus& status) {
  std::string out;
  appendLiveStatus(out, status);
  return out;
}

// A status of the "octoprint" source for the record above; rows fill in what they expect.
liveStatus octo(liveStatus status) {
  // The parameter is the function's own copy, so a row can pass a temporary that names only the
  // members it cares about.
  status.ID = "op-3";
  status.Source = "octoprint";
  return status;
}

}  // namespace

// State, online flag and message follow separate rules, so a printer can be in the state error and
// still be online.
TEST(ParseOctoPrint, StateOnlineAndMessage) {
  struct Case {
    const char* Name;
    std::string PrinterBody;
    int Status;
    liveStatus Want;
  };
  // The printing flag outranks the error flag, and closedOrError alone is enough for error. Online
  // needs the operational or the printing flag: the text "Printing" without flags gives the state
  // printing, but offline. Where no flag decides, the lower-cased text becomes the state, and an
  // absent text becomes offline. The message is the text in its original letter case, except that
  // the ordinary texts Operational and Printing, and an empty text, give none.
  const Case cases[] = {
      {"no printer connected", R"({"error":"Printer is not operational"})", 409,
       octo({.State = "offline", .Message = kNoPrinter})},
      {"other status is like 409, body unread", "<html>", 500,
       octo({.State = "offline", .Message = kNoPrinter})},
      {"null body", "null", 200, octo({.State = "offline"})},
      {"empty object", "{}", 200, octo({.State = "offline"})},
      {"operational", R"({"state":{"text":"Operational","flags":{"operational":true}}})", 200,
       octo({.Online = true, .State = "standby"})},
      {"offline text", R"({"state":{"text":"Offline","flags":{}}})", 200,
       octo({.State = "offline", .Message = "Offline"})},
      {"closed text", R"({"state":{"text":"Closed"}})", 200,
       octo({.State = "closed", .Message = "Closed"})},
      {"printing and error",
       R"({"state":{"text":"Printing","flags":{"printing":true,"error":true}}})", 200,
       octo({.Online = true, .State = "printing"})},
      {"only pausing", R"({"state":{"text":"Pausing","flags":{"pausing":true}}})", 200,
       octo({.State = "paused", .Message = "Pausing"})},
      {"paused", R"({"state":{"text":"Paused","flags":{"paused":true,"operational":true}}})", 200,
       octo({.Online = true, .State = "paused", .Message = "Paused"})},
      {"printing from the text alone", R"({"state":{"text":"Printing"}})", 200,
       octo({.State = "printing"})},
      {"cancelling", R"({"state":{"text":"Cancelling","flags":{"cancelling":true}}})", 200,
       octo({.State = "cancelling", .Message = "Cancelling"})},
      {"error with description",
       R"({"state":{"text":"Error: Thermal runaway","flags":{"error":true,"closedOrError":true}}})",
       200, octo({.State = "error", .Message = "Error: Thermal runaway"})},
      {"error while operational",
       R"({"state":{"text":"Error: x","flags":{"error":true,"operational":true}}})", 200,
       octo({.Online = true, .State = "error", .Message = "Error: x"})},
      {"closed or error", R"({"state":{"text":"","flags":{"closedOrError":true}}})", 200,
       octo({.State = "error"})},
      {"text lower-cased by Unicode, untrimmed", R"({"state":{"text":" \u00c9TAT Busy "}})", 200,
       octo({.State = " \u00e9tat busy ", .Message = " \u00c9TAT Busy "})},
      {"keys without letter case",
       R"({"STATE":{"Text":"Printing","FLAGS":{"Printing":true,"OPERATIONAL":true}}})", 200,
       octo({.Online = true, .State = "printing"})},
      {"flags null", R"({"state":{"text":"Offline","flags":null},"temperature":null})", 200,
       octo({.State = "offline", .Message = "Offline"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The job answer is left empty, so everything compared here comes from the printer answer and
    // its status.
    Result<liveStatus> got = parseOctoPrint(c.PrinterBody, c.Status, "", kRecord);
    ASSERT_TRUE(got.ok()) << errorText(got.error());
    EXPECT_EQ(written(got.value()), written(c.Want));
  }
}

// tool1 stands in only when the key tool0 does not exist. A tool0 that is null or has no readings
// still wins and leaves the nozzle without values.
TEST(ParseOctoPrint, TemperaturesFromTool0OrTool1AndBed) {
  struct Case {
    const char* Name;
    const char* Temperature;  // the value of "temperature"
    // The rows fill these in this order: nozzle reading and target, then bed reading and target.
    std::optional<double> NozzleTemp, NozzleTarget, BedTemp, BedTarget;
  };
  // Letter case matters at one level and not at the next. "Tool0" and "BED" are unknown entries of
  // the map, but "ACTUAL" inside bed is found. A target of 0 is a value and stays, while a null
  // target is absent.
  const Case cases[] = {
      {"tool0 and bed", R"({"tool0":{"actual":210.5,"target":210},"bed":{"actual":60,"target":0}})",
       210.5, 210.0, 60.0, 0.0},
      {"tool1 when there is no tool0", R"({"tool1":{"actual":180,"target":200}})", 180.0, 200.0,
       std::nullopt, std::nullopt},
      {"tool0 null wins over tool1", R"({"tool0":null,"tool1":{"actual":180,"target":200}})",
       std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"tool0 without numbers wins", R"({"tool0":{"offset":0},"tool1":{"actual":1}})", std::nullopt,
       std::nullopt, std::nullopt, std::nullopt},
      {"map keys match exactly", R"({"Tool0":{"actual":1},"BED":{"actual":2}})", std::nullopt,
       std::nullopt, std::nullopt, std::nullopt},
      {"entry keys match without letter case", R"({"bed":{"ACTUAL":55.5,"Target":null}})",
       std::nullopt, std::nullopt, 55.5, std::nullopt},
      {"empty map", "{}", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"null", "null", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string body =
        std::string(R"({"state":{"flags":{"operational":true}},"temperature":)") + c.Temperature +
        "}";
    Result<liveStatus> got = parseOctoPrint(body, 200, "", kRecord);
    ASSERT_TRUE(got.ok()) << errorText(got.error());
    EXPECT_EQ(got.value().NozzleTemp, c.NozzleTemp);
    EXPECT_EQ(got.value().NozzleTarget, c.NozzleTarget);
    EXPECT_EQ(got.value().BedTemp, c.BedTemp);
    EXPECT_EQ(got.value().BedTarget, c.BedTarget);
  }
  // Here the temperature member is absent altogether, where the rows above give it at least as
  // null or an empty map.
  Result<liveStatus> none = parseOctoPrint(R"({"state":{"text":"Operational"}})", 200, "", kRecord);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().NozzleTemp.has_value());
  EXPECT_FALSE(none.value().BedTarget.has_value());
}

// The completion is a percentage already. It gets 0.5 added and is then cut toward zero, which
// rounds positive values to the nearest whole number.
TEST(ParseOctoPrint, FileNameAndProgressFromTheJob) {
  // As a double outside the 64-bit range has no defined conversion, very large and very small
  // completions end at these limits.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* Name;
    std::string JobBody;
    std::optional<std::string> FileName;
    std::optional<std::int64_t> Progress;
  };
  // 42.5 becomes 43.0 and gives 43, while 42.49 becomes 42.99 and gives 42. Below zero the same
  // sum rounds differently: -1 becomes -0.5 and gives 0, and -1.6 becomes -1.1 and gives -1. The
  // display name is preferred and the plain name follows when it is empty, null or not a text. A
  // member of the wrong type costs only its own value: a completion of "42" is dropped, but the
  // display name beside it is kept.
  const Case cases[] = {
      {"no job body", "", std::nullopt, std::nullopt},
      {"display and completion",
       R"({"job":{"file":{"display":"Benchy.gcode","name":"benchy.gcode"}},"progress":{"completion":42.5}})",
       "Benchy.gcode", 43},
      {"name when display is empty",
       R"({"job":{"file":{"display":"","name":"benchy.gcode"}},"progress":{"completion":42.49}})",
       "benchy.gcode", 42},
      {"name when display is null", R"({"job":{"file":{"display":null,"name":" b "}}})", " b ",
       std::nullopt},
      {"both empty", R"({"job":{"file":{"display":"","name":""}}})", std::nullopt, std::nullopt},
      {"completion null", R"({"progress":{"completion":null}})", std::nullopt, std::nullopt},
      {"completion 0", R"({"progress":{"completion":0}})", std::nullopt, 0},
      {"completion 0.4", R"({"progress":{"completion":0.4}})", std::nullopt, 0},
      {"completion 99.5", R"({"progress":{"completion":99.5}})", std::nullopt, 100},
      {"completion negative", R"({"progress":{"completion":-1}})", std::nullopt, 0},
      {"completion more negative", R"({"progress":{"completion":-1.6}})", std::nullopt, -1},
      {"completion beyond 64 bits", R"({"progress":{"completion":1e300}})", std::nullopt, kMax},
      {"completion below 64 bits", R"({"progress":{"completion":-1e300}})", std::nullopt, kMin},
      {"not JSON", "<html>502</html>", std::nullopt, std::nullopt},
      {"an array", "[1,2]", std::nullopt, std::nullopt},
      {"completion a text, display kept",
       R"({"job":{"file":{"display":"a.gcode"}},"progress":{"completion":"42"}})", "a.gcode",
       std::nullopt},
      {"file a text, completion kept", R"({"job":{"file":"a.gcode"},"progress":{"completion":7}})",
       std::nullopt, 7},
      {"job an array, completion kept", R"({"job":[],"progress":{"completion":7}})", std::nullopt,
       7},
      {"display a number, name kept", R"({"job":{"file":{"display":5,"name":"n.gcode"}}})",
       "n.gcode", std::nullopt},
      {"keys without letter case",
       R"({"JOB":{"File":{"DISPLAY":"d"}},"Progress":{"COMPLETION":1}})", "d", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The printer answer is the same in every row, so only the job answer can change the outcome.
    Result<liveStatus> got =
        parseOctoPrint(R"({"state":{"flags":{"printing":true}}})", 200, c.JobBody, kRecord);
    ASSERT_TRUE(got.ok()) << errorText(got.error());
    EXPECT_EQ(got.value().FileName, c.FileName);
    EXPECT_EQ(got.value().Progress, c.Progress);
    // Even a job answer that is an HTML page must leave the printer's state alone.
    EXPECT_EQ(got.value().State, "printing");
  }
}

TEST(ParseOctoPrint, NoPrinterConnectedStillTakesTheJob) {
  // The printer body is empty, which would be unreadable with status 200 but is not looked at with
  // 409. The job is still used: 12.5 plus 0.5 gives the 13 expected below.
  Result<liveStatus> got = parseOctoPrint(
      "", 409, R"({"job":{"file":{"name":"left.gcode"}},"progress":{"completion":12.5}})", kRecord);
  ASSERT_TRUE(got.ok()) << errorText(got.error());
  EXPECT_EQ(
      written(got.value()),
      written(octo(
          {.State = "offline", .FileName = "left.gcode", .Progress = 13, .Message = kNoPrinter})));
}

// The printer answer is checked strictly, in contrast to the job answer, where the same kind of
// mistake only loses one value.
TEST(ParseOctoPrint, UnreadablePrinterAnswersFail) {
  struct Case {
    const char* Name;
    std::string Body;
  };
  // Flags have to be real booleans, so neither "true" nor 1 is accepted. Every entry of the
  // temperature map must have the right shape, even one the status does not use: a chamber of 40
  // rejects the answer. Valid JSON of the wrong shape, such as [] or 409, gets the same error as
  // HTML.
  const Case cases[] = {
      {"empty", ""},
      {"html", "<html><body>OctoPrint</body></html>"},
      {"cut off", R"({"state":{"text":"Printing")"},
      {"array", "[]"},
      {"number", "409"},
      {"state a text", R"({"state":"Printing"})"},
      {"flag a text", R"({"state":{"flags":{"printing":"true"}}})"},
      {"flag a number", R"({"state":{"flags":{"operational":1}}})"},
      {"text a number", R"({"state":{"text":5}})"},
      {"flags an array", R"({"state":{"flags":[]}})"},
      {"temperature an array", R"({"temperature":[]})"},
      {"tool0 a number", R"({"temperature":{"tool0":210}})"},
      {"bed actual a text", R"({"temperature":{"bed":{"actual":"60"}}})"},
      {"unused entry of the wrong shape", R"({"temperature":{"chamber":40}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A good job answer goes along with each row to show that it cannot rescue an unreadable
    // printer answer.
    Result<liveStatus> got =
        parseOctoPrint(c.Body, 200, R"({"progress":{"completion":5}})", kRecord);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(errorText(got.error()), "OctoPrint response was not JSON");
  }
}

TEST(ParseOctoPrint, CapturedPrintingAnswers) {
  const CapturedAnswer printerAnswer = loadCapturedAnswer("op-printer-printing.json");
  const CapturedAnswer jobAnswer = loadCapturedAnswer("op-job-printing.json");
  ASSERT_TRUE(printerAnswer.Loaded) << printerAnswer.Problem;
  ASSERT_TRUE(jobAnswer.Loaded) << jobAnswer.Problem;
  // The call below passes a literal 200, so the capture has to have been taken with that status.
  ASSERT_EQ(printerAnswer.Status, 200);
  Result<liveStatus> got = parseOctoPrint(printerAnswer.Body, 200, jobAnswer.Body, kRecord);
  ASSERT_TRUE(got.ok()) << errorText(got.error());
  const liveStatus& status = got.value();
  EXPECT_EQ(status.ID, "op-3");
  EXPECT_TRUE(status.Online);
  EXPECT_EQ(status.State, "printing");
  EXPECT_EQ(status.FileName, "bridgetest.gcode");
  EXPECT_EQ(status.Progress, 10);  // 10.41... + 0.5, truncated
  // An exact comparison works because the decimal in the capture and the one written here are read
  // as the same double.
  EXPECT_EQ(status.NozzleTemp, 161.67);
  EXPECT_EQ(status.NozzleTarget, 200.0);
  EXPECT_EQ(status.BedTemp, 60.0);
  EXPECT_EQ(status.BedTarget, 60.0);
  // "Printing" is an ordinary state text and is therefore not repeated as a message.
  EXPECT_FALSE(status.Message.has_value());
  EXPECT_EQ(status.Source, "octoprint");
}

// A real OctoPrint (1.10.3) that cancels or pauses a print still sets "printing" and
// "operational": the captured printing answer with only the transitional flag and the text
// changed, as such a server sends them.
TEST(ParseOctoPrint, TransitionalStatesOfARealServer) {
  const CapturedAnswer printing = loadCapturedAnswer("op-printer-printing.json");
  ASSERT_TRUE(printing.Loaded) << printing.Problem;
  // Edits the captured text instead of parsing it, so all other members stay as the server sent
  // them. The searched texts have to match the capture's spacing, with one blank after the colon.
  // If one is not found, find returns npos and replace throws std::out_of_range, which fails the
  // test.
  const auto shaped = [&printing](const std::string& flag, const std::string& text) {
    std::string body = printing.Body;
    const std::string off = "\"" + flag + "\": false";
    const std::string oldText = "\"text\": \"Printing\"";
    body.replace(body.find(off), off.size(), "\"" + flag + "\": true");
    body.replace(body.find(oldText), oldText.size(), "\"text\": \"" + text + "\"");
    return body;
  };
  struct Case {
    const char* Name;
    std::string Body;
    const char* State;
    const char* Message;
  };
  // The transitional flag has to outrank the printing flag, which is still set. Pausing is
  // reported as paused, with the message telling the two apart, while cancelling keeps its own
  // word.
  const Case cases[] = {
      {"cancelling", shaped("cancelling", "Cancelling"), "cancelling", "Cancelling"},
      {"pausing", shaped("pausing", "Pausing"), "paused", "Pausing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // These two checks keep the test meaningful: without both flags in the body it would no longer
    // show that the transitional flag wins over them.
    ASSERT_NE(c.Body.find("\"printing\": true"), std::string::npos);
    ASSERT_NE(c.Body.find("\"operational\": true"), std::string::npos);
    Result<liveStatus> got = parseOctoPrint(c.Body, 200, "", kRecord);
    ASSERT_TRUE(got.ok()) << errorText(got.error());
    EXPECT_EQ(got.value().State, c.State);
    EXPECT_TRUE(got.value().Online);  // operational and printing are still set
    EXPECT_EQ(got.value().Message, c.Message);
    EXPECT_EQ(got.value().NozzleTemp, 161.67);
  }
}

TEST(ParseOctoPrint, CapturedDisconnectedAnswers) {
  const CapturedAnswer printerAnswer = loadCapturedAnswer("op-printer-disconnected.json");
  const CapturedAnswer jobAnswer = loadCapturedAnswer("op-job-disconnected.json");
  ASSERT_TRUE(printerAnswer.Loaded) << printerAnswer.Problem;
  ASSERT_TRUE(jobAnswer.Loaded) << jobAnswer.Problem;
  // The status is part of the input here, because it is the 409 that leads to the fixed message
  // instead of one taken from the body.
  ASSERT_EQ(printerAnswer.Status, 409);
  Result<liveStatus> got =
      parseOctoPrint(printerAnswer.Body, printerAnswer.Status, jobAnswer.Body, kRecord);
  ASSERT_TRUE(got.ok()) << errorText(got.error());
  // No file name and no progress are named, so the captured job answer of a server without a
  // printer must yield neither.
  EXPECT_EQ(written(got.value()), written(octo({.State = "offline", .Message = kNoPrinter})));
}
