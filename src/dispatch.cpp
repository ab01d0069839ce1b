// Command dispatch lives beside main() in a library module so that runApp and tests reach it.
#include "dispatch.h"

#include <unistd.h>

#include "app_other.h"
#include "log.h"
#include "not_yet_built.h"
#include "pairing/pairing_file.h"

CommandLine removeTraySwitches(const std::vector<std::string>& args) {
  CommandLine line;
  for (const std::string& arg : args) {
    if (arg == "--tray" || arg == "-tray") {
      line.Tray = true;
    } else {
      line.Args.push_back(arg);
    }
  }
  return line;
}

int dispatch(const std::vector<std::string>& args) {
  const CommandLine line = removeTraySwitches(args);
  if (line.Args.empty()) return runApp(line.Tray);
  const std::string& command = line.Args.front();
  if (command == "pair") {
    const int status = runPair(std::vector<std::string>(line.Args.begin() + 1, line.Args.end()));
    if (status != 0) return status;
    return runLoop();
  }
  if (command == "run" || command == "start") return runLoop();
  return runApp(line.Tray);
}

int runLoop() {
  // Why the file does not load is not shown: to the user the answer is the same, pair again.
  if (loadConfig().ok()) return serveBridge();
  writeConsole(STDERR_FILENO,
               "This computer is not paired yet.\n"
               "Run the downloaded program and enter a pairing code from Printers.\n");
  return 1;
}
