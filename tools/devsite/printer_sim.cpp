// Simulated Moonraker and OctoPrint printers that answer in the shapes the real servers use.
#include "devsite/printer_sim.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "common/text.h"
#include "devsite/site.h"

namespace {

using OrderedJson = nlohmann::ordered_json;
using SortedJson = nlohmann::json;

constexpr double kAmbient = 22.0;
// Shares of one cycle; what they leave, 0.15, is standby, so their sum must stay below 1. A 200 s
// cycle heats for 30 s, prints for 120 s, stays complete for 20 s and stands by for 30 s.
constexpr double kHeatingShare = 0.15;
constexpr double kPrintingShare = 0.60;
constexpr double kCompleteShare = 0.10;
constexpr double kFilamentMillimetres = 1500.0;
constexpr std::int64_t kFileBytes = 524288;
constexpr int kLayers = 50;

double roundHundredths(double value) { return std::round(value * 100.0) / 100.0; }

// A heater that approaches its target exponentially while on and the room while off; it begins
// each cycle where the previous cycle's cooling left it, so the curve has no jumps.
struct HeaterCurve {
  double Target = 0;
  // A time constant: after this many seconds the gap to the target has shrunk to about 37 percent.
  // Both constants are divisors and must not be zero.
  double HeatTau = 1;  // seconds
  double CoolTau = 1;
};

// Gives the temperature `seconds` into a cycle without stepping through time. The heater is on for
// the first 75 percent of the cycle, heating and printing together, and cools for the rest.
double heaterTemperature(const HeaterCurve& curve, double cycleSeconds, double seconds) {
  const double heatEnd = cycleSeconds * (kHeatingShare + kPrintingShare);
  const double coolLength = cycleSeconds - heatEnd;
  // Cooling is taken from the full target here, not from `top`. That holds because the heated
  // stretch lasts 15 or 20 time constants with the values simulatePrint passes, so `top` is
  // practically the target. For a target of 220 and a cooling constant of a third of the cooling
  // time, start is 22 + 198 * e^-3, about 31.9.
  const double start = kAmbient + (curve.Target - kAmbient) * std::exp(-coolLength / curve.CoolTau);
  if (seconds < heatEnd) {
    return curve.Target - (curve.Target - start) * std::exp(-seconds / curve.HeatTau);
  }
  const double top = curve.Target - (curve.Target - start) * std::exp(-heatEnd / curve.HeatTau);
  return kAmbient + (top - kAmbient) * std::exp(-(seconds - heatEnd) / curve.CoolTau);
}

bool heatersOn(PrintPhase phase) {
  return phase == PrintPhase::Heating || phase == PrintPhase::Printing;
}

// The file stays loaded through Complete, so a finished print still reports its name and size;
// only Standby clears them.
bool hasFile(PrintPhase phase) { return phase != PrintPhase::Standby; }

double cycleSecondsOf(const DevPrinter& printer) {
  return static_cast<double>(printer.Cycle.count());
}

double printingSeconds(const DevPrinter& printer) {
  return cycleSecondsOf(printer) * kPrintingShare;
}

// A request without a key never matches, whatever key the printer has. Callers that allow open
// access must test for that before calling.
bool keyMatches(const DevPrinter& printer, const std::optional<std::string>& apiKey) {
  return apiKey && equalConstantTime(*apiKey, printer.APIKey);
}

// The ordered JSON type writes keys in the order given here, where nlohmann's default type would
// sort them.
WebAnswer moonrakerUnauthorized() {
  // Moonraker's own 401: its error object with the server's traceback text.
  OrderedJson body = {
      {"error",
       {{"code", 401},
        {"message", "Unauthorized"},
        {"traceback",
         "Traceback (most recent call last):\n\n  File "
         "\"/home/pi/moonraker/moonraker/components/authorization.py\", line 896, in "
         "authenticate_request\n    raise HTTPError(401, \"Unauthorized\")\n\n"
         "tornado.web.HTTPError: HTTP 401: Unauthorized (Unauthorized)\n"}}}};
  return {.Status = 401, .ContentType = "application/json; charset=UTF-8", .Body = body.dump()};
}

// Called only after keyMatches has failed, so a key that is present here is a wrong one, and its
// presence alone picks the message.
WebAnswer octoPrintForbidden(const std::optional<std::string>& apiKey) {
  // OctoPrint answers 403 both to a wrong key and to a request without one (the anonymous user
  // lacks the permission); its API errors are Flask's indented JSON with a closing line break.
  const SortedJson body = {
      {"error", apiKey ? "Invalid API key"
                       : "You don't have the permission to access the requested resource. It is "
                         "either read-protected or not readable by the server."}};
  // Both messages are fixed ASCII text, so dump's strict default has nothing to throw on. Answers
  // that carry a printer's file name need the replace handler instead.
  return {.Status = 403, .Body = body.dump(2) + "\n"};
}

// Builds one status object by name. Any name not tested falls through to display_status at the
// end, so a name added to kObjects in moonrakerQuery needs its own branch here. The fallback
// rounds progress down to tenths: 0.57 is reported as 0.5.
OrderedJson moonrakerObject(const DevPrinter& printer, const PrintSnapshot& snapshot,
                            std::string_view name) {
  const bool active = heatersOn(snapshot.Phase);
  const bool file = hasFile(snapshot.Phase);
  const double progress = snapshot.Progress;
  if (name == "webhooks") {
    return {{"state", "ready"}, {"state_message", "Printer is ready"}};
  }
  if (name == "print_stats") {
    // Heating is reported as "printing" too, so a client sees a running job with no progress
    // during warm-up.
    const char* state = active                                   ? "printing"
                        : snapshot.Phase == PrintPhase::Complete ? "complete"
                                                                 : "standby";
    // Counts printing only, while total_duration also includes the heating. In a 200 s cycle,
    // halfway through printing, this is 0.5 * 120 = 60 s and total_duration is 90 s; once complete
    // they are 120 s and 150 s.
    const double printDuration =
        snapshot.Phase == PrintPhase::Printing
            ? progress * printingSeconds(printer)
            : (snapshot.Phase == PrintPhase::Complete ? printingSeconds(printer) : 0.0);
    OrderedJson info = {{"total_layer", nullptr}, {"current_layer", nullptr}};
    if (file) {
      // Layers count from 1 and reach kLayers only at full progress: 0 gives 1, 0.5 gives 1 +
      // floor(24.5) = 25, and 1.0 gives 50.
      info = {{"total_layer", kLayers},
              {"current_layer", 1 + static_cast<int>(std::floor(progress * (kLayers - 1)))}};
    }
    return {{"filename", file ? printer.FileName : ""},
            {"total_duration", snapshot.PrintSeconds},
            {"print_duration", printDuration},
            {"filament_used", file ? roundHundredths(progress * kFilamentMillimetres) : 0.0},
            {"state", state},
            {"message", ""},
            {"info", info}};
  }
  if (name == "virtual_sdcard") {
    // Half progress gives byte 262144 of 524288; a complete print stands exactly at the file's
    // end.
    const auto position = static_cast<std::int64_t>(std::floor(progress * kFileBytes));
    return {{"file_path", file ? OrderedJson("/home/pi/printer_data/gcodes/" + printer.FileName)
                               : OrderedJson(nullptr)},
            {"progress", progress},
            {"is_active", active},
            {"file_position", file ? position : 0},
            {"file_size", file ? kFileBytes : 0}};
  }
  if (name == "extruder") {
    // can_extrude follows the temperature, not the phase, so it is false early in a warm-up from a
    // cold nozzle and can stay true for a while after the heater goes off.
    return {{"temperature", snapshot.NozzleTemp},
            {"target", snapshot.NozzleTarget},
            {"power", snapshot.Phase == PrintPhase::Heating    ? 1.0
                      : snapshot.Phase == PrintPhase::Printing ? 0.42
                                                               : 0.0},
            {"can_extrude", snapshot.NozzleTemp >= 170.0},
            {"pressure_advance", 0.0},
            {"smooth_time", 0.04},
            {"motion_queue", nullptr}};
  }
  if (name == "heater_bed") {
    return {{"temperature", snapshot.BedTemp},
            {"target", snapshot.BedTarget},
            {"power", snapshot.Phase == PrintPhase::Heating    ? 1.0
                      : snapshot.Phase == PrintPhase::Printing ? 0.3
                                                               : 0.0}};
  }
  // display_status: the slicer's M73 progress, which moves in steps behind the file's.
  return {{"progress", std::floor(progress * 10.0) / 10.0},
          {"message", active ? OrderedJson("Printing " + printer.FileName) : OrderedJson(nullptr)}};
}

// Warm-up counts as printing in the OctoPrint answers as well, matching the state that print_stats
// reports.
bool isPrinting(PrintPhase phase) { return heatersOn(phase); }

}  // namespace

