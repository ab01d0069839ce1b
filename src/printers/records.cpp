// JSON forms of the printer record and the live status.
#include "printers/records.h"

#include <cmath>
#include <limits>

#include "common/json_write.h"
#include "common/text.h"

// Both comparisons see the normalized copy, so " Bambu " gives Bambu. A misspelt word such as
// "octoprnt" falls through to Moonraker.
PrinterKind printerKindOf(std::string_view kind) {
  const std::string word = toLowerSimple(trimSpace(kind));
  if (word == "bambu") return PrinterKind::Bambu;
  if (word == "octoprint") return PrinterKind::OctoPrint;
  return PrinterKind::Moonraker;
}

std::string_view kindWord(PrinterKind kind) {
  switch (kind) {
    case PrinterKind::Moonraker:
      return "klipper";
    case PrinterKind::OctoPrint:
      return "octoprint";
    case PrinterKind::Bambu:
      return "bambu";
  }
  // Reached only by a value outside the enumerators. Without it the function could run off its
  // end, and a default label instead would silence the warning about a kind the switch misses.
  return "klipper";
}

std::string_view serverName(PrinterKind kind) {
  switch (kind) {
    case PrinterKind::Moonraker:
      return "Moonraker";
    case PrinterKind::OctoPrint:
      return "OctoPrint";
    case PrinterKind::Bambu:
      break;
  }
  return {};
}

// The entries point into `record`, so it must stay alive and in place until decoding through them
// is done.
std::array<JsonField, 8> printerFields(printer& record) {
  return {{{"id", &record.ID},
           {"name", &record.Name},
           {"kind", &record.Kind},
           {"host", &record.Host},
           {"port", &record.Port},
           {"apiKey", &record.APIKey},
           {"accessCode", &record.AccessCode},
           {"serial", &record.Serial}}};
}

// Each key's literal after the first carries its own leading comma, so a field added or moved must
// keep that pattern. Text already in `out` is kept.
void appendLiveStatus(std::string& out, const liveStatus& status) {
  out.append("{\"id\":");
  appendJsonString(out, status.ID);
  out.append(",\"online\":").append(status.Online ? "true" : "false");
  out.append(",\"state\":");
  appendJsonString(out, status.State);
  out.append(",\"fileName\":");
  appendJsonOptional(out, status.FileName);
  out.append(",\"progress\":");
  appendJsonOptional(out, status.Progress);
  out.append(",\"nozzleTemp\":");
  appendJsonOptional(out, status.NozzleTemp);
  out.append(",\"nozzleTarget\":");
  appendJsonOptional(out, status.NozzleTarget);
  out.append(",\"bedTemp\":");
  appendJsonOptional(out, status.BedTemp);
  out.append(",\"bedTarget\":");
  appendJsonOptional(out, status.BedTarget);
  out.append(",\"message\":");
  appendJsonOptional(out, status.Message);
  out.append(",\"source\":");
  appendJsonString(out, status.Source);
  out.push_back('}');
}

std::int64_t truncateToInt64(double value) {
  // 2^63 is exact as a double; every double below it and at or above -2^63 converts defined.
  constexpr double kLimit = 9223372036854775808.0;
  // NaN compares false with both limits below and would otherwise reach the cast, which is
  // undefined for it.
  if (std::isnan(value)) return 0;
  // Equality counts here because 2^63 is one more than the largest int64; the lower test is strict
  // because -2^63 is itself the smallest int64.
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value < -kLimit) return std::numeric_limits<std::int64_t>::min();
  // Drops the fraction: Moonraker's 0.427 * 100 gives 42, while OctoPrint's 42.7, with 0.5 added
  // by its mapping, gives 43.
  return static_cast<std::int64_t>(value);
}
