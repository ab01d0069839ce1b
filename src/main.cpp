// Entry point of quorvel-bridge: the process arguments go to the command dispatch.
#include <csignal>
#include <string>
#include <vector>

#include "dispatch.h"

int main(int argc, char** argv) {
  // A console that went away must not end the bridge: its writes fail and are ignored.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  // argc may be 0 when a caller passes no program name; that is an empty command line.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return dispatch(args);
}
