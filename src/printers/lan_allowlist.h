// Turning a printer record's free-form address into one host and port, and the LAN allow-list
// that decides whether the bridge may contact that host.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/ip_address.h"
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

// The address blocks of the shop's own network that the LAN rule admits: loopback and the
// private ranges, IPv4 (also when mapped into IPv6) and IPv6. The manual pages and the hints
// state them too; a test holds those texts to this table.
inline constexpr AddressBlock kShopNetworks[] = {
    {{4, {127}}, 8},                                               // loopback
    {{4, {10}}, 8},                                                // private
    {{4, {172, 16}}, 12},                                          // private
    {{4, {192, 168}}, 16},                                         // private
    {{6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}, 128},  // loopback, ::1
    {{6, {0xfc}}, 7},                                              // unique local
};

// True for hosts on the shop's own network: "localhost", names ending in ".local", and IP
// literals in kShopNetworks (an IPv4-mapped IPv6 address as its IPv4 address). Byte for byte:
// callers pass the lower-case host of printerTarget. No name is resolved.
bool allowedPrinterHost(std::string_view host);
