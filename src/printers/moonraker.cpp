// Klipper's connection state and print state, through Moonraker, as one live status.
#include "printers/moonraker.h"

#include <optional>
#include <string>

#include "common/json_read.h"

namespace {

struct MoonrakerAnswer {
  std::string ConnectionState{}, ConnectionMessage{}, ConnectionStateMessage{};
  std::string PrintState{}, FileName{}, PrintMessage{};
  std::optional<double> FileProgress{}, DisplayProgress{};
  std::optional<double> NozzleTemp{}, NozzleTarget{}, BedTemp{}, BedTarget{};
};

// The members readAnswer looks at; the rest of Moonraker's answer is not stored.
constexpr JsonKeep kWebhooksRead[] = {{"state"}, {"message"}, {"state_message"}};
constexpr JsonKeep kPrintStatsRead[] = {{"state"}, {"filename"}, {"message"}};
constexpr JsonKeep kProgressRead[] = {{"progress"}};
constexpr JsonKeep kHeaterRead[] = {{"temperature"}, {"target"}};
constexpr JsonKeep kStatusRead[] = {
    {"webhooks", kWebhooksRead},       {"print_stats", kPrintStatsRead},
    {"virtual_sdcard", kProgressRead}, {"display_status", kProgressRead},
    {"extruder", kHeaterRead},         {"heater_bed", kHeaterRead}};
constexpr JsonKeep kResultRead[] = {{"status", kStatusRead}};
constexpr JsonKeep kAnswerRead[] = {{"result", kResultRead}};

// Reads the members the mapping uses; the first type error on those paths is in `decoder`.
MoonrakerAnswer readAnswer(JsonDecoder& decoder, const Json& document) {
  MoonrakerAnswer answer;
  if (!isObjectOrNull(decoder, document, "answer") || !document.is_object()) return answer;
  const Json* result = readObject(decoder, document, "result");
  const Json* status = result ? readObject(decoder, *result, "status") : nullptr;
  if (status == nullptr) return answer;
  if (const Json* webhooks = readObject(decoder, *status, "webhooks")) {
    readText(decoder, *webhooks, "state", answer.ConnectionState);
    readText(decoder, *webhooks, "message", answer.ConnectionMessage);
    // Only a fallback for the message: a wrong type here leaves it out instead of failing an
    // answer that is otherwise whole.
    JsonDecoder lenient;
    readText(lenient, *webhooks, "state_message", answer.ConnectionStateMessage);
  }
  if (const Json* printStats = readObject(decoder, *status, "print_stats")) {
    readText(decoder, *printStats, "state", answer.PrintState);
    readText(decoder, *printStats, "filename", answer.FileName);
    readText(decoder, *printStats, "message", answer.PrintMessage);
  }
  if (const Json* sdcard = readObject(decoder, *status, "virtual_sdcard")) {
    readNumber(decoder, *sdcard, "progress", answer.FileProgress);
  }
  if (const Json* display = readObject(decoder, *status, "display_status")) {
    readNumber(decoder, *display, "progress", answer.DisplayProgress);
  }
  if (const Json* extruder = readObject(decoder, *status, "extruder")) {
    readNumber(decoder, *extruder, "temperature", answer.NozzleTemp);
    readNumber(decoder, *extruder, "target", answer.NozzleTarget);
  }
  if (const Json* bed = readObject(decoder, *status, "heater_bed")) {
    readNumber(decoder, *bed, "temperature", answer.BedTemp);
    readNumber(decoder, *bed, "target", answer.BedTarget);
  }
  return answer;
}

std::optional<std::string> unlessEmpty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

Result<liveStatus> parseMoonraker(std::string_view body, const printer& record) {
  Result<Json> document = parseJsonKept(body, kAnswerRead);
  if (!document.ok()) return makeError("Moonraker response was not JSON", ErrorKind::Invalid);
  JsonDecoder decoder;
  const MoonrakerAnswer answer = readAnswer(decoder, document.value());
  if (decoder.FirstError) return makeError("Moonraker response was not JSON", ErrorKind::Invalid);

  liveStatus status{.ID = record.ID, .Source = "klipper"};
  const std::string connection =
      answer.ConnectionState.empty() ? std::string("unknown") : answer.ConnectionState;
  const bool ready = connection == "ready";
  // After a shutdown (a heater check, an emergency stop) Klipper leaves print_stats as it was,
  // often "paused" or "printing"; the printer is dead until restarted, so the connection wins.
  const bool halted = connection == "shutdown" || connection == "error";
  if (halted) {
    status.State = connection;
  } else if (!answer.PrintState.empty()) {
    status.State = answer.PrintState;
  } else {
    status.State = ready ? std::string("standby") : connection;
  }
  status.Online = !halted && (ready || status.State == "printing" || status.State == "paused");

  if (answer.FileProgress) {
    status.Progress = truncateToInt64(*answer.FileProgress * 100);
  } else if (answer.DisplayProgress) {
    status.Progress = truncateToInt64(*answer.DisplayProgress * 100);
  }

  // Moonraker words the reason a printer is not ready as webhooks.state_message; a ready
  // printer's state_message is only "Printer is ready", which is no message.
  if (!answer.PrintMessage.empty()) {
    status.Message = answer.PrintMessage;
  } else if (!answer.ConnectionMessage.empty()) {
    status.Message = answer.ConnectionMessage;
  } else if (!ready) {
    status.Message = unlessEmpty(answer.ConnectionStateMessage);
  }
  status.FileName = unlessEmpty(answer.FileName);
  status.NozzleTemp = answer.NozzleTemp;
  status.NozzleTarget = answer.NozzleTarget;
  status.BedTemp = answer.BedTemp;
  status.BedTarget = answer.BedTarget;
  return status;
}
