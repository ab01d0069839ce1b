// Address blocks: membership bit by bit, and their usual text.
#include "common/ip_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Checks block membership and block texts on addresses parsed from literals. A literal that does
// not parse is recorded as a failure and replaced by a default address, because ASSERT macros
// cannot be used in a function that returns a value.
IPAddress address(const char* text) {
  const std::optional<IPAddress> parsed = parseIPAddress(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(IPAddress{});
}

}  // namespace

TEST(IsInBlock, ComparesThePrefixBitsOfTheSameFamily) {
  // The prefix ends inside the second byte: 16 to 31 share the top bits 0001, while 32 starts with
  // 0010 and 15 with 0000.
  const AddressBlock twelve{address("172.16.0.0"), 12};
  // Seven bits cover fc and fd, which differ in the last bit alone; fe and fb differ earlier.
  const AddressBlock seven{address("fc00::"), 7};
  const AddressBlock one{address("::1"), 128};
  const AddressBlock all4{address("0.0.0.0"), 0};
  struct Case {
    const char* Address;
    const AddressBlock* Block;
    bool Want;
  };
  const Case cases[] = {
      {"172.16.0.0", &twelve, true},
      {"172.31.255.255", &twelve, true},
      {"172.32.0.0", &twelve, false},
      {"172.15.255.255", &twelve, false},
      {"::ffff:172.16.0.1", &twelve, false},  // a mapped address is IPv6 until unmapped
      {"fd12::1", &seven, true},
      {"fc00::", &seven, true},
      {"fe00::", &seven, false},
      {"fbff:ffff::", &seven, false},
      {"::1", &one, true},
      {"::2", &one, false},
      {"0:0:0:0:0:0:0:1", &one, true},
      {"8.8.8.8", &all4, true},
      {"::", &all4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Address);
    EXPECT_EQ(isInBlock(address(c.Address), *c.Block), c.Want);
  }
}

TEST(BlockText, WritesThePrefixAsUsualAndItsBits) {
  EXPECT_EQ(blockText({address("10.0.0.0"), 8}), "10.0.0.0/8");
  EXPECT_EQ(blockText({address("192.168.0.0"), 16}), "192.168.0.0/16");
  EXPECT_EQ(blockText({address("fc00::"), 7}), "fc00::/7");
  // The long spelling comes back in its short form, so the text is made from the parsed address.
  EXPECT_EQ(blockText({address("0:0:0:0:0:0:0:1"), 128}), "::1/128");
  EXPECT_EQ(ipAddressText(address("::ffff:192.168.1.5")), "::ffff:192.168.1.5");
}
