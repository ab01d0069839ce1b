// The proxy decision is made here and not left to libcurl: libcurl ignores the upper-case
// HTTP_PROXY and would send loopback requests to a proxy.
#include "http/proxy.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>

#include "common/ip_address.h"
#include "common/text.h"

namespace {

// Only spaces and tabs go, and the result is a view into the caller's text, so it lives no longer
// than that text.
std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Removes one dot at most, so that the fully qualified "example.com." compares equal to
// "example.com".
std::string_view withoutTrailingDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

// Addresses compare as their unmapped form: ::ffff:10.0.0.1 is 10.0.0.1. Family 0: no address.
IPAddress parseIP(std::string_view text) {
  const std::optional<IPAddress> address = parseIPAddress(text);
  return address ? unmapped(*address) : IPAddress{};
}

// Family 0 equals nothing, not even itself: otherwise two texts that are no addresses would count
// as the same host.
bool sameAddress(const IPAddress& a, const IPAddress& b) {
  return a.Family != 0 && a.Family == b.Family && a.Bytes == b.Bytes;
}

bool inRange(const IPAddress& address, const IPAddress& network, int bits) {
  if (address.Family == 0 || address.Family != network.Family) return false;
  if (bits < 0 || bits > (address.Family == 4 ? 32 : 128)) return false;
  const int whole = bits / 8;
  if (!std::equal(address.Bytes.begin(), address.Bytes.begin() + whole, network.Bytes.begin())) {
    return false;
  }
  const int rest = bits % 8;
  // Needed for full-length prefixes too: with 32 or 128 bits, `whole` is already one past the
  // address's last byte.
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (address.Bytes[whole] & mask) == (network.Bytes[whole] & mask);
}

// A decimal port of 1 to 65535; 0 for anything else.
int parsePort(std::string_view text) {
  int port = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The whole text must be consumed, so "80x" is refused, as is an empty text.
  if (failure != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    return 0;
  }
  return port;
}

// `entry` is trimmed and lower-case, `host` lower-case without brackets.
bool noProxyEntryMatches(std::string_view entry, std::string_view host, int port) {
  if (entry == "*") return true;
  if (const std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
    int bits = -1;
    const std::string_view bitsText = entry.substr(slash + 1);
    const auto [end, failure] =
        std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
    // A malformed prefix length matches nothing. A host that is a name parses to family 0, which
    // inRange refuses.
    if (failure != std::errc() || end != bitsText.data() + bitsText.size()) return false;
    return inRange(parseIP(host), parseIP(entry.substr(0, slash)), bits);
  }
  std::string_view name = entry;
  int entryPort = 0;
  // front() needs a non-empty entry; proxyFor skips the empty ones.
  if (name.front() == '[') {
    const std::size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view after = name.substr(close + 1);
    if (!after.empty()) {
      // A bad port drops the entry. Passing the 0 on would make it match on every port, since 0
      // stands for "no port given" below.
      if (after.front() != ':' || (entryPort = parsePort(after.substr(1))) == 0) return false;
    }
    name = name.substr(1, close - 1);
  } else if (std::count(name.begin(), name.end(), ':') == 1) {
    // Exactly one colon means name:port. With more, the entry is a bare IPv6 address such as ::1
    // and stays whole.
    const std::size_t colon = name.find(':');
    if ((entryPort = parsePort(name.substr(colon + 1))) == 0) return false;
    name = name.substr(0, colon);
  }
  if (entryPort != 0 && entryPort != port) return false;
  // An address entry matches by value only and never reaches the suffix rule for names.
  if (const IPAddress address = parseIP(name); address.Family != 0) {
    return sameAddress(parseIP(host), address);
  }
  // "example.com", ".example.com" and "*.example.com" all mean the same: the domain itself and
  // every name below it.
  if (name.substr(0, 2) == "*.") {
    name.remove_prefix(2);
  } else if (name.substr(0, 1) == ".") {
    name.remove_prefix(1);
  }
  name = withoutTrailingDot(name);
  host = withoutTrailingDot(host);
  if (name.empty()) return false;
  if (host == name) return true;
  // The dot before the suffix keeps matches on label borders: for "example.com", "a.example.com"
  // matches, but "notexample.com" has a "t" there and does not.
  return host.size() > name.size() && host.substr(host.size() - name.size()) == name &&
         host[host.size() - name.size() - 1] == '.';
}

}  // namespace

ProxyEnvironment proxyEnvironment() {
  // One walk through the environment for all six names, where getenv would walk it once for
  // each, and this runs for every printer request. As with getenv, the first entry of a name
  // counts.
  static constexpr std::string_view kNames[] = {
      "http_proxy=", "HTTP_PROXY=", "https_proxy=", "HTTPS_PROXY=", "no_proxy=", "NO_PROXY="};
  const char* values[std::size(kNames)] = {};
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char first = **entry;
    if (first != 'h' && first != 'H' && first != 'n' && first != 'N') continue;
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (values[i] == nullptr && kNames[i].front() == first &&
          std::strncmp(*entry, kNames[i].data(), kNames[i].size()) == 0) {
        values[i] = *entry + kNames[i].size();
        break;
      }
    }
  }
  // A lower-case variable that is set and not empty wins over the upper-case one.
  const auto pick = [&values](std::size_t lower) {
    const char* value =
        values[lower] != nullptr && *values[lower] != '\0' ? values[lower] : values[lower + 1];
    return std::string(value != nullptr ? value : "");
  };
  return ProxyEnvironment{pick(0), pick(2), pick(4)};
}

bool isLoopbackHost(std::string_view host) {
  if (lowerASCII(withoutTrailingDot(host)) == "localhost") return true;
  const std::optional<IPAddress> address = parseIPAddress(host);
  return address && isLoopbackAddress(*address);
}

std::string proxyFor(const ProxyEnvironment& environment, std::string_view scheme,
                     std::string_view host, int port) {
  // Comes first, so that no proxy setting can apply to a loopback host, whether or not NO_PROXY
  // lists it.
  if (isLoopbackHost(host)) return "";
  const std::string& proxy = scheme == "https" ? environment.HTTPSProxy : environment.HTTPProxy;
  if (proxy.empty()) return "";
  const std::string lowerHost = lowerASCII(host);
  std::string_view list = environment.NoProxy;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view entry = trimBlanks(list.substr(0, comma));
    // Without a further comma the list becomes empty, which ends the loop after this entry.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!entry.empty() && noProxyEntryMatches(lowerASCII(entry), lowerHost, port)) return "";
  }
  return proxy;
}
