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

// What /api/printer says, as far as the mapping reads it.
struct OctoPrintPrinterState {
  std::string Text{};
  bool Operational = false, Printing = false, Paused = false, Pausing = false, Cancelling = false,
       Error = false, ClosedOrError = false;
  std::optional<TemperatureEntry> Tool0{}, Tool1{}, Bed{};  // present when the key is there
};

struct JobAnswer {
  std::string FileName{}, FileDisplay{};
  std::optional<double> Completion{};
};

// Reads the printer answer; the first fault is the decoding's error.
MaybeError readPrinterAnswer(std::string_view body, OctoPrintPrinterState& answer) {
  const JsonField flags[] = {{"operational", &answer.Operational},
                             {"printing", &answer.Printing},
                             {"paused", &answer.Paused},
                             {"pausing", &answer.Pausing},
                             {"cancelling", &answer.Cancelling},
                             {"error", &answer.Error},
                             {"closedOrError", &answer.ClosedOrError}};
  const JsonField state[] = {{"text", &answer.Text}, {"flags", JsonObject{flags}}};
  // A map: its keys are the printer's own names and match exactly. Every entry must have the
  // entry's shape, also those the mapping does not use (tool2, chamber).
  struct Entries {
    OctoPrintPrinterState& Answer;
    TemperatureEntry Entry{};
    void keep(std::string_view key) {
      if (key == "tool0") Answer.Tool0 = Entry;
      if (key == "tool1") Answer.Tool1 = Entry;
      if (key == "bed") Answer.Bed = Entry;
      Entry = TemperatureEntry{};
    }
    void clear() { Answer.Tool0 = Answer.Tool1 = Answer.Bed = std::nullopt; }
  } entries{answer};
  const JsonField entryFields[] = {{"actual", &entries.Entry.Actual},
                                   {"target", &entries.Entry.Target}};
  const JsonField fields[] = {{"state", JsonObject{state}},
                              {"temperature", jsonEach(JsonShape::Map, entryFields, entries)}};
  return decodeJson(body, "printer answer", fields).Error;
}

// Reads the job answer. Whatever is wrong in it only leaves that part out: the printer answer
// alone still makes a live status.
JobAnswer readJobAnswer(std::string_view body) {
  JobAnswer answer;
  const JsonField file[] = {{"name", &answer.FileName}, {"display", &answer.FileDisplay}};
  const JsonField job[] = {{"file", JsonObject{file}}};
  const JsonField progress[] = {{"completion", &answer.Completion}};
  const JsonField fields[] = {{"job", JsonObject{job}}, {"progress", JsonObject{progress}}};
  if (!decodeJson(body, "job answer", fields).WellFormed) return JobAnswer{};
  return answer;
}

std::string reportedState(const OctoPrintPrinterState& answer) {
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
  OctoPrintPrinterState answer;
  if (printerStatus == 200) {
    if (readPrinterAnswer(printerBody, answer)) {
      return makeError("OctoPrint response was not JSON");
    }
  }
  JobAnswer job;
  if (!jobBody.empty()) job = readJobAnswer(jobBody);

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
