// quorvel-printers' command line: its usage text and what a command leaves to print. Its
// commands read their options with parseOptions (common/options.h), the words among them.
#pragma once

#include <string>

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
