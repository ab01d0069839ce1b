// Entry point of quorvel-bridge: the process arguments go to the command dispatch.
#include <string>
#include <vector>

#include "dispatch.h"
#include "process_start.h"

int main(int argc, char** argv) {
  startInKnownState();
  std::vector<std::string> args;
  // argc may be 0 when a caller passes no program name; that is an empty command line.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return dispatch(args);
}
