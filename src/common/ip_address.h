// IP address literals, read in one place for the allow-list, the proxy rules and the URL policy.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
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

// The addresses of one family whose first Bits bits are those of Prefix, such as 172.16.0.0/12.
struct AddressBlock {
  IPAddress Prefix{};
  int Bits = 0;  // 0..32 for IPv4, 0..128 for IPv6
};

// True when `address` is of the block's family and in it; a mapped IPv4 address is IPv6 here.
bool isInBlock(const IPAddress& address, const AddressBlock& block);

// The address in its usual text: dotted decimal, or IPv6 with its longest run of zeros as "::".
std::string ipAddressText(const IPAddress& address);

// The block as "prefix/bits": "10.0.0.0/8", "fc00::/7".
std::string blockText(const AddressBlock& block);
