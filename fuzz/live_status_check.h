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

// The same double, bit for bit. Zero is the one exception: the writer keeps the sign ("-0"),
// but the reader takes "-0" for the integer 0, so -0.0 comes back as +0.0.
inline bool sameReading(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (*a == 0 && *b == 0) return true;
  return std::memcmp(&*a, &*b, sizeof(double)) == 0;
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

  // What the website gets: one object of eleven keys that reads back as the same status.
  std::string written;
  appendLiveStatus(written, status);
  const Result<Json> read = parseJson(written);
  FUZZ_CHECK(read.ok());
  const Json& object = read.value();
  FUZZ_CHECK(object.is_object() && object.size() == 11);
  JsonDecoder decoder;
  liveStatus back;
  readText(decoder, object, "id", back.ID);
  readBool(decoder, object, "online", back.Online);
  readText(decoder, object, "state", back.State);
  std::string text;
  readText(decoder, object, "fileName", text);
  if (!text.empty()) back.FileName = text;
  std::int64_t progress = 0;
  readInt64(decoder, object, "progress", progress);
  if (const auto found = object.find("progress"); found != object.end() && !found->is_null()) {
    back.Progress = progress;
  }
  readNumber(decoder, object, "nozzleTemp", back.NozzleTemp);
  readNumber(decoder, object, "nozzleTarget", back.NozzleTarget);
  readNumber(decoder, object, "bedTemp", back.BedTemp);
  readNumber(decoder, object, "bedTarget", back.BedTarget);
  text.clear();
  readText(decoder, object, "message", text);
  if (!text.empty()) back.Message = text;
  readText(decoder, object, "source", back.Source);
  FUZZ_CHECK(!decoder.FirstError);
  FUZZ_CHECK(back.ID == status.ID && back.Online == status.Online && back.State == status.State);
  FUZZ_CHECK(back.FileName == status.FileName && back.Message == status.Message);
  FUZZ_CHECK(back.Progress == status.Progress && back.Source == status.Source);
  FUZZ_CHECK(sameReading(back.NozzleTemp, status.NozzleTemp));
  FUZZ_CHECK(sameReading(back.NozzleTarget, status.NozzleTarget));
  FUZZ_CHECK(sameReading(back.BedTemp, status.BedTemp));
  FUZZ_CHECK(sameReading(back.BedTarget, status.BedTarget));
}
