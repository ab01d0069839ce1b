// quorvel-printers' command line: its usage, the option syntax of its commands (the pair
// command's flag style: -name value, -name=value, one or two dashes, with the command's words
// among the options), and what a command leaves to print.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct FlagSpec {
  std::string_view Name{};
  bool TakesValue = true;  // false: a switch, present or not
};

struct ParsedArguments {
  std::vector<std::string> Words{};            // the arguments that are no option, in order
  std::map<std::string, std::string> Flags{};  // by name; a switch has the empty value
  bool Help = false;                           // -h, -help
  std::string Problem{};                       // not empty: a bad option, this message says which
};

// Reads options anywhere among the words; "--" ends the options, and "-" alone is a word (for
// -api-key -, the value that means standard input). The last of a repeated option wins.
ParsedArguments parseArguments(const std::vector<std::string>& args,
                               std::span<const FlagSpec> flags);

// What a command prints and the status the process ends with: 0 when it did its job, 1 when
// the printer check failed, 2 after a bad usage.
struct CommandRun {
  int ExitStatus = 0;
  std::string Out{};  // for standard output
  std::string Err{};  // for standard error
};

// The usage text of the program, both commands and their options.
std::string printersUsage();

// A bad usage: the problem, then the usage text, on standard error; status 2.
CommandRun usageError(const std::string& problem);
