// Simulated printers: where a print stands at any moment of its cycle, and what a Moonraker or an
// OctoPrint server answers about it. The state is a function of elapsed time alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devsite/site.h"

// One printer of the devsite, from the defaults or the printers file.
struct DevPrinter {
  std::string ID{};
  std::string Name{};
  std::string Kind = "klipper";  // simulated: "klipper" or "octoprint"
  std::string APIKey{};          // required by a simulated OctoPrint; optional for Moonraker
  std::string Host{};     // set: a printer outside the devsite, listed as given, not simulated
  std::int64_t Port = 0;  // simulated: the loopback port to listen on, 0 for any free one
  std::string FileName = "demo-print.gcode";
  std::chrono::seconds Cycle{120};  // one print from heating to the end of standby
  std::chrono::seconds Offset{0};   // how far into its cycle the printer is at start
  double NozzleTarget = 210;
  double BedTarget = 60;
};

enum class PrintPhase { Heating, Printing, Complete, Standby };

// Where a simulated print stands. Temperatures in degrees Celsius, rounded to 0.01 as Klipper
// reports them; targets are 0 while the heaters are off.
struct PrintSnapshot {
  PrintPhase Phase = PrintPhase::Standby;
  double Progress = 0;      // fraction of the file printed, 0 to 1
  double PrintSeconds = 0;  // since the print began, heating included; 0 in standby
  double NozzleTemp = 0;
  double NozzleTarget = 0;
  double BedTemp = 0;
  double BedTarget = 0;
  double UptimeSeconds = 0;  // since the printer started
};

// The cycle: heating for 15 % of it (targets set, temperatures rising), printing for 60 % with
// progress rising from 0 to 1, complete for 10 % (heaters off, the file still shown), standby
// for the rest. `elapsed` counts from the printer's start; the printer's Offset is added.
PrintSnapshot simulatePrint(const DevPrinter& printer, std::chrono::milliseconds elapsed);

const char* phaseName(PrintPhase phase);

// Moonraker's GET /printer/objects/query with the object names of the query (such as webhooks
// and print_stats): 200 {"result":{"eventtime":...,"status":{...}}} holding the requested objects
// that a Klipper printer has. When the printer has an API key, a missing or different X-Api-Key
// (`apiKey` empty when the header was absent) answers 401 with Moonraker's error body.
WebAnswer moonrakerQuery(const DevPrinter& printer, const PrintSnapshot& snapshot,
                         const std::vector<std::string>& objects,
                         const std::optional<std::string>& apiKey);

// OctoPrint's GET /api/printer with its `exclude` list (comma separated: state, temperature,
// sd), and GET /api/job. Both answer 403 {"error": ...} without the printer's X-Api-Key, as
// OctoPrint does.
WebAnswer octoPrintPrinter(const DevPrinter& printer, const PrintSnapshot& snapshot,
                           std::string_view exclude, const std::optional<std::string>& apiKey);
WebAnswer octoPrintJob(const DevPrinter& printer, const PrintSnapshot& snapshot,
                       const std::optional<std::string>& apiKey);
