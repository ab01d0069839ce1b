// Entry point of quorvel-devsite: a stand-in website with simulated printers for local trials.
#include <pthread.h>

#include <csignal>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "devsite/devsite_server.h"
#include "devsite/options.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Result<DevsiteOptions> options = parseDevsiteOptions(args);
  if (!options.ok()) {
    std::cerr << "quorvel-devsite: " << errorText(options.error()) << "\n\n" << devsiteUsage();
    return 2;
  }
  if (options.value().Help) {
    std::cout << devsiteUsage();
    return 0;
  }
  Result<std::vector<DevPrinter>> printers = devsitePrinters(options.value());
  if (!printers.ok()) {
    std::cerr << "quorvel-devsite: " << errorText(printers.error()) << "\n";
    return 2;
  }

  // The signals are blocked before any server thread exists, so every thread inherits the mask
  // and only the sigwait below receives them: the stop then runs as ordinary code.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);  // a browser that goes away mid-answer must not end the process

  Result<std::unique_ptr<Devsite>> devsite =
      startDevsite(options.value(), printers.value(), std::cout);
  if (!devsite.ok()) {
    std::cerr << "quorvel-devsite: " << errorText(devsite.error()) << "\n";
    return 1;
  }
  int received = 0;
  while (sigwait(&stopSignals, &received) != 0) {
  }
  {
    std::lock_guard<std::mutex> hold(devsite.value()->Lock);
    std::cout << "quorvel-devsite: stopping" << std::endl;
  }
  stopDevsite(*devsite.value());
  return 0;
}
