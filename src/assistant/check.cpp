// The check command: the bridge's own probe, and its outcome written as the report writes it.
#include "assistant/check.h"

#include <charconv>
#include <cstdint>
#include <string_view>

#include "assistant/hints.h"
#include "common/console_input.h"
#include "common/options.h"
#include "common/text.h"
#include "printers/probe.h"

namespace {

constexpr OptionSpec kCheckOptions[] = {{.Name = "api-key"}};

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
  if (outcome.ok()) {
    appendLiveStatus(run.Out, outcome.value());
    run.Out.push_back('\n');
  } else {
    run.ExitStatus = 1;
    run.Err = escapeControls(errorText(outcome.error())) + "\n";
  }
  if (const std::optional<std::string> hint = hintFor(record, outcome)) {
    run.Err.append("Hint: ").append(*hint).push_back('\n');
  }
  return run;
}

CommandRun runCheck(const std::vector<std::string>& args, int inputFd) {
  CheckParse parsed = parseCheck(args, inputFd);
  if (!parsed.Record) return parsed.Usage;
  return checkRecord(*parsed.Record);
}
