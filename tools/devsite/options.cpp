// Options of quorvel-devsite and the printers file, read strictly: a typo is an error, not a
// silent default.
#include "devsite/options.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "common/json_read.h"
#include "common/text.h"

namespace {

// Limits in seconds, shared by --cycle-seconds and the file's "cycleSeconds". The upper one, 24
// hours, also bounds "offsetSeconds".
constexpr std::int64_t kShortestCycle = 20;
constexpr std::int64_t kLongestCycle = 86400;
constexpr std::int64_t kLongestHoldMs = 25000;  // well inside the bridge's 30 s poll deadline

Error invalid(std::string message) { return makeError(std::move(message)); }

// Reads the whole text as a decimal number within low and high, both included. The option name
// comes without dashes and is used only in the message.
Result<std::int64_t> wholeNumber(std::string_view option, std::string_view text, std::int64_t low,
                                 std::int64_t high) {
  std::int64_t value = 0;
  const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the end must be compared: "80x"
  // reads as 80 but leaves "x" and is refused. It also takes no leading space or plus sign, and
  // reports a number too large for 64 bits as a fault.
  if (text.empty() || fault != std::errc() || end != text.data() + text.size() || value < low ||
      value > high) {
    return invalid("--" + std::string(option) + ": " + quoteText(text) +
                   " is not a whole number from " + std::to_string(low) + " to " +
                   std::to_string(high));
  }
  return value;
}

// An empty code is refused because an empty Code in the options means that none was given, and the
// server then draws a random one. The ranges are spelled out so that the locale has no say.
bool isCodeText(std::string_view code) {
  if (code.empty()) return false;
  for (const char c : code) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// One printer as the file gives it, before the checks.
struct PrinterEntry {
  DevPrinter Printer{};
  // Kept as plain integers until checkPrinter has tested their range. The values here apply when
  // the file leaves the field out.
  std::int64_t Cycle = 120, Offset = 0;
  // Optional because 0 is a valid target, so a missing field needs a state of its own to keep the
  // default.
  std::optional<double> NozzleTarget{}, BedTarget{};
};

// One printer of the file, index counted from 1 for the messages.
Result<DevPrinter> checkPrinter(PrinterEntry entry, std::size_t index) {
  // Messages name the printer by its position until the id is known, and by its id from then on.
  const std::string where = "printer " + std::to_string(index);
  DevPrinter& printer = entry.Printer;
  const std::int64_t cycle = entry.Cycle, offset = entry.Offset;
  const std::optional<double>& nozzleTarget = entry.NozzleTarget;
  const std::optional<double>& bedTarget = entry.BedTarget;
  // Trimmed before it is stored, so "a" and " a " count as the same id in the duplicate check of
  // parsePrintersFile.
  printer.ID = trimSpace(printer.ID);
  if (printer.ID.empty()) return invalid(where + ": \"id\" is required");
  const std::string named = "printer " + quoteText(printer.ID);
  if (printer.Name.empty()) printer.Name = printer.ID;
  // startDevsite uses the same test, an empty Host, to decide which printers to simulate. The
  // rules below are for those only, so the kind, port and cycle of a printer with a host are not
  // checked here.
  if (!printer.Host.empty()) return printer;  // outside the devsite: passed on as given

  printer.Kind = toLowerSimple(trimSpace(printer.Kind));
  // The simulated Klipper printer answers through Moonraker's API, so both names lead to one kind,
  // which is also the default.
  if (printer.Kind == "moonraker" || printer.Kind.empty()) printer.Kind = "klipper";
  // addPrinterRoutes looks only for "octoprint" and gives every other kind the Klipper routes, so
  // a misspelt kind has to be stopped here.
  if (printer.Kind != "klipper" && printer.Kind != "octoprint") {
    return invalid(named + ": a simulated printer is of kind \"klipper\" or \"octoprint\"");
  }
  // startDevsite narrows the port to int before binding, and takes 0 as a request for any free
  // port.
  if (printer.Port < 0 || printer.Port > 65535) {
    return invalid(named + ": \"port\" must be from 0 (any free port) to 65535");
  }
  // Trimming is only for the test; the key itself is kept exactly as the file gives it.
  if (printer.Kind == "octoprint" && trimSpace(printer.APIKey).empty()) {
    return invalid(named + ": a simulated OctoPrint printer needs an \"apiKey\"");
  }
  if (cycle < kShortestCycle || cycle > kLongestCycle) {
    return invalid(named + ": \"cycleSeconds\" must be from " + std::to_string(kShortestCycle) +
                   " to " + std::to_string(kLongestCycle));
  }
  // Bounded by the longest cycle, not by this printer's own: an offset of 300 with a cycle of 120
  // is accepted.
  if (offset < 0 || offset > kLongestCycle) {
    return invalid(named + ": \"offsetSeconds\" must be from 0 to " +
                   std::to_string(kLongestCycle));
  }
  printer.Cycle = std::chrono::seconds(cycle);
  printer.Offset = std::chrono::seconds(offset);
  if (printer.FileName.empty()) printer.FileName = "demo-print.gcode";
  // Set before the table below is applied, so a "nozzleTarget" from the file still wins. A Klipper
  // printer keeps the default of DevPrinter.
  if (printer.Kind == "octoprint") printer.NozzleTarget = 200;
  // Given and Out are references, so writing to Out in the loop changes the printer itself.
  const struct {
    const char* Name;
    const std::optional<double>& Given;
    double Highest;
    double& Out;
  } targets[] = {{"nozzleTarget", nozzleTarget, 350, printer.NozzleTarget},
                 {"bedTarget", bedTarget, 150, printer.BedTarget}};
  for (const auto& target : targets) {
    if (!target.Given) continue;
    // Written as a negated range so that a NaN, for which every comparison is false, is refused as
    // well.
    if (!(*target.Given >= 0 && *target.Given <= target.Highest)) {
      // The cast gives "350" in the message, where to_string of a double would give "350.000000".
      return invalid(named + ": \"" + target.Name + "\" must be from 0 to " +
                     std::to_string(static_cast<int>(target.Highest)));
    }
    target.Out = *target.Given;
  }
  return printer;
}

}  // namespace

// Accepts "--name value", "--name=value" and both with a single dash. The first error ends the
// parsing; an option given twice keeps its last value. --help only sets a flag, so a mistake
// elsewhere on the line is still reported.
Result<DevsiteOptions> parseDevsiteOptions(const std::vector<std::string>& args) {
  DevsiteOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') return invalid("unexpected argument " + quoteText(arg));
    arg.remove_prefix(arg.rfind("--", 0) == 0 ? 2 : 1);
    std::string name(arg);
    std::optional<std::string> value;
    // Splits at the first "=" only, so the value may hold more of them: "--octoprint-key=a=b"
    // gives the key "a=b".
    if (const std::size_t equals = arg.find('='); equals != std::string_view::npos) {
      name = std::string(arg.substr(0, equals));
      value = std::string(arg.substr(equals + 1));
    }
    if (name == "help" || name == "h") {
      options.Help = true;
      continue;
    }
    // The last else of the chain below relies on this set: it takes whatever is left as the
    // OctoPrint key. A name added here needs a branch of its own, or its value ends up there.
    static const std::set<std::string> kKnown = {
        "port",         "hold-ms",        "code",          "account",      "printers",
        "klipper-port", "octoprint-port", "octoprint-key", "cycle-seconds"};
    // Tested before a value is fetched, so a misspelt option at the end of the line is called
    // unknown and not short of a value.
    if (kKnown.count(name) == 0) return invalid("unknown option " + quoteText(args[i]));
    if (!value) {
      if (i + 1 >= args.size()) return invalid("--" + name + " needs a value");
      // Takes the next argument whatever it looks like, even one with a leading dash, and steps i
      // past it. An empty value after "=" counts as given and does not get here.
      value = args[++i];
    }
    if (name == "port" || name == "klipper-port" || name == "octoprint-port") {
      Result<std::int64_t> port = wholeNumber(name, *value, 0, 65535);
      if (!port.ok()) return port.error();
      const int number = static_cast<int>(port.value());
      if (name == "port") options.Port = number;
      if (name == "klipper-port") options.KlipperPort = number;
      if (name == "octoprint-port") options.OctoPrintPort = number;
    } else if (name == "hold-ms") {
      // 0 is allowed and makes the server answer a poll without a wait.
      Result<std::int64_t> hold = wholeNumber(name, *value, 0, kLongestHoldMs);
      if (!hold.ok()) return hold.error();
      options.Hold = std::chrono::milliseconds(hold.value());
    } else if (name == "cycle-seconds") {
      Result<std::int64_t> cycle = wholeNumber(name, *value, kShortestCycle, kLongestCycle);
      if (!cycle.ok()) return cycle.error();
      options.Cycle = std::chrono::seconds(cycle.value());
    } else if (name == "code") {
      // The code is printed inside a command to copy; only these characters stay one word.
      if (!isCodeText(*value)) return invalid("--code: use letters, digits, \"-\" and \"_\" only");
      options.Code = *value;
    } else if (name == "account") {
      options.AccountName = *value;
    } else if (name == "printers") {
      // An empty name would look like no file at all to devsitePrinters, which would quietly use
      // the default printers.
      if (value->empty()) return invalid("--printers needs a file name");
      options.PrintersFile = *value;
    } else {
      if (trimSpace(*value).empty()) return invalid("--octoprint-key must not be blank");
      options.OctoPrintKey = *value;
    }
  }
  // Done after the loop, so the order of the options does not matter. The default-printer options
  // are tested for being given, not for their value: "--klipper-port 0" conflicts with --printers
  // too.
  if (!options.PrintersFile.empty() &&
      (options.KlipperPort || options.OctoPrintPort || options.OctoPrintKey || options.Cycle)) {
    return invalid(
        "--printers sets every printer; --klipper-port, --octoprint-port, --octoprint-key and "
        "--cycle-seconds are for the default printers only");
  }
  return options;
}