const char* phaseName(PrintPhase phase) {
  switch (phase) {
    case PrintPhase::Heating:
      return "heating";
    case PrintPhase::Printing:
      return "printing";
    case PrintPhase::Complete:
      return "complete";
    case PrintPhase::Standby:
      return "standby";
  }
  // Reached only by a value that none of the cases above names.
  return "standby";
}

// Derives everything from the printer's settings and the elapsed time and keeps no state, so equal
// input gives an equal snapshot and calls may come in any order. It finds the position in the
// cycle, then the phase and progress, then the temperatures. The answer functions below format
// such a snapshot.
PrintSnapshot simulatePrint(const DevPrinter& printer, std::chrono::milliseconds elapsed) {
  using std::chrono::milliseconds;
  // The floor of 1 ms keeps a zero or negative cycle from causing a division by zero in the
  // remainder below and in the time constants.
  const std::int64_t cycleMs =
      std::max<std::int64_t>(1, std::chrono::duration_cast<milliseconds>(printer.Cycle).count());
  // The offset may be negative. C++'s % keeps the sign of the left side, so the sum below adds one
  // cycle before the last %. With a 200 s cycle, 450 s elapsed and an offset of -60 s it gives 50
  // - 60 + 200 = 190 s, which is in standby.
  const std::int64_t offsetMs = std::chrono::duration_cast<milliseconds>(printer.Offset).count();
  const std::int64_t elapsedMs = std::max<std::int64_t>(0, elapsed.count());
  // Whole milliseconds keep the position in the cycle exact however long the devsite runs.
  const std::int64_t inCycleMs = (elapsedMs % cycleMs + offsetMs % cycleMs + cycleMs) % cycleMs;
  const double cycle = static_cast<double>(cycleMs) / 1000.0;
  const double t = static_cast<double>(inCycleMs) / 1000.0;
  const double heatEnd = cycle * kHeatingShare;
  const double printEnd = heatEnd + cycle * kPrintingShare;
  const double completeEnd = printEnd + cycle * kCompleteShare;

  PrintSnapshot snapshot;
  snapshot.UptimeSeconds = static_cast<double>(elapsedMs) / 1000.0;
  // Each phase includes its start and excludes its end, so printing begins with progress 0 at
  // heatEnd. In a 200 s cycle the limits are 30, 150 and 170 s, and t = 90 gives (90 - 30) / 120 =
  // 0.5.
  if (t < heatEnd) {
    snapshot.Phase = PrintPhase::Heating;
  } else if (t < printEnd) {
    snapshot.Phase = PrintPhase::Printing;
    snapshot.Progress = (t - heatEnd) / (printEnd - heatEnd);
  } else if (t < completeEnd) {
    snapshot.Phase = PrintPhase::Complete;
    // Set outright, because consumers derive the last layer, the file's end and zero time left
    // from exactly 1.0.
    snapshot.Progress = 1.0;
  } else {
    snapshot.Phase = PrintPhase::Standby;
  }
  // Time since the cycle began, heating included. It stops at printEnd while the print is
  // complete: t = 160 in a 200 s cycle still gives 150.
  snapshot.PrintSeconds = snapshot.Phase == PrintPhase::Standby ? 0.0 : std::min(t, printEnd);

  // What heaterTemperature calls heatEnd is printEnd here, the moment the heaters go off; heatEnd
  // in this function is only the end of warm-up. Cooling therefore spans Complete and Standby, and
  // the shares must be changed with both functions in view.
  const double coolLength = cycle - printEnd;
  // The constants scale with the cycle, so short cycles warm up fully too. Warm-up lasts four
  // nozzle constants, which leaves about 2 percent of the gap: in a 200 s cycle with a target of
  // 220 the nozzle is near 216.6 when printing starts. The bed gets three constants and lags a
  // little more.
  const HeaterCurve nozzle{printer.NozzleTarget, heatEnd / 4.0, coolLength / 3.0};
  const HeaterCurve bed{printer.BedTarget, heatEnd / 3.0, coolLength / 2.0};
  // A little ripple while printing, as a real heater's regulation shows.
  const double ripple = snapshot.Phase == PrintPhase::Printing ? 0.3 * std::sin(t * 1.7) : 0.0;
  // The ripple is added after the curve is worked out, so it does not carry over into cooling. It
  // moves the nozzle by at most 0.3 degrees and the bed by 0.1.
  snapshot.NozzleTemp = roundHundredths(heaterTemperature(nozzle, cycle, t) + ripple);
  snapshot.BedTemp = roundHundredths(heaterTemperature(bed, cycle, t) + ripple / 3.0);
  // Outside these phases the snapshot keeps its initial targets, although the temperatures are
  // still falling from the printer's own.
  if (heatersOn(snapshot.Phase)) {
    snapshot.NozzleTarget = printer.NozzleTarget;
    snapshot.BedTarget = printer.BedTarget;
  }
  return snapshot;
}

