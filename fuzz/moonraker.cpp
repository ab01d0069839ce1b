// Moonraker's object-query answer: mapping ends in a live status with the properties every
// status has, or in "Moonraker response was not JSON".
#include "printers/moonraker.h"

#include <cstddef>
#include <cstdint>

#include "check.h"
#include "live_status_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const printer record{.ID = "printer-1", .Name = "Bench", .Kind = "klipper", .Host = "127.0.0.1"};
  const Result<liveStatus> status = parseMoonraker(inputText(data, size), record);
  if (!status.ok()) {
    FUZZ_CHECK(errorText(status.error()) == "Moonraker response was not JSON");
    return 0;
  }
  checkLiveStatus(status.value(), record, "klipper");
  return 0;
}