// The defaults and the sample file are plain text here, so a default changed in the code has to be
// changed here as well.
std::string devsiteUsage() {
  return "Usage: quorvel-devsite [options]\n"
         "A stand-in Quorvel website with simulated printers, all on 127.0.0.1, for trials of\n"
         "quorvel-bridge. Stop it with Ctrl-C.\n"
         "\n"
         "  --port N             website port (default 8780; 0 picks a free port)\n"
         "  --hold-ms N          how long a poll waits before it is answered (default 2000)\n"
         "  --code CODE          pairing code (default: a random code, new after a disconnect)\n"
         "  --account NAME       account name the bridge is paired with (default \"Demo Print "
         "Shop\")\n"
         "  --printers FILE      printers from a JSON file instead of the two defaults\n"
         "  --klipper-port N     port of the default Klipper printer (default 0: a free port)\n"
         "  --octoprint-port N   port of the default OctoPrint printer (default 0: a free port)\n"
         "  --octoprint-key KEY  API key of the default OctoPrint printer\n"
         "  --cycle-seconds N    length of one simulated print, heating to standby (default "
         "120)\n"
         "  --help               show this text\n"
         "\n"
         "Printers file: {\"printers\": [{\"id\": \"bench-1\", \"name\": \"Bench 1\", \"kind\": "
         "\"klipper\",\n"
         "  \"port\": 0, \"apiKey\": \"\", \"file\": \"cube.gcode\", \"cycleSeconds\": 120, "
         "\"offsetSeconds\": 0,\n"
         "  \"nozzleTarget\": 210, \"bedTarget\": 60}]}. Kinds: klipper, octoprint (needs "
         "apiKey).\n"
         "A printer with a \"host\" is not simulated: the website lists it with that host, "
         "port,\n"
         "kind and apiKey, and the bridge contacts it.\n";
}

