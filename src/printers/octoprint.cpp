// OctoPrint's state flags, temperatures and job progress as one live status.
#include "printers/octoprint.h"

#include <optional>
#include <string>

#include "common/json_read.h"
#include "common/text.h"

namespace {

struct TemperatureEntry {
  std::optional<double> Actual{}, Target{};
};

struct PrinterAnswer {
  std::string Text{};
  bool Operational = false, Printing = false, Paused = false, Pausing = false, Cancelling = false,
       Error = false, ClosedOrError = false;
  std::optional<TemperatureEntry> Tool0{}, Tool1{}, Bed{};  // present when the key is there
};

struct JobAnswer {
  std::string FileName{}, FileDisplay{};
  std::optional<double> Completion{};
};

// The members readPrinterAnswer and readJobAnswer look at; the rest is not stored. Every entry
// of the temperature map is read, whatever its key.
constexpr JsonKeep kFlagsRead[] = {{"operational"}, {"printing"}, {"paused"},       {"pausing"},
                                   {"cancelling"},  {"error"},    {"closedOrError"}};
constexpr JsonKeep kStateRead[] = {{"text"}, {"flags", kFlagsRead}};
constexpr JsonKeep kEntryRead[] = {{"actual"}, {"target"}};
constexpr JsonKeep kTemperatureRead[] = {{"", kEntryRead}};
constexpr JsonKeep kPrinterAnswerRead[] = {{"state", kStateRead},
                                           {"temperature", kTemperatureRead}};
constexpr JsonKeep kFileRead[] = {{"name"}, {"display"}};
constexpr JsonKeep kJobRead[] = {{"file", kFileRead}};
constexpr JsonKeep kProgressRead[] = {{"completion"}};
constexpr JsonKeep kJobAnswerRead[] = {{"job", kJobRead}, {"progress", kProgressRead}};

// A temperature map's entry under exactly `key`: absent without that key, empty when its value
// is null, and recorded as a type error when it is no object.
std::optional<TemperatureEntry> readEntry(JsonDecoder& decoder, const Json& temperature,
                                          const std::string& key) {
  const auto found = temperature.find(key);
  if (found == temperature.end()) return std::nullopt;
  TemperatureEntry entry;
  if (isObjectOrNull(decoder, *found, key) && found->is_object()) {
    readNumber(decoder, *found, "actual", entry.Actual);
    readNumber(decoder, *found, "target", entry.Target);
  }
  return entry;
}

PrinterAnswer readPrinterAnswer(JsonDecoder& decoder, const Json& document) {
  PrinterAnswer answer;
  if (!isObjectOrNull(decoder, document, "printer answer") || !document.is_object()) {
    return answer;
  }
  if (const Json* state = readObject(decoder, document, "state")) {
    readText(decoder, *state, "text", answer.Text);
    if (const Json* flags = readObject(decoder, *state, "flags")) {
      readBool(decoder, *flags, "operational", answer.Operational);
      readBool(decoder, *flags, "printing", answer.Printing);
      readBool(decoder, *flags, "paused", answer.Paused);
      readBool(decoder, *flags, "pausing", answer.Pausing);
      readBool(decoder, *flags, "cancelling", answer.Cancelling);
      readBool(decoder, *flags, "error", answer.Error);
      readBool(decoder, *flags, "closedOrError", answer.ClosedOrError);
    }
  }
  if (const Json* temperature = readObject(decoder, document, "temperature")) {
    // A map: its keys are the printer's own names and match exactly. Every entry must have
    // the entry's shape, also those the mapping does not use (tool2, chamber).
    for (const auto& item : temperature->items()) readEntry(decoder, *temperature, item.key());
    answer.Tool0 = readEntry(decoder, *temperature, "tool0");
    answer.Tool1 = readEntry(decoder, *temperature, "tool1");
    answer.Bed = readEntry(decoder, *temperature, "bed");
  }
  return answer;
}

JobAnswer readJobAnswer(const Json& document) {
  // Whatever is wrong in the job answer only leaves that part out: the printer answer alone
  // still makes a live status.
  JsonDecoder ignored;
  JobAnswer answer;
  if (!document.is_object()) return answer;
  if (const Json* job = readObject(ignored, document, "job")) {
    if (const Json* file = readObject(ignored, *job, "file")) {
      readText(ignored, *file, "name", answer.FileName);
      readText(ignored, *file, "display", answer.FileDisplay);
    }
  }
  if (const Json* progress = readObject(ignored, document, "progress")) {
    readNumber(ignored, *progress, "completion", answer.Completion);
  }
  return answer;
}

std::string reportedState(const PrinterAnswer& answer) {
  // OctoPrint keeps "printing" set while it cancels or pauses a print, so the transitional
  // flags are looked at first; otherwise a cancelling printer could never be reported as such.
  if (answer.Cancelling) return "cancelling";
  if (answer.Paused || answer.Pausing) return "paused";
  if (answer.Printing) return "printing";
  if (answer.Error || answer.ClosedOrError) return "error";
  if (answer.Operational) return "standby";
  if (answer.Text.empty()) return "offline";
  return toLowerSimple(answer.Text);
}

}  // namespace

Result<liveStatus> parseOctoPrint(std::string_view printerBody, int printerStatus,
                                  std::string_view jobBody, const printer& record) {
  PrinterAnswer answer;
  if (printerStatus == 200) {
    Result<Json> document = parseJsonKept(printerBody, kPrinterAnswerRead);
    if (!document.ok()) return makeError("OctoPrint response was not JSON", ErrorKind::Invalid);
    JsonDecoder decoder;
    answer = readPrinterAnswer(decoder, document.value());
    if (decoder.FirstError) {
      return makeError("OctoPrint response was not JSON", ErrorKind::Invalid);
    }
  }
  JobAnswer job;
  if (!jobBody.empty()) {
    if (Result<Json> document = parseJsonKept(jobBody, kJobAnswerRead); document.ok()) {
      job = readJobAnswer(document.value());
    }
  }

  liveStatus status{.ID = record.ID, .Source = "octoprint"};
  status.State = reportedState(answer);
  status.Online = answer.Operational || answer.Printing || answer.Paused;
  // "tool0" decides when it is there at all, even as null: its absence of readings is the
  // printer's answer, not a reason to look at the second nozzle.
  const std::optional<TemperatureEntry>& nozzle = answer.Tool0 ? answer.Tool0 : answer.Tool1;
  if (nozzle) {
    status.NozzleTemp = nozzle->Actual;
    status.NozzleTarget = nozzle->Target;
  }
  if (answer.Bed) {
    status.BedTemp = answer.Bed->Actual;
    status.BedTarget = answer.Bed->Target;
  }
  if (job.Completion) status.Progress = truncateToInt64(*job.Completion + 0.5);
  if (!job.FileDisplay.empty()) {
    status.FileName = job.FileDisplay;
  } else if (!job.FileName.empty()) {
    status.FileName = job.FileName;
  }
  if (printerStatus != 200) {
    status.Message = "OctoPrint is running, but no printer is connected to it.";
  } else if (!answer.Text.empty() && status.State != "standby" && status.State != "printing") {
    status.Message = answer.Text;
  }
  return status;
}