// An empty key in the printer's settings opens the query to everyone; otherwise the key is checked
// before any data is built.
WebAnswer moonrakerQuery(const DevPrinter& printer, const PrintSnapshot& snapshot,
                         const std::vector<std::string>& objects,
                         const std::optional<std::string>& apiKey) {
  if (!printer.APIKey.empty() && !keyMatches(printer, apiKey)) return moonrakerUnauthorized();
  static constexpr std::string_view kObjects[] = {"webhooks", "print_stats", "virtual_sdcard",
                                                  "extruder", "heater_bed",  "display_status"};
  // Starting from an object makes a query that matches nothing answer with {} rather than null.
  OrderedJson status = OrderedJson::object();
  // The known names drive the outer loop, so the answer's order is fixed whatever order was asked
  // for. Unknown names are left out without an error, and the break makes a repeated name count
  // once.
  for (const std::string_view name : kObjects) {
    for (const std::string& wanted : objects) {
      if (wanted == name) {
        status[std::string(name)] = moonrakerObject(printer, snapshot, name);
        break;
      }
    }
  }
  const OrderedJson body = {
      {"result",
       {{"eventtime", roundHundredths(snapshot.UptimeSeconds + 1000.0)}, {"status", status}}}};
  // The file name comes from the printer's settings and may hold invalid UTF-8; dump would throw
  // on it by default, while replace writes U+FFFD.
  return {.ContentType = "application/json; charset=UTF-8",
          .Body = body.dump(-1, ' ', false, OrderedJson::error_handler_t::replace)};
}

