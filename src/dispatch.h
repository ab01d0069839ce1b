// The command line: tray switches, command words, and the bridge's start from a pairing file.
#pragma once

#include <string>
#include <vector>

struct CommandLine {
  std::vector<std::string> Args{};  // in order, without any tray switch
  bool Tray = false;                // at least one tray switch was removed
};

// Removes every argument that is exactly "--tray" or "-tray", wherever it stands.
CommandLine removeTraySwitches(const std::vector<std::string>& args);

// Runs the command that the process arguments (after the program name) name, and returns the
// exit status the process should end with: "pair" and its options, then the bridge; "run" or
// "start", the bridge; anything else, or nothing, the start without a command.
int dispatch(const std::vector<std::string>& args);

// Starts the bridge when the pairing file loads; otherwise prints the two not-paired lines on
// standard error and returns 1.
int runLoop();
