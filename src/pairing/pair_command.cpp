// The pair command's option syntax, prompt and messages.
#include "pairing/pair_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "common/text.h"
#include "log.h"
#include "pairing/claim.h"
#include "pairing/pairing_file.h"

namespace {

constexpr std::size_t kLongestLine = 64 * 1024;

struct OptionInfo {
  std::string_view Name;
  std::string_view Help;
};
// In byte order of the names, as the usage text lists them.
constexpr OptionInfo kOptions[] = {
    {"code", "Pairing code from Printers"},
    {"name", "Name for this computer"},
    {"url", "Quorvel website"},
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
  for (const OptionInfo& option : kOptions) {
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
  PairOptions options{std::string(kDefaultOrigin), std::string(), defaultName};
  for (std::size_t at = 0; at < args.size(); ++at) {
    const std::string& arg = args[at];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string_view name = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg, defaultName);
    }
    std::optional<std::string> value;
    if (const std::size_t equals = name.find('=', 1); equals != std::string_view::npos) {
      value = std::string(name.substr(equals + 1));
      name = name.substr(0, equals);
    }
    std::string* field = optionField(options, name);
    if (field == nullptr) {
      if (name == "h" || name == "help") return {std::nullopt, 0, pairUsage(defaultName)};
      return fail("flag provided but not defined: -" + std::string(name), defaultName);
    }
    if (!value) {
      if (at + 1 >= args.size()) {
        return fail("flag needs an argument: -" + std::string(name), defaultName);
      }
      value = args[++at];
    }
    *field = std::move(*value);
  }
  return {options, 0, {}};
}

std::optional<std::string> readLine(int fd) {
  std::string line;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) {
      if (line.empty() || line.size() > kLongestLine) return std::nullopt;
      return line;
    }
    const std::size_t before = line.size();
    line.append(buffer, static_cast<std::size_t>(got));
    if (const std::size_t end = line.find('\n', before); end != std::string::npos) {
      if (end + 1 > kLongestLine) return std::nullopt;
      line.resize(end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (line.size() > kLongestLine) return std::nullopt;  // too long: not a line at all
  }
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
