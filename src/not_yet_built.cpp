// Temporary stand-ins until the pair command and the bridge loop are built.
#include "not_yet_built.h"

#include <unistd.h>

#include "log.h"

int runPair(const std::vector<std::string>&) {
  writeConsole(STDERR_FILENO, "Pairing is not available in this build.\n");
  return 1;
}

int serveBridge() {
  writeConsole(STDERR_FILENO, "Bridging is not available in this build.\n");
  return 1;
}
