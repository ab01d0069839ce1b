// The pair command's option syntax, prompt and messages.
#include "pairing/pair_command.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "common/console_input.h"
#include "common/host_name.h"
#include "common/options.h"
#include "common/text.h"
#include "log.h"
#include "pairing/claim.h"
#include "pairing/pairing_file.h"

namespace {

// In byte order of the names, as the usage text lists them.
constexpr OptionSpec kOptions[] = {
    {.Name = "code", .Help = "Pairing code from Printers"},
    {.Name = "name", .Help = "Name for this computer"},
    {.Name = "url", .Help = "Quorvel website"},
};

PairParse fail(std::string message, const std::string& defaultName) {
  return {std::nullopt, 2, message + "\n" + pairUsage(defaultName)};
}

std::string* optionField(PairOptions& options, std::string_view name) {
  if (name == "code") return &options.Code;
  if (name == "name") return &options.Name;
  if (name == "url") return &options.URL;
  return nullptr;
}

}  // namespace

std::string pairUsage(const std::string& defaultName) {
  std::string usage = "Usage of pair:\n";
  for (const OptionSpec& option : kOptions) {
    usage.append("  -").append(option.Name).append(" string\n    \t").append(option.Help);
    const std::string defaultValue = option.Name == "name" ? defaultName
                                     : option.Name == "url" ? std::string(kDefaultOrigin)
                                                            : std::string();
    if (!defaultValue.empty()) usage.append(" (default ").append(quoteText(defaultValue)).append(")");
    usage.push_back('\n');
  }
  return usage;
}

PairParse parsePairOptions(const std::vector<std::string>& args, const std::string& defaultName) {
  // The words after the options are ignored: "pair now -code X" prompts for the code.
  const ParsedOptions parsed = parseOptions(args, kOptions, WordPlace::AfterOptions);
  // The parser stops at the first bad option, so a help request it saw came before any: it wins.
  if (parsed.Help) return {std::nullopt, 0, pairUsage(defaultName)};
  if (!parsed.Problem.empty()) return fail(parsed.Problem, defaultName);
  PairOptions options{std::string(kDefaultOrigin), std::string(), defaultName};
  for (const auto& [name, value] : parsed.Values) *optionField(options, name) = value;
  return {options, 0, {}};
}

int runPair(const std::vector<std::string>& args) {
  const std::string host = hostname();
  PairParse parsed = parsePairOptions(args, host);
  if (!parsed.Options) {
    writeConsole(STDERR_FILENO, parsed.Message);
    std::exit(parsed.ExitStatus);
  }
  PairOptions& options = *parsed.Options;
  if (trimSpace(options.Code).empty()) {
    writeConsole(STDOUT_FILENO, "Pairing code from Printers: ");
    if (std::optional<std::string> line = readLine(STDIN_FILENO)) options.Code = trimSpace(*line);
  }
  Result<config> paired = claimPairing(options.URL, options.Code, options.Name);
  if (!paired.ok()) {
    writeConsole(STDERR_FILENO, escapeControls(errorText(paired.error())) + "\n");
    return 1;
  }
  // The account's name is the website's to choose.
  writeConsole(STDOUT_FILENO, "Paired with " + escapeControls(paired.value().QuorvelName) +
                                  ". Credentials stored in " + configPath() + "\n");
  writeConsole(STDOUT_FILENO, "Keeping this window open to report printer status.\n");
  return 0;
}
