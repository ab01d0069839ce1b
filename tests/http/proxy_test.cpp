// The proxy decision on strings: which variable applies, what NO_PROXY excludes, and that
// loopback is never proxied. Nothing here connects anywhere.
#include "http/proxy.h"

#include <gtest/gtest.h>

#include "fakes/scoped_environment.h"

// Both proxy variables are set and the no-proxy list is empty, so an empty result from proxyFor
// can only come from the host being loopback. Each row also asks isLoopbackHost directly, which
// shows whether a failure lies in recognising the host or in the choice made from it.
TEST(ProxyFor, LoopbackIsNeverProxied) {
  const ProxyEnvironment environment{"http://proxy.example:3128", "http://proxy.example:3128", ""};
  struct Case {
    const char* Host;
    bool Loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"localhost.", true},
      {"127.0.0.1", true},
      {"127.255.3.4", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", true},
      {"192.168.1.40", false},
      {"128.0.0.1", false},
      {"::2", false},
      {"localhost.local", false},
      {"printer.local", false},
      {"mylocalhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Host);
    EXPECT_EQ(isLoopbackHost(c.Host), c.Loopback);
    EXPECT_EQ(proxyFor(environment, "http", c.Host, 7125),
              c.Loopback ? "" : "http://proxy.example:3128");
  }
}

TEST(ProxyFor, SchemePicksTheVariable) {
  const ProxyEnvironment both{"http://plain:1", "http://secure:2", ""};
  EXPECT_EQ(proxyFor(both, "http", "printer.local", 7125), "http://plain:1");
  EXPECT_EQ(proxyFor(both, "https", "printer.local", 7125), "http://secure:2");
  // With only the plain proxy set, an https request goes direct: one scheme's variable never
  // stands in for the other's.
  const ProxyEnvironment onlyPlain{"http://plain:1", "", ""};
  EXPECT_EQ(proxyFor(onlyPlain, "https", "printer.local", 7125), "");
  EXPECT_EQ(proxyFor(ProxyEnvironment{}, "http", "printer.local", 7125), "");
}

TEST(ProxyFor, NoProxyExcludesHostsDomainsAddressesAndRanges) {
  struct Case {
    const char* NoProxy;
    const char* Host;
    int Port;
    bool Direct;
  };
  // A name entry covers the host and its subdomains, but only at a dot: "shop.local" takes in
  // bench-2.shop.local and not noshop.local. An entry with a port needs that port as well. A
  // prefix of 33 exceeds the 32 bits of an IPv4 address, so that entry matches nothing, and blank
  // entries between commas exclude no host.
  const Case cases[] = {
      {"*", "printer.local", 7125, true},
      {"printer.local", "printer.local", 7125, true},
      {"PRINTER.local", "printer.LOCAL", 7125, true},
      {"printer.local", "other.local", 7125, false},
      {"shop.local", "bench-2.shop.local", 7125, true},
      {".shop.local", "bench-2.shop.local", 7125, true},
      {".shop.local", "shop.local", 7125, true},
      {"*.shop.local", "bench-2.shop.local", 7125, true},
      {"shop.local", "noshop.local", 7125, false},
      {"shop.local.", "bench-2.shop.local", 7125, true},
      {"a.local, printer.local ,b.local", "printer.local", 7125, true},
      {"a.local,,b.local", "printer.local", 7125, false},
      {"printer.local:7125", "printer.local", 7125, true},
      {"printer.local:80", "printer.local", 7125, false},
      {"192.168.1.40", "192.168.1.40", 7125, true},
      {"192.168.1.40", "192.168.1.41", 7125, false},
      {"192.168.1.40:7125", "192.168.1.40", 7125, true},
      {"192.168.0.0/16", "192.168.1.40", 7125, true},
      {"192.168.0.0/16", "192.169.1.40", 7125, false},
      {"10.0.0.0/8", "printer.local", 7125, false},
      {"fd00::/8", "fd00::5", 7125, true},
      {"fd00::5", "fd00:0::5", 7125, true},
      {"[fd00::5]:7125", "fd00::5", 7125, true},
      {"[fd00::5]:80", "fd00::5", 7125, false},
      {"192.168.1.0/33", "192.168.1.40", 7125, false},
      {"", "printer.local", 7125, false},
      {" , ", "printer.local", 7125, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.NoProxy) + " / " + c.Host);
    const ProxyEnvironment environment{"http://proxy:3128", "", c.NoProxy};
    EXPECT_EQ(proxyFor(environment, "http", c.Host, c.Port), c.Direct ? "" : "http://proxy:3128");
  }
}

// The proxy variables of the machine running the tests are cleared first, since any of them would
// change what is read here. ScopedEnvironment puts them back when the test ends.
TEST(ProxyEnvironment, LowerCaseWinsOverUpperCase) {
  ScopedEnvironment environment;
  environment.clearProxies();
  environment.set("HTTP_PROXY", "http://upper:1");
  environment.set("HTTPS_PROXY", "http://upper:2");
  environment.set("NO_PROXY", "upper.local");
  ProxyEnvironment read = proxyEnvironment();
  EXPECT_EQ(read.HTTPProxy, "http://upper:1");
  EXPECT_EQ(read.HTTPSProxy, "http://upper:2");
  EXPECT_EQ(read.NoProxy, "upper.local");

  // The upper-case variables stay set from here on, so each expectation below is a choice between
  // two forms.
  environment.set("http_proxy", "http://lower:1");
  environment.set("https_proxy", "");  // empty: the upper-case one still applies
  environment.set("no_proxy", "lower.local");
  read = proxyEnvironment();
  EXPECT_EQ(read.HTTPProxy, "http://lower:1");
  EXPECT_EQ(read.HTTPSProxy, "http://upper:2");
  EXPECT_EQ(read.NoProxy, "lower.local");
}
