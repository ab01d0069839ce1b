// Address resolution for printers, pure functions of the record: nothing here touches the network.
#include "printers/lan_allowlist.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <limits>

#include "common/ip_address.h"
#include "common/text.h"

namespace {

struct HostPort {
  bool Ok = false;
  std::string_view Host{}, Port{};
};

// "host:port", "[v6]:port"; the port may be empty. Fails for a text without a colon, a bare
// IPv6 address and misplaced brackets, the way network address splitters do.
HostPort splitHostPort(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view host;
  std::size_t bracketsFrom = 0, closeFrom = 0;  // where a stray "[" or "]" may not stand
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return {};
    host = text.substr(1, close - 1);
    bracketsFrom = 1;
    closeFrom = close + 1;
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return {};
  }
  if (text.find('[', bracketsFrom) != std::string_view::npos) return {};
  if (text.find(']', closeFrom) != std::string_view::npos) return {};
  return {true, host, text.substr(colon + 1)};
}

// An optional sign and decimal digits; anything else reads as 0. Beyond 64 bits it saturates,
// so a huge port fails the range test instead of wrapping into it.
std::int64_t readPortText(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  constexpr std::uint64_t kMaxMagnitude =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  std::uint64_t magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    magnitude = magnitude > (kMaxMagnitude - digit) / 10 ? kMaxMagnitude : magnitude * 10 + digit;
  }
  if (negative) {
    if (magnitude == kMaxMagnitude) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude >= kMaxMagnitude) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

int defaultPortFor(std::string_view kind) { return defaultPortFor(printerKindOf(kind)); }

int defaultPortFor(PrinterKind kind) {
  switch (kind) {
    case PrinterKind::Moonraker:
      return 7125;
    case PrinterKind::OctoPrint:
      return 5000;
    case PrinterKind::Bambu:
      return 8883;
  }
  return 7125;
}

Result<PrinterTarget> printerTarget(const printer& record) {
  std::string address = trimSpace(record.Host);
  std::string_view rest = address;
  // Exact bytes on purpose: "HTTPS://x" keeps its prefix, resolves to the host "https" and is
  // then refused by the allow-list, naming what was typed.
  if (rest.starts_with("https://")) rest.remove_prefix(8);
  if (rest.starts_with("http://")) rest.remove_prefix(7);
  rest = rest.substr(0, rest.find('/'));

  std::string_view host, portText;
  if (const HostPort split = splitHostPort(rest); split.Ok) {
    host = split.Host;
    portText = split.Port;
  } else {
    host = rest;
    if (host.starts_with("[")) host.remove_prefix(1);
    if (host.ends_with("]")) host.remove_suffix(1);
  }

  std::int64_t port = record.Port;
  if (port == 0 && !portText.empty()) port = readPortText(portText);
  if (port == 0) port = defaultPortFor(record.Kind);
  if (port < 1 || port > 65535)
    return makeProbeError("invalid printer port", ProbeCause::InvalidPort);

  std::string name = toLowerSimple(trimSpace(host));
  if (name.empty()) return makeProbeError("missing printer host", ProbeCause::MissingHost);
  return PrinterTarget{std::move(name), static_cast<int>(port)};
}

bool allowedPrinterHost(std::string_view host) {
  // A NUL ends the text at every C boundary below this one (the address parser, the URL, the
  // resolver): "evil.example\0.local" would pass as a ".local" name and then reach
  // evil.example. No printer's name or address holds one.
  if (host.find('\0') != std::string_view::npos) return false;
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") return true;
  if (host.ends_with(".local")) return true;

  const std::optional<IPAddress> literal = parseIPAddress(host);
  if (!literal) return false;
  const IPAddress address = unmapped(*literal);
  return std::any_of(std::begin(kShopNetworks), std::end(kShopNetworks),
                     [&](const AddressBlock& block) { return isInBlock(address, block); });
}
