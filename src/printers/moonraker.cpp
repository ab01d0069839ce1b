// Klipper's connection state and print state, through Moonraker, as one live status.
#include "printers/moonraker.h"

#include <optional>
#include <string>
#include <utility>

#include "common/json_read.h"

namespace {

struct MoonrakerAnswer {
  std::string ConnectionState{}, ConnectionMessage{}, ConnectionStateMessage{};
  std::string PrintState{}, FileName{}, PrintMessage{};
  std::optional<double> FileProgress{}, DisplayProgress{};
  std::optional<double> NozzleTemp{}, NozzleTarget{}, BedTemp{}, BedTarget{};
};

// Reads the members the mapping uses; the first fault is the decoding's error.
MaybeError readAnswer(std::string_view body, MoonrakerAnswer& answer) {
  // Moonraker's reason a printer is not ready; only a fallback for the message, so a wrong type
  // there leaves it out instead of failing an answer that is otherwise whole.
  const JsonField webhooks[] = {{"state", &answer.ConnectionState},
                                {"message", &answer.ConnectionMessage},
                                {"state_message", &answer.ConnectionStateMessage, true}};
  const JsonField printStats[] = {{"state", &answer.PrintState},
                                  {"filename", &answer.FileName},
                                  {"message", &answer.PrintMessage}};
  const JsonField sdcard[] = {{"progress", &answer.FileProgress}};
  const JsonField display[] = {{"progress", &answer.DisplayProgress}};
  const JsonField extruder[] = {{"temperature", &answer.NozzleTemp},
                                {"target", &answer.NozzleTarget}};
  const JsonField bed[] = {{"temperature", &answer.BedTemp}, {"target", &answer.BedTarget}};
  const JsonField status[] = {{"webhooks", JsonObject{webhooks}},
                              {"print_stats", JsonObject{printStats}},
                              {"virtual_sdcard", JsonObject{sdcard}},
                              {"display_status", JsonObject{display}},
                              {"extruder", JsonObject{extruder}},
                              {"heater_bed", JsonObject{bed}}};
  const JsonField result[] = {{"status", JsonObject{status}}};
  const JsonField fields[] = {{"result", JsonObject{result}}};
  return decodeJson(body, "answer", fields).Error;
}

std::optional<std::string> unlessEmpty(std::string&& text) {
  if (text.empty()) return std::nullopt;
  return std::move(text);
}

}  // namespace

Result<liveStatus> parseMoonraker(std::string_view body, const printer& record) {
  MoonrakerAnswer answer;
  if (readAnswer(body, answer)) {
    return makeError("Moonraker response was not JSON");
  }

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
    status.State = std::move(answer.PrintState);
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
    status.Message = std::move(answer.PrintMessage);
  } else if (!answer.ConnectionMessage.empty()) {
    status.Message = std::move(answer.ConnectionMessage);
  } else if (!ready) {
    status.Message = unlessEmpty(std::move(answer.ConnectionStateMessage));
  }
  status.FileName = unlessEmpty(std::move(answer.FileName));
  // While Klipper starts up or stands stopped by an error it has read no heater, and Moonraker
  // fills the objects with its own placeholders, 0.0 for every temperature and target: no
  // readings. A shutdown is different: its objects keep the last values Klipper read.
  const bool placeholders = connection == "startup" || connection == "error";
  if (!placeholders) {
    status.NozzleTemp = answer.NozzleTemp;
    status.NozzleTarget = answer.NozzleTarget;
    status.BedTemp = answer.BedTemp;
    status.BedTarget = answer.BedTarget;
  }
  return status;
}