// Unlike the Moonraker query, this has no open mode: a request without a key is refused even when
// the printer's own key is empty.
WebAnswer octoPrintPrinter(const DevPrinter& printer, const PrintSnapshot& snapshot,
                           std::string_view exclude, const std::optional<std::string>& apiKey) {
  if (!keyMatches(printer, apiKey)) return octoPrintForbidden(apiKey);
  std::vector<std::string> excluded;
  // Splits at commas. At the last part comma is set to the size, so start passes it and the loop
  // ends. The <= lets an empty list or a trailing comma yield one empty entry, which matches no
  // part and so excludes nothing.
  for (std::size_t start = 0; start <= exclude.size();) {
    std::size_t comma = exclude.find(',', start);
    if (comma == std::string_view::npos) comma = exclude.size();
    excluded.push_back(trimSpace(exclude.substr(start, comma - start)));
    start = comma + 1;
  }
  const auto wanted = [&excluded](std::string_view part) {
    for (const std::string& name : excluded) {
      if (name == part) return false;
    }
    return true;
  };
  const bool printing = isPrinting(snapshot.Phase);
  // Stays {} when all three parts are excluded.
  SortedJson body = SortedJson::object();
  if (wanted("state")) {
    // Only printing, ready and the text follow the phase. Complete and Standby look the same here;
    // octoPrintJob tells them apart by the file and the completion.
    body["state"] = {{"error", ""},
                     {"flags",
                      {{"cancelling", false},
                       {"closedOrError", false},
                       {"error", false},
                       {"finishing", false},
                       {"operational", true},
                       {"paused", false},
                       {"pausing", false},
                       {"printing", printing},
                       {"ready", !printing},
                       {"resuming", false},
                       {"sdReady", true}}},
                     {"text", printing ? "Printing" : "Operational"}};
  }
  if (wanted("temperature")) {
    body["temperature"] = {
        {"bed", {{"actual", snapshot.BedTemp}, {"offset", 0}, {"target", snapshot.BedTarget}}},
        {"tool0",
         {{"actual", snapshot.NozzleTemp}, {"offset", 0}, {"target", snapshot.NozzleTarget}}}};
  }
  if (wanted("sd")) body["sd"] = {{"ready", true}};
  return {.Body = body.dump(2, ' ', false, SortedJson::error_handler_t::replace) + "\n"};
}

