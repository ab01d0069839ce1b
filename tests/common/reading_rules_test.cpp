// The rules of JSON reading, run through every reader of outside text alike: the poll answer,
// the claim answer, the pairing file, Moonraker's answer and OctoPrint's printer and job answers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json_write.h"
#include "pairing/claim.h"
#include "pairing/pairing_file.h"
#include "printers/moonraker.h"
#include "printers/octoprint.h"
#include "service/exchange.h"

namespace {

// What a reader made of one document: whether it failed, and the text field and number field
// it read ("" and none when absent or not to be seen).
struct Outcome {
  bool Failed = false;
  std::string Text{};
  std::optional<double> Number{};
};

// Members of the record that holds the reader's text field, and of the one that holds its
// number field, are written with %t and %T for the text field's key in its own and in upper
// case, %n for the number field's key.
struct Reader {
  const char* Name;
  const char* TextKey;
  const char* NumberKey;  // nullptr: the reader has no number field
  std::string (*Document)(const std::string& textMembers, const std::string& numberMembers);
  Outcome (*Read)(const std::string& body);
  bool FailsWhole;  // a failure leaves nothing to be seen
  bool NeverFails;  // a failure leaves out what was wrong, or everything when malformed
};

std::string joined(const std::string& a, const std::string& b) {
  return a.empty() || b.empty() ? a + b : a + "," + b;
}

const printer kRecord{.ID = "p-1", .Name = "Bench 1"};

const Reader kReaders[] = {
    {"poll answer", "host", nullptr,
     [](const std::string& t, const std::string& n) {
       return R"({"jobs":[{"id":"j","printer":{)" + joined(t, n) + "}}]}";
     },
     [](const std::string& body) {
       Outcome got;
       Result<PollAnswer> answer = parsePollAnswer(body);
       got.Failed = !answer.ok();
       PollJob job;
       std::size_t at = 0;
       if (answer.ok() && nextJob(answer.value(), at, job)) got.Text = job.Printer.Host;
       return got;
     },
     true, false},
    {"claim answer", "deviceId", nullptr,
     [](const std::string& t, const std::string& n) { return "{" + joined(t, n) + "}"; },
     [](const std::string& body) {
       Outcome got;
       Result<ClaimAnswer> answer = decodeClaimAnswer(body);
       got.Failed = !answer.ok();
       if (answer.ok()) got.Text = answer.value().DeviceID;
       return got;
     },
     true, false},
    {"pairing file", "deviceId", nullptr,
     [](const std::string& t, const std::string& n) { return "{" + joined(t, n) + "}"; },
     [](const std::string& body) {
       Outcome got;
       config record;
       got.Failed = decodeConfig(body, record).has_value();
       got.Text = record.DeviceID;
       return got;
     },
     false, false},
    {"Moonraker answer", "filename", "temperature",
     [](const std::string& t, const std::string& n) {
       return R"({"result":{"status":{"print_stats":{)" + t + R"(},"extruder":{)" + n + "}}}}";
     },
     [](const std::string& body) {
       Outcome got;
       Result<liveStatus> status = parseMoonraker(body, kRecord);
       got.Failed = !status.ok();
       if (status.ok()) {
         got.Text = status.value().FileName.value_or("");
         got.Number = status.value().NozzleTemp;
       }
       return got;
     },
     true, false},
    {"OctoPrint printer answer", "text", "actual",
     [](const std::string& t, const std::string& n) {
       return R"({"state":{)" + t + R"(},"temperature":{"tool0":{)" + n + "}}}";
     },
     [](const std::string& body) {
       Outcome got;
       Result<liveStatus> status = parseOctoPrint(body, 200, "", kRecord);
       got.Failed = !status.ok();
       if (status.ok()) {
         got.Text = status.value().Message.value_or("");  // no flag set: the text is the message
         got.Number = status.value().NozzleTemp;
       }
       return got;
     },
     true, false},
    {"OctoPrint job answer", "display", "completion",
     [](const std::string& t, const std::string& n) {
       return R"({"job":{"file":{)" + t + R"(}},"progress":{)" + n + "}}";
     },
     [](const std::string& body) {
       Outcome got;
       Result<liveStatus> status = parseOctoPrint("{}", 200, body, kRecord);
       got.Failed = !status.ok();
       if (status.ok()) {
         got.Text = status.value().FileName.value_or("");
         // Whole percentages in these cases: what was read, rounded, is what was sent.
         if (status.value().Progress) got.Number = static_cast<double>(*status.value().Progress);
       }
       return got;
     },
     false, true},
};

std::string filled(std::string pattern, const Reader& reader) {
  std::string upper = reader.TextKey;
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  const std::pair<std::string, std::string> marks[] = {
      {"%t", reader.TextKey}, {"%T", upper}, {"%n", reader.NumberKey ? reader.NumberKey : ""}};
  for (const auto& [mark, key] : marks) {
    for (std::size_t at = pattern.find(mark); at != std::string::npos; at = pattern.find(mark)) {
      pattern.replace(at, mark.size(), key);
    }
  }
  return pattern;
}

enum class Form { Fine, WrongType, Malformed };

struct Case {
  const char* Name;
  std::string TextMembers;
  std::string NumberMembers;  // not empty: only for readers with a number field
  Form Expect;
  std::string Text;                // the text field's value when it is to be seen
  std::optional<double> Number{};  // the number field's value when it is to be seen
  std::string Before{}, After{};   // around the whole document
};

// Whether a text is JSON at all, and how strings, numbers and nesting read, is one decoder's
// work for every reader (tests/common/json_test.cpp); these rows are what each reader must
// make of it.
const Case kCases[] = {
    {"malformed", R"("%t":"a")", "", Form::Malformed, "", {}, "", "x"},
    // Keys in document order, exact or else caseless; a later match replaces an earlier one.
    {"key in other letter case", R"("%T":"a")", "", Form::Fine, "a"},
    {"later caseless key replaces", R"("%t":"a","%T":"b")", "", Form::Fine, "b"},
    {"later exact key replaces", R"("%T":"b","%t":"a")", "", Form::Fine, "a"},
    {"repeated exact key, the last wins", R"("%t":"a","%t":"b","%t":"c")", "", Form::Fine, "c"},
    {"wrong type, then a string", R"("%t":1,"%t":"a")", "", Form::WrongType, "a"},
    {"a string, then a wrong type", R"("%t":"a","%T":[])", "", Form::WrongType, "a"},
    {"the same key in a member nobody reads", R"("x":{"%t":1},"%t":"a")", "", Form::Fine, "a"},
    // A later null leaves a text as it was, and makes an optional number absent.
    {"later null leaves the text", R"("%t":"a","%t":null)", "", Form::Fine, "a"},
    {"later null leaves no number", R"("%t":"a")", R"("%n":21,"%n":null)", Form::Fine, "a"},
    {"null, then a number", R"("%t":"a")", R"("%n":null,"%n":21)", Form::Fine, "a", 21.0},
    {"number read", R"("%t":"a")", R"("%n":21)", Form::Fine, "a", 21.0},
    {"number beyond a double after a good one", R"("%t":"a")", R"("%n":21,"%n":1e400)",
     Form::WrongType, "a", 21.0},
};

std::string jobsRead(const std::string& body) {
  Result<PollAnswer> answer = parsePollAnswer(body);
  if (!answer.ok()) return "fails";
  std::string got;
  PollJob job;
  for (std::size_t at = 0; nextJob(answer.value(), at, job);) {
    got += (got.empty() ? "" : ",") + job.ID + "@" + job.Printer.Host + ":" +
           std::to_string(job.Printer.Port);
  }
  return got;
}

std::string shown(const std::optional<double>& value) {
  if (!value) return "-";
  std::string text;
  appendJsonNumber(text, *value);
  return text;
}

// The fields of a live status that these rows touch: state, file, progress, nozzle, bed.
std::string statusRead(const Result<liveStatus>& status) {
  if (!status.ok()) return "fails";
  const liveStatus& s = status.value();
  return s.State + " " + s.FileName.value_or("-") + " " +
         (s.Progress ? std::to_string(*s.Progress) : "-") + " " + shown(s.NozzleTemp) + "/" +
         shown(s.NozzleTarget) + " " + shown(s.BedTemp) + "/" + shown(s.BedTarget);
}

std::string moonrakerRead(const std::string& status) {
  return statusRead(parseMoonraker(R"({"result":{"status":{)" + status + "}}}", kRecord));
}
std::string octoPrintRead(const std::string& printerAnswer) {
  return statusRead(parseOctoPrint(printerAnswer, 200, "", kRecord));
}
std::string octoPrintJobRead(const std::string& jobAnswer) {
  return statusRead(parseOctoPrint("{}", 200, jobAnswer, kRecord));
}

}  // namespace

