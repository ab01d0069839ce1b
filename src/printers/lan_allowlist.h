// Turning a printer record's free-form address into one host and port, and the LAN allow-list
// that decides whether the bridge may contact that host.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "printers/records.h"

struct PrinterTarget {
  std::string Host{};  // trimmed, lower-case, never empty; no scheme, port, path or brackets
  int Port = 0;        // 1..65535
};

// The host and port to contact for `record`: its Host less an "https://" and then an "http://"
// prefix (exact bytes), a path and a ":port"; its Port when not 0, else the port in the host
// text, else defaultPortFor(Kind). Fails with "invalid printer port" for a port outside
// 1..65535, or else with "missing printer host" for an empty host.
Result<PrinterTarget> printerTarget(const printer& record);

// 8883 for "bambu", 5000 for "octoprint", 7125 for every other kind (trimmed, lower-cased).
int defaultPortFor(std::string_view kind);
int defaultPortFor(PrinterKind kind);

// True for hosts on the shop's own network: "localhost", names ending in ".local", and loopback
// and private IP literals (IPv4, IPv6 unique local, IPv4-mapped IPv6). Byte for byte: callers
// pass the lower-case host of printerTarget. No name is resolved.
bool allowedPrinterHost(std::string_view host);