// These printers do not pass through checkPrinter; their ports, cycle and key were checked in
// parseDevsiteOptions. The offset is worked out in whole seconds, multiplying first: a cycle of
// 120 gives 240 / 5 = 48.
std::vector<DevPrinter> defaultPrinters(const DevsiteOptions& options) {
  const std::chrono::seconds cycle = options.Cycle.value_or(std::chrono::seconds(120));
  DevPrinter klipper{.ID = "bench-klipper",
                     .Name = "Bench Klipper",
                     .Kind = "klipper",
                     .Port = options.KlipperPort.value_or(0),
                     .FileName = "calibration-cube.gcode",
                     .Cycle = cycle};
  // The second printer runs 40 % of a cycle ahead, so the two are seldom in the same phase.
  DevPrinter octoPrint{.ID = "bench-octoprint",
                       .Name = "Bench OctoPrint",
                       .Kind = "octoprint",
                       .APIKey = options.OctoPrintKey.value_or("DEVSITE-OCTOPRINT-KEY"),
                       .Port = options.OctoPrintPort.value_or(0),
                       .FileName = "phone-stand.gcode",
                       .Cycle = cycle,
                       .Offset = cycle * 2 / 5,
                       .NozzleTarget = 200};
  return {klipper, octoPrint};
}

