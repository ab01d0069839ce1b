// The pair command: options, the prompt for the pairing code, the claim and its outcome.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct PairOptions {
  std::string URL{};
  std::string Code{};
  std::string Name{};
};

// What the option parser made of the arguments: the options, or the end of the process with
// ExitStatus (2 after a bad option, 0 after a help request) and Message for standard error.
struct PairParse {
  std::optional<PairOptions> Options{};
  int ExitStatus = 0;
  std::string Message{};
};

// The usage text, with the host name and the default origin shown as defaults.
std::string pairUsage(const std::string& defaultName);

// Parses the pair command's arguments; `defaultName` is the host name looked up beforehand.
PairParse parsePairOptions(const std::vector<std::string>& args, const std::string& defaultName);

// The pair command. Returns 0 after a successful pairing and 1 after a failed one; ends the
// process itself with 2 after a bad option and 0 after a help request.
int runPair(const std::vector<std::string>& args);
