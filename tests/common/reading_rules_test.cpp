// The rules of JSON reading, run through every reader of outside text alike: the poll answer,
// the claim answer, the pairing file, Moonraker's answer and OctoPrint's printer and job answers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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

const std::string kDeep(kJsonMaxDepth, '[');

std::string nested9000() { return std::string(9000, '[') + std::string(9000, ']'); }

const Case kCases[] = {
    // A raw NUL is never JSON, inside a string or after the value.
    {"NUL and garbage after the value",
     R"("%t":"a")",
     "",
     Form::Malformed,
     "",
     {},
     "",
     std::string("\0<html>", 7)},
    {"NUL alone after the value",
     R"("%t":"a")",
     "",
     Form::Malformed,
     "",
     {},
     "",
     std::string("\0", 1)},
    {"NUL inside a string", std::string("\"%t\":\"a\0b\"", 10), "", Form::Malformed, ""},
    {"byte order mark", R"("%t":"a")", "", Form::Malformed, "", {}, "\xEF\xBB\xBF"},
    {"nested too deep in another member",
     R"("%t":"a","x":)" + kDeep + std::string(kJsonMaxDepth, ']'), "", Form::Malformed, ""},
    {"deep but within the limit", R"("%t":"a","x":)" + nested9000(), "", Form::Fine, "a"},
    // Half a surrogate pair reads as U+FFFD, in a field and in a member nobody reads.
    {"high half alone", R"("%t":"Bench \ud83d")", "", Form::Fine, "Bench \uFFFD"},
    {"low half alone", R"("%t":"\ude00 Bench")", "", Form::Fine, "\uFFFD Bench"},
    {"high half before another escape", R"("%t":"\ud83d\u0041")", "", Form::Fine, "\uFFFDA"},
    {"whole pair", R"("%t":"\ud83d\ude00")", "", Form::Fine, "\U0001F600"},
    {"half a pair in a member nobody reads", R"("x":"\udc00","%t":"a")", "", Form::Fine, "a"},
    {"invalid UTF-8", "\"%t\":\"a\xFF\"", "", Form::Fine, "a\uFFFD"},
    // Keys in document order, exact or else caseless; a later match replaces an earlier one.
    {"key in other letter case", R"("%T":"a")", "", Form::Fine, "a"},
    {"later caseless key replaces", R"("%t":"a","%T":"b")", "", Form::Fine, "b"},
    {"later exact key replaces", R"("%T":"b","%t":"a")", "", Form::Fine, "a"},
    {"wrong type, then a string", R"("%t":1,"%t":"a")", "", Form::WrongType, "a"},
    {"a string, then a wrong type", R"("%t":"a","%T":[])", "", Form::WrongType, "a"},
    {"the same key in a member nobody reads", R"("x":{"%t":1},"%t":"a")", "", Form::Fine, "a"},
    // Numbers are converted only by the field that reads them.
    {"huge number nobody reads", R"("%t":"a","x":1e400)", "", Form::Fine, "a"},
    {"thirty digits nobody reads", R"("%t":"a","x":123456789012345678901234567890)", "", Form::Fine,
     "a"},
    {"huge numbers deep in a member nobody reads", R"("x":[{"y":-1e999}],"%t":"a")", "", Form::Fine,
     "a"},
    {"number read", R"("%t":"a")", R"("%n":21)", Form::Fine, "a", 21.0},
    {"number too small for a double reads as zero", R"("%t":"a")", R"("%n":1e-400)", Form::Fine,
     "a", 0.0},
    {"number beyond a double", R"("%t":"a")", R"("%n":1e400)", Form::WrongType, "a"},
    {"negative number beyond a double", R"("%t":"a")", R"("%n":-1e400)", Form::WrongType, "a"},
    {"number beyond a double after a good one", R"("%t":"a")", R"("%n":21,"%n":1e400)",
     Form::WrongType, "a", 21.0},
};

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
