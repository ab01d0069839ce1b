// The properties every live status that a printer answer mapped to must have, for the Moonraker
// and OctoPrint targets.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "common/json_read.h"
#include "printers/records.h"

// The same double, bit for bit, the sign of zero included.
inline bool sameReading(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || std::memcmp(&*a, &*b, sizeof(double)) == 0;
}

inline bool finiteOrAbsent(const std::optional<double>& value) {
  return !value || std::isfinite(*value);
}

inline void checkLiveStatus(const liveStatus& status, const printer& record,
                            std::string_view source) {
  FUZZ_CHECK(status.ID == record.ID);
  FUZZ_CHECK(status.Source == source);
  FUZZ_CHECK(!status.State.empty());
  FUZZ_CHECK(!status.FileName || !status.FileName->empty());
  FUZZ_CHECK(!status.Message || !status.Message->empty());
  FUZZ_CHECK(finiteOrAbsent(status.NozzleTemp) && finiteOrAbsent(status.NozzleTarget));
  FUZZ_CHECK(finiteOrAbsent(status.BedTemp) && finiteOrAbsent(status.BedTarget));

  // What the website gets: one object that reads back as the same status.
  std::string written;
  appendLiveStatus(written, status);
  liveStatus back;
  const JsonField fields[] = {
      {"id", &back.ID},
      {"online", &back.Online},
      {"state", &back.State},
      {"fileName", &back.FileName},
      {"progress", &back.Progress},
      {"nozzleTemp", &back.NozzleTemp},
      {"nozzleTarget", &back.NozzleTarget},
      {"bedTemp", &back.BedTemp},
      {"bedTarget", &back.BedTarget},
      {"message", &back.Message},
      {"source", &back.Source},
  };
  FUZZ_CHECK(!decodeJson(written, "live status", fields).Error);
  FUZZ_CHECK(back.ID == status.ID && back.Online == status.Online && back.State == status.State);
  FUZZ_CHECK(back.FileName == status.FileName && back.Message == status.Message);
  FUZZ_CHECK(back.Progress == status.Progress && back.Source == status.Source);
  FUZZ_CHECK(sameReading(back.NozzleTemp, status.NozzleTemp));
  FUZZ_CHECK(sameReading(back.NozzleTarget, status.NozzleTarget));
  FUZZ_CHECK(sameReading(back.BedTemp, status.BedTemp));
  FUZZ_CHECK(sameReading(back.BedTarget, status.BedTarget));
}
