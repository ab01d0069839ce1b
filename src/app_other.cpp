// The start without a command, as from a double click on the downloaded program.
#include "app_other.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "dispatch.h"
#include "log.h"
#include "pairing/pair_command.h"
#include "pairing/pairing_file.h"

// A start from a tray or a desktop launcher (a tray switch given) pairs and runs as any other
// start without a command: the flag reaches here, as the command line's contract has it, and
// nothing decides by it.
int runApp([[maybe_unused]] bool tray) {
  if (!loadConfig().ok()) {
    writeConsole(STDOUT_FILENO,
                 "Quorvel printer bridge\n"
                 "This computer is not paired yet. Enter a pairing code from Printers.\n"
                 "\n");
    // No options: every one takes its default and the code is asked for at the prompt.
    if (const int status = runPair({}); status != 0) return status;
  }
  return runLoop();
}
