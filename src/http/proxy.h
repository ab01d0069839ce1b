// Which proxy, if any, a printer request goes through, decided from the environment's settings.
#pragma once

#include <string>
#include <string_view>

// The proxy settings of the environment. For each of the three a non-empty lower-case variable
// (http_proxy) wins over the upper-case one (HTTP_PROXY), as most HTTP tools on Unix read them.
struct ProxyEnvironment {
  std::string HTTPProxy{};   // HTTP_PROXY, http_proxy: for http URLs
  std::string HTTPSProxy{};  // HTTPS_PROXY, https_proxy: for https URLs
  std::string NoProxy{};     // NO_PROXY, no_proxy: hosts contacted directly
};

// Reads the settings from the process environment, at the time of the call.
ProxyEnvironment proxyEnvironment();

// True for "localhost" (any letter case, an optional trailing dot) and for loopback address
// literals (127.0.0.0/8, ::1, and 127.0.0.0/8 mapped into IPv6). `host` has no brackets.
bool isLoopbackHost(std::string_view host);

// The proxy for a request to `host` (no brackets) and `port` with `scheme` ("http" or "https"),
// or "" to connect directly: never a proxy for loopback hosts or hosts that NoProxy names.
// NoProxy is a comma-separated list: "*" for every host; an IP address, optionally with
// ":port" (IPv6 then bracketed); an IP range "address/bits"; or a domain name, optionally with
// ":port", which also covers its subdomains ("example.com" and ".example.com" both match
// example.com and printer.example.com). Names compare without regard to ASCII letter case.
std::string proxyFor(const ProxyEnvironment& environment, std::string_view scheme,
                     std::string_view host, int port);
