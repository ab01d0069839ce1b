// The devsite's command line and its printers file.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "devsite/printer_sim.h"

struct DevsiteOptions {
  bool Help = false;
  int Port = 8780;                       // the website's port on 127.0.0.1; 0 picks a free one
  std::chrono::milliseconds Hold{2000};  // how long a poll waits before its answer
  std::string Code{};                    // fixed pairing code; empty: a new random one each time
  std::string AccountName = "Demo Print Shop";
  std::string PrintersFile{};        // empty: the default printers
  std::optional<int> KlipperPort{};  // ports and key of the default printers
  std::optional<int> OctoPrintPort{};
  std::optional<std::string> OctoPrintKey{};
  std::optional<std::chrono::seconds> Cycle{};
};

// Reads the arguments after the program name. Options are written --name VALUE or
// --name=VALUE (one dash works too). Fails with an error naming the option.
Result<DevsiteOptions> parseDevsiteOptions(const std::vector<std::string>& args);

std::string devsiteUsage();

// One simulated printer of each kind, on the ports, key and cycle the options give.
std::vector<DevPrinter> defaultPrinters(const DevsiteOptions& options);

// The printers file: {"printers":[{"id", "name", "kind", "port", "apiKey", "file",
// "cycleSeconds", "offsetSeconds", "nozzleTarget", "bedTarget", "host"}, ...]}. A printer
// with a "host" is listed as given and not simulated. Fails with an error that names
// the printer and the fault.
Result<std::vector<DevPrinter>> parsePrintersFile(std::string_view text);

// Reads and parses the printers file at `path`; NotFound when it cannot be read.
Result<std::vector<DevPrinter>> loadPrintersFile(const std::string& path);

// The printers the options ask for: the file's or the defaults.
Result<std::vector<DevPrinter>> devsitePrinters(const DevsiteOptions& options);
