// Resolving printer addresses and the LAN allow-list: pure functions, tested on strings only.
#include "printers/lan_allowlist.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

// Feeds tables of text to the functions that turn a printer record into a host and port, pick a
// default port for a kind, and decide whether a host belongs to the local network. Resolving comes
// first in the rules: it strips prefix, path and brackets and lower-cases the host, whereas the
// allow-list compares names exactly as given. The last test pins the address blocks behind the
// numeric part of that decision.
TEST(PrinterTarget, ResolvesHostAndPort) {
  struct Case {
    const char* Name;
    std::string Host;
    const char* Kind;
    // Zero means that the record names no port. The 64-bit type lets rows pass values far outside
    // the port range, down to the smallest integer.
    std::int64_t Port;
    const char* WantHost;  // empty: WantError
    int WantPort;
    const char* WantError;
  };
  const Case cases[] = {
      {"bare address", "192.168.1.40", "klipper", 0, "192.168.1.40", 7125, ""},
      {"port in host", "192.168.1.40:7126", "klipper", 0, "192.168.1.40", 7126, ""},
      {"record port wins", "192.168.1.40:7126", "klipper", 7127, "192.168.1.40", 7127, ""},
      {"record port wins over a bad one", "printer.local:99999", "klipper", 80, "printer.local", 80,
       ""},
      {"url with port and path", "http://Printer.Local:5000/path", "octoprint", 0, "printer.local",
       5000, ""},
      {"https url", "https://octoprint.local", "octoprint", 0, "octoprint.local", 5000, ""},
      {"blanks around host and kind", " \t octoprint.local \u00a0", "OctoPrint ", 0,
       "octoprint.local", 5000, ""},
      {"path after a name", "printer.local/octoprint/", "octoprint", 0, "printer.local", 5000, ""},
      {"bracketed v6 with port", "[fd00::5]:7125", "klipper", 0, "fd00::5", 7125, ""},
      {"bracketed v6", "[::1]", "klipper", 0, "::1", 7125, ""},
      {"bare v6", "fd00::5", "klipper", 0, "fd00::5", 7125, ""},
      {"unclosed bracket", "[::1", "klipper", 0, "::1", 7125, ""},
      {"bracketed v6 with a bad port", "[::1]:abc", "klipper", 0, "::1", 7125, ""},
      {"stray bracket keeps the whole text", "a]b:80", "klipper", 0, "a]b:80", 7125, ""},
      {"port text not a number", "printer.local:abc", "klipper", 0, "printer.local", 7125, ""},
      {"port text zero", "printer.local:0", "octoprint", 0, "printer.local", 5000, ""},
      {"port text empty", "printer.local:", "klipper", 0, "printer.local", 7125, ""},
      {"port text with plus", "printer.local:+7126", "klipper", 0, "printer.local", 7126, ""},
      {"port text with leading zeros", "printer.local:007126", "klipper", 0, "printer.local", 7126,
       ""},
      {"port text only a sign", "printer.local:+", "klipper", 0, "printer.local", 7125, ""},
      {"port text minus zero", "printer.local:-0", "klipper", 0, "printer.local", 7125, ""},
      {"port text too big", "printer.local:70000", "klipper", 0, "", 0, "invalid printer port"},
      {"port text beyond 64 bits", "printer.local:99999999999999999999", "klipper", 0, "", 0,
       "invalid printer port"},
      {"port text below 64 bits", "printer.local:-99999999999999999999", "klipper", 0, "", 0,
       "invalid printer port"},
      {"port text negative", "printer.local:-80", "klipper", 0, "", 0, "invalid printer port"},
      {"negative record port", "printer.local", "klipper", -5, "", 0, "invalid printer port"},
      {"smallest record port", "printer.local", "klipper", std::numeric_limits<std::int64_t>::min(),
       "", 0, "invalid printer port"},
      {"highest port", "printer.local", "klipper", 65535, "printer.local", 65535, ""},
      {"lowest port", "printer.local", "klipper", 1, "printer.local", 1, ""},
      {"one past highest", "printer.local", "klipper", 65536, "", 0, "invalid printer port"},
      {"empty host", "", "klipper", 0, "", 0, "missing printer host"},
      {"blank host", " \n ", "", 0, "", 0, "missing printer host"},
      {"empty host, bad port: port first", "", "klipper", 70000, "", 0, "invalid printer port"},
      {"scheme and port only", "http://:8080", "klipper", 0, "", 0, "missing printer host"},
      {"upper-case scheme is a host", "HTTPS://printer.local", "klipper", 0, "https", 7125, ""},
      {"both prefixes removed", "https://http://printer.local", "klipper", 0, "printer.local", 7125,
       ""},
      {"each prefix once", "http://http://printer.local", "klipper", 0, "http", 7125, ""},
      {"empty kind is moonraker", "printer.local", "", 0, "printer.local", 7125, ""},
      {"unicode lower-casing", "DRUCKER-\u00c4.LOCAL", "klipper", 0, "drucker-\u00e4.local", 7125,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Result<PrinterTarget> got = printerTarget({.Kind = c.Kind, .Host = c.Host, .Port = c.Port});
    // An empty WantHost marks a row that must fail, so a row expecting success has to name its
    // host.
    if (*c.WantHost != '\0') {
      ASSERT_TRUE(got.ok()) << errorText(got.error());
      EXPECT_EQ(got.value().Host, c.WantHost);
      EXPECT_EQ(got.value().Port, c.WantPort);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(errorText(got.error()), c.WantError);
    }
  }
}

TEST(DefaultPortFor, DependsOnTheKindAlone) {
  struct Case {
    const char* Kind;
    int Want;
  };
  // Case and surrounding blanks are ignored, but an inner blank is not: "octo print" is no known
  // kind and gets 7125, as does an empty kind.
  const Case cases[] = {{"bambu", 8883},      {" BAMBU\t", 8883},  {"octoprint", 5000},
                        {"OctoPrint ", 5000}, {"klipper", 7125},   {"moonraker", 7125},
                        {"", 7125},           {"octo print", 7125}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Kind);
    EXPECT_EQ(defaultPortFor(c.Kind), c.Want);
  }
}

