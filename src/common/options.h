// The option syntax of the command lines: -name value or -name=value, with one dash or two, as
// the bridge's pair command and quorvel-printers' commands take their options.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct OptionSpec {
  std::string_view Name{};  // matched exactly, without the dashes
  bool TakesValue = true;   // false: a switch, present or not; it takes no "=value"
  std::string_view Help{};  // the usage text's line for it, for a command that builds its usage
};

// Where a command's words (the arguments that are no option) stand.
enum class WordPlace {
  AfterOptions,  // the first word ends the options: it and everything after it are words
  AmongOptions,  // options are read anywhere among the words
};

struct ParsedOptions {
  std::map<std::string, std::string> Values{};  // by name; a switch has the empty value
  std::vector<std::string> Words{};             // in order
  bool Help = false;      // -h or -help (with or without a value), when no option has that name
  std::string Problem{};  // not empty: parsing stopped at a bad option, and this says which
};

// Reads the arguments from the front. An argument shorter than two characters or not beginning
// with "-" is a word, so "-" alone is one (for a value that means standard input); "--" ends the
// options and everything after it is a word. The name ends at the first "=" after its first
// character; without an "=", an option that takes a value takes the next argument, whatever it
// is. The last of a repeated option wins. A help request does not stop the reading: which of a
// help request and a later bad option counts is the command's choice. The problems, in the words
// users of this flag style know: "bad flag syntax: ARG", "flag provided but not defined: -NAME",
// "flag needs an argument: -NAME", "flag takes no value: -NAME".
ParsedOptions parseOptions(const std::vector<std::string>& args,
                           std::span<const OptionSpec> options, WordPlace words);
