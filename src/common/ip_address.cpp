// IP literals through inet_pton, which takes only the strict forms.
#include "common/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

std::optional<IPAddress> parseIPAddress(std::string_view text) {
  // inet_pton reads up to a NUL: "10.0.0.1\0.example" must not pass as 10.0.0.1.
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  const std::string copy(text);
  IPAddress address;
  if (::inet_pton(AF_INET, copy.c_str(), address.Bytes.data()) == 1) {
    address.Family = 4;
    return address;
  }
  if (::inet_pton(AF_INET6, copy.c_str(), address.Bytes.data()) == 1) {
    address.Family = 6;
    return address;
  }
  return std::nullopt;
}

IPAddress unmapped(const IPAddress& address) {
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (address.Family != 6 ||
      !std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), address.Bytes.begin())) {
    return address;
  }
  IPAddress four;
  four.Family = 4;
  std::copy(address.Bytes.begin() + 12, address.Bytes.end(), four.Bytes.begin());
  return four;
}

bool isLoopbackAddress(const IPAddress& address) {
  const IPAddress plain = unmapped(address);
  if (plain.Family == 4) return plain.Bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                              0, 0, 0, 0, 0, 0, 0, 1};
  return plain.Family == 6 && plain.Bytes == kLoopback6;
}

bool isInBlock(const IPAddress& address, const AddressBlock& block) {
  if (address.Family != block.Prefix.Family) return false;
  const int whole = block.Bits / 8;
  if (!std::equal(address.Bytes.begin(), address.Bytes.begin() + whole,
                  block.Prefix.Bytes.begin())) {
    return false;
  }
  const int rest = block.Bits % 8;
  // This return also keeps a /32 from comparing a fifth byte and a /128 from reading past the
  // array.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (address.Bytes[whole] & mask) == (block.Prefix.Bytes[whole] & mask);
}

std::string ipAddressText(const IPAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  // Any family but 4 is written as IPv6, so a default IPAddress gives "::".
  const int family = address.Family == 4 ? AF_INET : AF_INET6;
  if (::inet_ntop(family, address.Bytes.data(), text, sizeof text) == nullptr) return {};
  return text;
}

std::string blockText(const AddressBlock& block) {
  return ipAddressText(block.Prefix) + "/" + std::to_string(block.Bits);
}
