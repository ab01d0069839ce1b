// IP address literals, read in one place for the allow-list, the proxy rules and the URL policy.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

struct IPAddress {
  int Family = 0;                        // 4 or 6
  std::array<std::uint8_t, 16> Bytes{};  // an IPv4 address in the first four
};

// The address that `text` names as a literal: IPv4 in dotted decimal (four fields 0..255, none
// of two or more digits with a leading 0) or IPv6 in any standard text form, without brackets
// and without a zone suffix. std::nullopt for anything else, a text holding a NUL included.
std::optional<IPAddress> parseIPAddress(std::string_view text);

// An IPv4 address mapped into IPv6 (::ffff:a.b.c.d) as that IPv4 address; others unchanged.
IPAddress unmapped(const IPAddress& address);

// 127.0.0.0/8 and ::1, also in mapped form.
bool isLoopbackAddress(const IPAddress& address);
