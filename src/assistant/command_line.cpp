// Flags in the pair command's style, for commands that also take words; the usage text.
#include "assistant/command_line.h"

#include <algorithm>

#include "assistant/find.h"

ParsedArguments parseArguments(const std::vector<std::string>& args,
                               std::span<const FlagSpec> flags) {
  ParsedArguments parsed;
  bool optionsEnded = false;
  for (std::size_t at = 0; at < args.size(); ++at) {
    const std::string& arg = args[at];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      parsed.Words.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::string_view name = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      parsed.Problem = "bad flag syntax: " + arg;
      return parsed;
    }
    std::string value;
    bool hasValue = false;
    if (const std::size_t equals = name.find('=', 1); equals != std::string_view::npos) {
      value = std::string(name.substr(equals + 1));
      hasValue = true;
      name = name.substr(0, equals);
    }
    const auto known = std::find_if(flags.begin(), flags.end(),
                                    [&](const FlagSpec& flag) { return flag.Name == name; });
    if (known == flags.end()) {
      if (name == "h" || name == "help") {
        parsed.Help = true;
        continue;
      }
      parsed.Problem = "flag provided but not defined: -" + std::string(name);
      return parsed;
    }
    if (!known->TakesValue) {
      if (hasValue) {
        parsed.Problem = "flag takes no value: -" + std::string(name);
        return parsed;
      }
    } else if (!hasValue) {
      if (at + 1 >= args.size()) {
        parsed.Problem = "flag needs an argument: -" + std::string(name);
        return parsed;
      }
      value = args[++at];
    }
    parsed.Flags[std::string(name)] = std::move(value);
  }
  return parsed;
}

std::string printersUsage() {
  // Appended, not joined with +: g++ 12 at -O2 for armhf takes the + of two temporaries for a
  // copy out of bounds (-Warray-bounds) that never happens.
  std::string usage =
      "Usage:\n"
      "  quorvel-printers find [-json] [-seconds N]\n"
      "    \tlist the Moonraker and OctoPrint servers on this network and on this computer\n"
      "  quorvel-printers check KIND HOST [PORT] [-api-key KEY]\n"
      "    \task one printer as the bridge does and print what its report would carry\n"
      "Options (one dash or two):\n"
      "  -api-key string\n"
      "    \tcheck: the printer's API key; - reads one line from standard input\n"
      "  -json\n"
      "    \tfind: one JSON object per line instead of a table\n"
      "  -seconds int\n"
      "    \tfind: how long to look and ask, in all (default ";
  usage.append(std::to_string(kDefaultFindSeconds)).append(")\n");
  return usage;
}

CommandRun usageError(const std::string& problem) {
  return {2, std::string(), problem + "\n" + printersUsage()};
}
