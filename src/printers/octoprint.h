// Mapping OctoPrint's printer and job answers to a live status.
#pragma once

#include <string_view>

#include "common/error.h"
#include "printers/records.h"

// The live status ("octoprint" source) from the answer to /api/printer?exclude=sd and the body
// of /api/job (empty when that request gave nothing usable). With printerStatus 200 the printer
// body must be one JSON object or null with the right types on the paths read, else the error
// is "OctoPrint response was not JSON"; any other status means OctoPrint has no
// printer connected, and the printer body is not read. The job body never causes an error.
Result<liveStatus> parseOctoPrint(std::string_view printerBody, int printerStatus,
                                  std::string_view jobBody, const printer& record);
