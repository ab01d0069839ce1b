// The pairing file's content: decoding stores strings or reports an error, and a record
// it decoded is written by encodeConfig in a form that decodes to the same record.
#include "pairing/pairing_file.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "pairing/origin.h"

namespace {

bool sameRecord(const config& a, const config& b) {
  return a.Origin == b.Origin && a.DeviceID == b.DeviceID && a.DeviceSecret == b.DeviceSecret &&
         a.QuorvelName == b.QuorvelName;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  config record;
  if (MaybeError failed = decodeConfig(inputText(data, size), record)) {
    return 0;
  }
  // What loading checks next; the origin's own properties are the origin target's.
  (void)normalizeOrigin(record.Origin);

  const std::string written = encodeConfig(record);
  FUZZ_CHECK(written.rfind("{\n", 0) == 0 && written.back() == '}');
  config again;
  FUZZ_CHECK(!decodeConfig(written, again));
  FUZZ_CHECK(sameRecord(again, record));
  return 0;
}
