// OctoPrint's printer and job answers. An input is one byte for the printer answer's status
// (even: 200, odd: 409, OctoPrint without a printer), then the printer body, a NUL, and the job
// body. Mapping ends in a live status with the properties every status has, or, only for a 200,
// in "OctoPrint response was not JSON".
#include "printers/octoprint.h"

#include <cstddef>
#include <cstdint>

#include "check.h"
#include "live_status_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int printerStatus = data[0] % 2 == 0 ? 200 : 409;
  const auto bodies = splitFields(inputText(data + 1, size - 1), 2);
  const printer record{.ID = "printer-2",
                       .Name = "Bench",
                       .Kind = "octoprint",
                       .Host = "127.0.0.1",
                       .APIKey = "KEY"};
  const Result<liveStatus> status = parseOctoPrint(bodies[0], printerStatus, bodies[1], record);
  if (!status.ok()) {
    FUZZ_CHECK(printerStatus == 200);
    FUZZ_CHECK(errorText(status.error()) == "OctoPrint response was not JSON");
    return 0;
  }
  checkLiveStatus(status.value(), record, "octoprint");
  return 0;
}