TEST(ReadingRules, EveryReaderReadsTheSameWay) {
  for (const Reader& reader : kReaders) {
    SCOPED_TRACE(reader.Name);
    for (const Case& c : kCases) {
      if (!c.NumberMembers.empty() && reader.NumberKey == nullptr) continue;
      SCOPED_TRACE(c.Name);
      const std::string body =
          c.Before +
          reader.Document(filled(c.TextMembers, reader), filled(c.NumberMembers, reader)) + c.After;
      const Outcome got = reader.Read(body);
      EXPECT_EQ(got.Failed, !reader.NeverFails && c.Expect != Form::Fine);
      if (got.Failed && reader.FailsWhole) continue;
      if (c.Expect == Form::Malformed) {
        // Nothing of a malformed text is stored.
        EXPECT_EQ(got.Text, "");
        EXPECT_EQ(got.Number, std::nullopt);
        continue;
      }
      EXPECT_EQ(got.Text, c.Text);
      if (reader.NumberKey != nullptr) {
        EXPECT_EQ(got.Number, c.Number);
      }
    }
  }
}

// Where a member stands again, the later one replaces the earlier: an array or map whole, never
// appended to; a null empties a collection and makes an optional value absent; a record read
// again keeps the members the later one does not name.
TEST(ReadingRules, ALaterMemberReplacesTheEarlierOne) {
  struct Case {
    const char* Name;
    std::string (*Read)(const std::string& document);
    std::string Document;
    std::string Want;
  };
  const Case cases[] = {
      {"poll: later jobs", jobsRead, R"({"jobs":[{"id":"A1"},{"id":"A2"}],"jobs":[{"id":"B1"}]})",
       "B1@:0"},
      {"poll: later null jobs", jobsRead, R"({"jobs":[{"id":"C1"}],"jobs":null})", ""},
      {"poll: later caseless jobs", jobsRead, R"({"jobs":[{"id":"D1"}],"JOBS":[{"id":"D2"}]})",
       "D2@:0"},
      {"poll: null, then jobs", jobsRead, R"({"jobs":null,"jobs":[{"id":"E1"}]})", "E1@:0"},
      {"poll: later jobs of the wrong type", jobsRead, R"({"jobs":[{"id":"F1"}],"jobs":5})",
       "fails"},
      {"poll: printer read again", jobsRead,
       R"({"jobs":[{"id":"G1","printer":{"host":"h","port":1},"printer":{"port":2},"id":"G2"}]})",
       "G2@h:2"},
      {"Moonraker: later null progress", moonrakerRead,
       R"("virtual_sdcard":{"progress":0.5,"progress":null},"display_status":{"progress":0.25})",
       "unknown - 25 -/- -/-"},
      {"Moonraker: record read again", moonrakerRead,
       R"("virtual_sdcard":{"progress":0.5},"display_status":{"progress":0.25},)"
       R"("virtual_sdcard":{"progress":null},"print_stats":{"state":"printing","filename":"a"},)"
       R"("print_stats":{"state":"paused"},"extruder":{"temperature":200},"extruder":null)",
       "paused a 25 200/- -/-"},
      {"OctoPrint: later temperature map", octoPrintRead,
       R"({"temperature":{"tool0":{"actual":200},"bed":{"actual":50}},)"
       R"("temperature":{"bed":{"actual":60}}})",
       "offline - - -/- 60/-"},
      {"OctoPrint: later null temperature map", octoPrintRead,
       R"({"temperature":{"tool0":{"actual":200}},"temperature":null})", "offline - - -/- -/-"},
      {"OctoPrint: an entry named again", octoPrintRead,
       R"({"temperature":{"tool0":{"actual":200},"tool0":{"target":210}}})",
       "offline - - -/210 -/-"},
      {"OctoPrint: state read again", octoPrintRead,
       R"({"state":{"flags":{"printing":true}},"state":{"text":"Printing"},)"
       R"("state":{"flags":null}})",
       "printing - - -/- -/-"},
      {"OctoPrint job: later null completion", octoPrintJobRead,
       R"({"progress":{"completion":50},"progress":{"completion":null}})", "offline - - -/- -/-"},
      {"OctoPrint job: file read again", octoPrintJobRead,
       R"({"job":{"file":{"display":"a"}},"job":{"file":{"name":"b"}},"progress":)"
       R"({"completion":null,"completion":42.5}})",
       "offline a 43 -/- -/-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Read(c.Document), c.Want);
  }
}
