// Asking one printer what it is doing: Moonraker's object query or OctoPrint's two requests.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "printers/records.h"

struct FormedURLs;  // http/request.h

// What the probe asks, after the base URL: Moonraker's object query for the six objects the
// mapping reads, and OctoPrint's printer state (the job follows only when this one answers).
inline constexpr std::string_view kMoonrakerQuery =
    "/printer/objects/query?webhooks&print_stats&virtual_sdcard&extruder&heater_bed&display_status";
inline constexpr std::string_view kOctoPrintPrinterQuery = "/api/printer?exclude=sd";

// The live status of the printer that `record` names, or the error the report carries instead.
// Refuses Bambu printers and hosts outside the shop network before anything is sent;
// otherwise the errors are those of the target, the URL and HTTP layers, a status Moonraker or
// OctoPrint should not answer, and an answer that is not the JSON expected (with the cause
// NetworkCause::TooLarge as well when only the answer's first 1 MiB was read). Each of the
// probe's own failures, those of the target included, carries its ProbeCause. With `formed`,
// request URLs are formed there, once for every probe of a poll that asks the same printer.
Result<liveStatus> probePrinter(const printer& record, FormedURLs* formed = nullptr);

// OctoPrint at `baseURL` ("http://host:port"): /api/printer?exclude=sd, then /api/job, both with
// the record's APIKey. A blank key is refused before any request. The job request can only
// add the file and progress: its failure is never reported.
Result<liveStatus> probeOctoPrint(const std::string& baseURL, const printer& record,
                                  FormedURLs* formed = nullptr);
