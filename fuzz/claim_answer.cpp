// The website's answer to a claim: decoding ends in an answer or an error, and the
// answer reads back the same after being written in our JSON form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "common/json_write.h"
#include "pairing/claim.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Result<ClaimAnswer> answer = decodeClaimAnswer(inputText(data, size));
  if (!answer.ok()) {
    return 0;
  }
  const ClaimAnswer& claim = answer.value();
  std::string written = "{\"deviceId\":";
  appendJsonString(written, claim.DeviceID);
  written.append(",\"deviceSecret\":");
  appendJsonString(written, claim.DeviceSecret);
  written.append(",\"quorvelName\":");
  appendJsonString(written, claim.QuorvelName);
  written.append(",\"error\":");
  appendJsonString(written, claim.Error);
  written.push_back('}');

  const Result<ClaimAnswer> again = decodeClaimAnswer(written);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again.value().DeviceID == claim.DeviceID);
  FUZZ_CHECK(again.value().DeviceSecret == claim.DeviceSecret);
  FUZZ_CHECK(again.value().QuorvelName == claim.QuorvelName);
  FUZZ_CHECK(again.value().Error == claim.Error);
  return 0;
}