WebAnswer octoPrintJob(const DevPrinter& printer, const PrintSnapshot& snapshot,
                       const std::optional<std::string>& apiKey) {
  if (!keyMatches(printer, apiKey)) return octoPrintForbidden(apiKey);
  const bool file = hasFile(snapshot.Phase);
  // The length of the printing phase alone, used for the estimate and the time left.
  const double printTime = printingSeconds(printer);
  // Starts with each key present and null, which is the standby answer as it stands; the block
  // below overwrites what a loaded file makes known.
  SortedJson job = {{"averagePrintTime", nullptr},
                    {"estimatedPrintTime", nullptr},
                    {"filament", {{"length", nullptr}, {"volume", nullptr}}},
                    {"file",
                     {{"date", nullptr},
                      {"name", nullptr},
                      {"origin", nullptr},
                      {"path", nullptr},
                      {"size", nullptr}}},
                    {"lastPrintTime", nullptr},
                    {"user", nullptr}};
  SortedJson progress = {{"completion", nullptr},
                         {"filepos", nullptr},
                         {"printTime", nullptr},
                         {"printTimeLeft", nullptr},
                         {"printTimeLeftOrigin", nullptr}};
  if (file) {
    job["estimatedPrintTime"] = printTime;
    // Replaces the whole object, so with a file loaded the lengths sit under tool0 instead of
    // directly under filament.
    job["filament"] = {{"tool0", {{"length", kFilamentMillimetres}, {"volume", 0.0}}}};
    job["file"] = {{"date", 1797378794}, {"display", printer.FileName}, {"name", printer.FileName},
                   {"origin", "local"},  {"path", printer.FileName},    {"size", kFileBytes}};
    job["user"] = "devsite";
    const auto seconds = static_cast<std::int64_t>(snapshot.PrintSeconds);
    // printTime includes heating but printTimeLeft does not, so their sum differs from the
    // estimate. At 90 s of a 200 s cycle, completion is 50, printTime 90 and printTimeLeft 60.
    // Rounding up keeps the time left at 1 or more until progress reaches 1.0, where it becomes 0.
    progress = {{"completion", snapshot.Progress * 100.0},
                {"filepos", static_cast<std::int64_t>(std::floor(snapshot.Progress * kFileBytes))},
                {"printTime", seconds},
                {"printTimeLeft",
                 static_cast<std::int64_t>(std::ceil((1.0 - snapshot.Progress) * printTime))},
                {"printTimeLeftOrigin", "estimate"}};
  }
  const SortedJson body = {{"job", job},
                           {"progress", progress},
                           {"state", isPrinting(snapshot.Phase) ? "Printing" : "Operational"}};
  return {.Body = body.dump(2, ' ', false, SortedJson::error_handler_t::replace) + "\n"};
}