// The decoder writes each list element into one scratch entry, and keep() moves it to the list.
// The checks run afterwards, in file order, so the first bad printer is the one reported.
Result<std::vector<DevPrinter>> parsePrintersFile(std::string_view text) {
  struct Entries {
    std::vector<PrinterEntry> Kept{};
    PrinterEntry Entry{};
    void keep(std::string_view) {
      Kept.push_back(std::move(Entry));
      // Reset in place: the field table points into this very object, and without the reset a
      // field missing from the next printer would keep the value of the one before.
      Entry = PrinterEntry{};
    }
    void clear() { Kept.clear(); }
  } collected;
  PrinterEntry& entry = collected.Entry;
  DevPrinter& read = entry.Printer;
  // The targets go to the entry's optionals and not to the printer's own members, so that
  // checkPrinter can test them and leave the default when they are absent.
  const JsonField entryFields[] = {{"id", &read.ID},
                                   {"name", &read.Name},
                                   {"kind", &read.Kind},
                                   {"apiKey", &read.APIKey},
                                   {"file", &read.FileName},
                                   {"host", &read.Host},
                                   {"port", &read.Port},
                                   {"cycleSeconds", &entry.Cycle},
                                   {"offsetSeconds", &entry.Offset},
                                   {"nozzleTarget", &entry.NozzleTarget},
                                   {"bedTarget", &entry.BedTarget}};
  bool listed = false;
  JsonEach list = jsonEach(JsonShape::Array, entryFields, collected);
  // Records that "printers" was there, so a document without the list is refused below and does
  // not pass as one with no printers.
  list.Seen = &listed;
  const JsonField fields[] = {{"printers", list}};
  if (JsonDecoding decoded = decodeJson(text, "printers file", fields); decoded.Error) {
    return wrapError("printers file: %w", std::move(*decoded.Error));
  }
  if (!listed) return invalid("printers file: expected {\"printers\": [...]}");
  std::vector<PrinterEntry>& entries = collected.Kept;
  std::vector<DevPrinter> printers;
  std::set<std::string> ids;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Result<DevPrinter> printer = checkPrinter(std::move(entries[i]), i + 1);
    if (!printer.ok()) return wrapError("printers file: %w", printer.error());
    // Ids must be unique because the start lines match simulated printers to listed ones by id,
    // and job ids are built from them.
    if (!ids.insert(printer.value().ID).second) {
      return invalid("printers file: printer " + quoteText(printer.value().ID) +
                     ": the id is used twice");
    }
    printers.push_back(std::move(printer.value()));
  }
  return printers;
}

Result<std::vector<DevPrinter>> loadPrintersFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    // errno is read right after the failed open, before other calls can change it.
    return makeError("printers file " + quoteText(path) + ": " + std::strerror(errno));
  }
  std::ostringstream text;
  // The file is read whole. An empty one leaves the text empty, so it is up to the parser to judge
  // it.
  text << file.rdbuf();
  return parsePrintersFile(text.str());
}

// Called by main before any server starts, so a faulty printers file ends the program with nothing
// to shut down.
Result<std::vector<DevPrinter>> devsitePrinters(const DevsiteOptions& options) {
  if (options.PrintersFile.empty()) return defaultPrinters(options);
  return loadPrintersFile(options.PrintersFile);
}
