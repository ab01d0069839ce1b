// Entry point of quorvel-printers, the printer set-up assistant: it stands above the libraries
// of its commands, find and check (assistant/) and setup (setup/), and picks one by its word.
#include <unistd.h>

#include <string>
#include <vector>

#include "assistant/check.h"
#include "assistant/command_line.h"
#include "assistant/find.h"
#include "common/text.h"
#include "log.h"
#include "process_start.h"
#include "setup/setup_command.h"

int main(int argc, char** argv) {
  startInKnownState();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  CommandRun run;
  const std::string command = args.empty() ? std::string() : args.front();
  const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (command == "find") {
    run = runFind(rest);
  } else if (command == "check") {
    run = runCheck(rest, STDIN_FILENO);
  } else if (command == "setup") {
    return runSetup(rest, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, ServicePlace{});
  } else if (command == "help" || command == "-h" || command == "-help" || command == "--help") {
    run = {0, std::string(), printersUsage()};
  } else if (command.empty()) {
    run = usageError("quorvel-printers needs a command: find, check or setup");
  } else {
    run = usageError("unknown command: " + quoteText(command));
  }
  writeConsole(STDOUT_FILENO, run.Out);
  writeConsole(STDERR_FILENO, run.Err);
  return run.ExitStatus;
}