TEST(AllowedPrinterHost, AdmitsOnlyTheShopNetwork) {
  struct Case {
    // A std::string and not a pointer, so that rows can hold a NUL inside the host.
    std::string Host;
    bool Want;
  };
  const Case cases[] = {
      {"localhost", true},
      {"127.0.0.1", true},
      {"::1", true},
      {"octoprint.local", true},
      {".local", true},
      {"printer .local", true},  // the URL layer refuses it later; no lookup is made here
      {"printer.localdomain", false},
      {"printer.lan", false},
      {"printer", false},
      {"local", false},
      {"LOCALHOST", false},
      {"PRINTER.LOCAL", false},
      {"10.0.0.7", true},
      {"172.16.5.4", true},
      {"172.31.255.255", true},
      {"192.168.0.10", true},
      {"127.8.9.10", true},
      {"172.32.0.1", false},
      {"172.15.255.255", false},
      {"192.169.0.1", false},
      {"11.0.0.1", false},
      {"fd12:3456::1", true},
      {"fc00::", true},
      {"FD00::5", true},
      {"0:0:0:0:0:0:0:1", true},
      {"fbff::1", false},
      {"fe00::1", false},
      {"::ffff:192.168.1.5", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::192.168.1.5", false},  // IPv4-compatible, not mapped
      {"169.254.10.20", false},
      {"fe80::1", false},
      {"fe80::1%eth0", false},
      {"fd00::1%eth0", false},
      {"100.101.102.103", false},
      {"8.8.8.8", false},
      {"2001:db8::1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"224.0.0.251", false},
      {"ff02::fb", false},
      {"192.168.001.010", false},
      {"010.0.0.1", false},
      {"192.168.1", false},
      {"192.168.1.256", false},
      {"::ffff:192.168.01.5", false},
      {" 192.168.1.5", false},
      {"", false},
      {std::string("evil.example\0.local", 19), false},
      {std::string("192.168.1.5\0", 12), false},
      {std::string("localhost\0", 10), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Host);
    EXPECT_EQ(allowedPrinterHost(c.Host), c.Want);
  }
}

// The LAN rule's address blocks, which the manual pages and the hints name as well.
TEST(ShopNetworks, AreLoopbackAndThePrivateRanges) {
  std::vector<std::string> texts;
  for (const AddressBlock& block : kShopNetworks) texts.push_back(blockText(block));
  // Vector equality includes order, so moving a block in kShopNetworks fails here just as adding
  // or dropping one does.
  EXPECT_EQ(texts, (std::vector<std::string>{"127.0.0.0/8", "10.0.0.0/8", "172.16.0.0/12",
                                             "192.168.0.0/16", "::1/128", "fc00::/7"}));
}
