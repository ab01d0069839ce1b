// The start without a command, as from a double click on the downloaded program.
#include "app_other.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "dispatch.h"
#include "log.h"
#include "not_yet_built.h"
#include "pairing/pairing_file.h"

int runApp(bool) {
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
