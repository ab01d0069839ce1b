// The running devsite: the website and one server per simulated printer, all on 127.0.0.1,
// each on threads of its own. The site state is shared by the website's handler threads under
// one lock; the printers share nothing but their start time.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "devsite/options.h"
#include "devsite/printer_sim.h"
#include "devsite/site.h"

struct SimulatedPrinter {
  DevPrinter Printer{};
  std::unique_ptr<httplib::Server> Server{};
  int Port = 0;
};

struct Devsite {
  DevsiteOptions Options{};
  std::chrono::steady_clock::time_point Start{};
  std::ostream* Out = nullptr;  // console lines, written under Lock

  std::mutex Lock;
  std::condition_variable Wake;  // ends held polls early when the devsite stops
  bool Stopping = false;
  SiteState Site{};

  httplib::Server Website;
  int WebsitePort = 0;
  std::vector<SimulatedPrinter> Printers{};
  std::vector<std::thread> Listeners{};

  ~Devsite();  // stops whatever still runs
};

// Binds every printer's port and the website's port on 127.0.0.1, starts serving, and writes
// the start lines (website URL, printers, pairing code, pair command) to `out`. Fails with the
// port that could not be bound, or when no random pairing code could be drawn.
Result<std::unique_ptr<Devsite>> startDevsite(const DevsiteOptions& options,
                                              const std::vector<DevPrinter>& printers,
                                              std::ostream& out);

// Ends held polls, stops every server and waits for their threads. Safe to call twice.
void stopDevsite(Devsite& devsite);

// `count` bytes from the system's random source; an error when it cannot give them.
Result<std::string> randomBytes(std::size_t count);
