// One reading of the flag syntax for every command line, so that the commands cannot drift apart.
#include "common/options.h"

#include <algorithm>

// Walks the arguments once by index, filing each as a word, a stored value or a help request. The
// first bad option returns at once with whatever was gathered before it, so callers must check
// Problem before relying on the rest.
ParsedOptions parseOptions(const std::vector<std::string>& args,
                           std::span<const OptionSpec> options, WordPlace words) {
  ParsedOptions parsed;
  for (std::size_t at = 0; at < args.size(); ++at) {
    const std::string& arg = args[at];
    // The size test comes first so that arg[0], and arg[1] further down, exist even for an empty
    // argument.
    const bool isWord = arg.size() < 2 || arg[0] != '-';
    if (isWord && words == WordPlace::AmongOptions) {
      parsed.Words.push_back(arg);
      continue;
    }
    if (isWord || arg == "--") {
      parsed.Words.insert(parsed.Words.end(),
                          args.begin() + static_cast<std::ptrdiff_t>(isWord ? at : at + 1),
                          args.end());
      break;
    }
    std::string_view name = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      parsed.Problem = "bad flag syntax: " + arg;
      return parsed;
    }
    std::string value;
    bool hasValue = false;
    // Only the first "=" splits: "-a=b=c" gives "b=c", and "-a=" gives an empty value that still
    // counts as given, so the next argument is not taken.
    if (const std::size_t equals = name.find('=', 1); equals != std::string_view::npos) {
      value = std::string(name.substr(equals + 1));
      hasValue = true;
      name = name.substr(0, equals);
    }
    const auto known = std::find_if(options.begin(), options.end(),
                                    [&](const OptionSpec& option) { return option.Name == name; });
    if (known == options.end()) {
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
      // Advancing the loop's own index keeps the value from being read again as an option or word.
      value = args[++at];
    }
    // A switch stores an empty string, so test for the key, not its value.
    parsed.Values[std::string(name)] = std::move(value);
  }
  return parsed;
}
