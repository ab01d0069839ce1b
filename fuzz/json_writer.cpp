// The JSON writer against the JSON reader: any text written as a JSON string reads back as the
// text with its invalid UTF-8 replaced by U+FFFD, and the input's first eight bytes, taken as a
// double and as a 64-bit integer, read back as the same number.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "check.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "common/text.h"

namespace {

// Reads `written` back as the one member "v" of an object, as the bridge's readers read it.
JsonDecoding readBack(const std::string& written, JsonInto into) {
  const JsonField fields[] = {{"v", into}};
  return decodeJson("{\"v\":" + written + "}", "value", fields);
}

void checkString(std::string_view text) {
  std::string written;
  appendJsonString(written, text);
  // The escaped form keeps HTML and line separators out of the raw text.
  for (const char c : written) {
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != '<' && c != '>' && c != '&');
  }
  FUZZ_CHECK(written.find("\u2028") == std::string::npos);
  FUZZ_CHECK(written.find("\u2029") == std::string::npos);
  FUZZ_CHECK(toValidUTF8(written) == written);

  std::string back = "unset";
  FUZZ_CHECK(!readBack(written, &back).Error);
  FUZZ_CHECK(back == toValidUTF8(text));
}

void checkNumber(double value) {
  if (!std::isfinite(value)) return;  // the writer's contract: finite values only
  std::string written;
  appendJsonNumber(written, value);
  std::optional<double> back;
  FUZZ_CHECK(!readBack(written, &back).Error && back.has_value());
  FUZZ_CHECK(std::memcmp(&value, &*back, sizeof value) == 0);  // bit for bit, -0 included
}

void checkInteger(std::int64_t value) {
  std::string written;
  appendJsonInteger(written, value);
  std::int64_t back = value == 0 ? 1 : 0;
  FUZZ_CHECK(!readBack(written, &back).Error);
  FUZZ_CHECK(back == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkString(inputText(data, size));
  if (size >= 8) {
    double number = 0;
    std::int64_t integer = 0;
    std::memcpy(&number, data, sizeof number);
    std::memcpy(&integer, data, sizeof integer);
    checkNumber(number);
    checkInteger(integer);
  }
  return 0;
}
