// JSON forms of the printer record and the live status.
#include "printers/records.h"

#include <cmath>
#include <limits>

#include "common/json_write.h"

void decodePrinter(JsonDecoder& decoder, const Json& value, printer& out) {
  if (!isObjectOrNull(decoder, value, "printer") || value.is_null()) return;
  readText(decoder, value, "id", out.ID);
  readText(decoder, value, "name", out.Name);
  readText(decoder, value, "kind", out.Kind);
  readText(decoder, value, "host", out.Host);
  readInt64(decoder, value, "port", out.Port);
  readText(decoder, value, "apiKey", out.APIKey);
  readText(decoder, value, "accessCode", out.AccessCode);
  readText(decoder, value, "serial", out.Serial);
}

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
  if (std::isnan(value)) return 0;
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}
