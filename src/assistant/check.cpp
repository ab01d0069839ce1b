// The check command: the bridge's own probe, and its outcome written as the report writes it.
#include "assistant/check.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "assistant/hints.h"
#include "common/console_input.h"
#include "common/json_write.h"
#include "common/options.h"
#include "common/text.h"
#include "printers/probe.h"

namespace {

constexpr OptionSpec kCheckOptions[] = {{.Name = "api-key"}};

// The kinds the website offers. The probe reads every other kind as Moonraker, and so does the
// check, but a kind the website does not offer is likely a slip the user should hear of.
bool isOfferedKind(const std::string& kind) {
  const std::string word = toLowerSimple(trimSpace(kind));
  return std::any_of(std::begin(kWebsiteKinds), std::end(kWebsiteKinds),
                     [&](const KindWord& offered) { return offered.Word == word; });
}

}  // namespace

CheckParse parseCheck(const std::vector<std::string>& args, int inputFd) {
  const ParsedOptions parsed = parseOptions(args, kCheckOptions, WordPlace::AmongOptions);
  if (!parsed.Problem.empty()) return {std::nullopt, usageError(parsed.Problem)};
  if (parsed.Help) return {std::nullopt, {0, std::string(), printersUsage()}};
  if (parsed.Words.size() < 2 || parsed.Words.size() > 3) {
    return {std::nullopt, usageError("check takes KIND HOST [PORT]")};
  }
  printer record{.Kind = parsed.Words[0], .Host = parsed.Words[1]};
  if (parsed.Words.size() == 3) {
    // Any whole number goes into the record, as the website's would: the probe itself says
    // which ports it refuses, in its own words.
    const std::string& text = parsed.Words[2];
    const char* end = text.data() + text.size();
    const auto [stop, fault] = std::from_chars(text.data(), end, record.Port);
    if (text.empty() || fault != std::errc() || stop != end) {
      return {std::nullopt, usageError("invalid port " + quoteText(text) + ": a whole number")};
    }
  }
  if (const auto key = parsed.Values.find("api-key"); key != parsed.Values.end()) {
    if (key->second == "-") {
      std::optional<std::string> line = readLine(inputFd);
      if (!line) return {std::nullopt, usageError("-api-key -: no line on standard input")};
      record.APIKey = std::move(*line);
    } else {
      record.APIKey = key->second;
    }
  }
  return {std::move(record), {}};
}

CommandRun checkRecord(const printer& record) {
  const Result<liveStatus> outcome = probePrinter(record);
  CommandRun run;
  if (!isOfferedKind(record.Kind)) {
    run.Err = "Note: the kind " + quoteText(record.Kind) +
              " is not one the website offers (klipper or moonraker, octoprint, bambu): it was "
              "asked as Moonraker, as the bridge asks it.\n";
  }
  // The printer's texts reach a terminal: nothing in them may act on it, and the status stays
  // the same JSON as the report's.
  if (outcome.ok()) {
    std::string status;
    appendLiveStatus(status, outcome.value());
    run.Out = consoleSafeJson(status) + "\n";
  } else {
    run.ExitStatus = 1;
    run.Err += escapeControls(errorText(outcome.error())) + "\n";
  }
  // Looked at only when it matters: a connection to the Avahi daemon and a file read.
  const bool nameNotFound =
      !outcome.ok() && networkCause(outcome.error()) == NetworkCause::CouldNotResolveHost;
  const NameLookup lookup = nameNotFound ? nameLookupHere() : NameLookup{};
  if (const std::optional<std::string> hint = hintFor(record, outcome, lookup)) {
    run.Err.append("Hint: ").append(escapeControls(*hint)).push_back('\n');
  }
  return run;
}

CommandRun runCheck(const std::vector<std::string>& args, int inputFd) {
  CheckParse parsed = parseCheck(args, inputFd);
  if (!parsed.Record) return parsed.Usage;
  return checkRecord(*parsed.Record);
}
