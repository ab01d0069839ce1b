// Request URLs: our split of the authority decides only what the host policy looks at; libcurl's
// URL API parses the URL that is then sent, and its host must be the one that was vetted.
#include "http/url_policy.h"

#include <curl/curl.h>
#include <idn2.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include "common/ip_address.h"
#include "common/text.h"
#include "common/url_text.h"
#include "http/curl_handles.h"

namespace {

Error parseError(std::string_view url, std::string_view cause) {
  std::string text = "parse ";
  text.append(quoteText(url)).append(": ").append(cause);
  return makeNetworkError(std::move(text), NetworkCause::InvalidURL);
}

bool isIPv6Literal(std::string_view host) {
  const std::optional<IPAddress> address = parseIPAddress(host);
  return address && address->Family == 6;
}

bool isPrinterHostByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// The first character (whole, as UTF-8) that the policy does not let a host name hold, or "".
// Printer names are ASCII: IDN conversion could turn a name the allow-list admitted into
// another host. A website name may hold any character but those that end or split a host.
std::string_view badHostCharacter(std::string_view host, HostPolicy policy) {
  for (std::size_t at = 0; at < host.size(); at += decodeUTF8(host, at).Size) {
    const char c = host[at];
    const bool allowed =
        policy == HostPolicy::Printer
            ? isPrinterHostByte(c)
            : static_cast<unsigned char>(c) >= 0x80 ||
                  (c > 0x20 && c != 0x7F &&
                   std::string_view("%/\\?#@[]:").find(c) == std::string_view::npos);
    if (!allowed) return host.substr(at, decodeUTF8(host, at).Size);
  }
  return {};
}

struct Authority {
  std::string_view Host{};
  std::string_view Port{};  // digits after the host's ":"; empty when there is none
  bool Bracketed = false;   // the host is an IPv6 literal, and goes to libcurl in brackets
};

// Splits the authority "host", "host:port", "[v6]:port" and, for printers, "v6:port", where the
// port is the digits after the last colon.
Result<Authority> splitAuthority(std::string_view url, std::string_view authority,
                                 HostPolicy policy) {
  Authority out;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return parseError(url, "missing \"]\" in host");
    out.Host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') {
      return parseError(url, "unexpected characters after bracketed host");
    }
    if (!after.empty()) out.Port = after.substr(1);
    if (!isIPv6Literal(out.Host)) {
      return parseError(url, "invalid IPv6 host " + quoteText(out.Host));
    }
    out.Bracketed = true;
    return out;
  }
  const std::size_t colon = authority.rfind(':');
  out.Host = authority.substr(0, colon);
  if (colon != std::string_view::npos) out.Port = authority.substr(colon + 1);
  if (policy == HostPolicy::Printer && out.Host.find(':') != std::string_view::npos &&
      isIPv6Literal(out.Host)) {
    out.Bracketed = true;
  } else if (const std::string_view bad = badHostCharacter(out.Host, policy); !bad.empty()) {
    return parseError(url, "invalid character " + quoteText(bad) + " in host name");
  }
  return out;
}

// What libcurl's URL handle holds for `part`, or nothing.
std::optional<std::string> curlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

// libcurl writes an IPv6 host in its own canonical form, in brackets; a name as it was given.
bool isTheHostVetted(std::string_view curlHost, std::string_view vetted, bool bracketed) {
  if (!bracketed) return curlHost == vetted;
  if (!curlHost.starts_with('[') || !curlHost.ends_with(']')) return false;
  const std::optional<IPAddress> read = parseIPAddress(curlHost.substr(1, curlHost.size() - 2));
  const std::optional<IPAddress> meant = parseIPAddress(vetted);
  return read && meant && read->Bytes == meant->Bytes;
}

// An international name as IDNA's ASCII form, which is what goes into the lookup, the Host
// header and the certificate check. Converted here from UTF-8: libcurl would convert it from
// the locale's character set, which in a service is often plain ASCII.
Result<std::string> asciiHostName(std::string_view url, const std::string& host) {
  if (std::all_of(host.begin(), host.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return host;
  }
  char* ace = nullptr;
  const int code =
      idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(host.c_str()),
                     reinterpret_cast<std::uint8_t**>(&ace), IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (code != IDN2_OK || ace == nullptr) {
    return parseError(
        url, "invalid international host name " + quoteText(host) + ": " + idn2_strerror(code));
  }
  std::string converted(ace);
  idn2_free(ace);
  return converted;
}

}  // namespace

Result<RequestURL> parseRequestURL(std::string_view text, HostPolicy policy) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return parseError(text, "invalid control character in URL");
  }
  RequestURL url;
  url.Text = std::string(text);
  const std::size_t schemeEnd = urlSchemeLength(text);
  url.Scheme = lowerASCII(text.substr(0, schemeEnd));
  if (url.Scheme != "http" && url.Scheme != "https") return url;  // no request can go out

  const std::string_view rest = text.substr(schemeEnd + 1);
  if (!rest.starts_with("//")) return parseError(text, "missing host in URL");
  // A printer URL is always a base URL and a path, so its authority runs to the first "/": a
  // "?", "#" or "@" before it belongs to the host text the probe vetted, and is refused, where
  // the usual split would quietly make a shorter, unvetted host of it.
  const std::size_t end =
      policy == HostPolicy::Printer ? rest.find('/', 2) : rest.find_first_of("/?#", 2);
  const std::string_view authority = rest.substr(2, end == std::string_view::npos ? end : end - 2);
  const std::string_view pathAndMore =
      end == std::string_view::npos ? std::string_view() : rest.substr(end);

  Result<Authority> split = splitAuthority(text, authority, policy);
  if (!split.ok()) return split.error();
  const Authority& parts = split.value();
  if (parts.Host.empty()) return parseError(text, "missing host in URL");
  url.Port = url.Scheme == "https" ? 443 : 80;
  if (!parts.Port.empty()) {
    int port = 0;
    const auto [stop, failure] =
        std::from_chars(parts.Port.data(), parts.Port.data() + parts.Port.size(), port);
    if (!isDecimalText(parts.Port) || failure != std::errc() ||
        stop != parts.Port.data() + parts.Port.size() || port < 1 || port > 65535) {
      // Appended piece by piece: g++ 12 at -O3 misjudges the size of a + of temporaries here.
      std::string message = "invalid port ";
      message.append(quoteText(std::string(":").append(parts.Port))).append(" after host");
      return parseError(text, message);
    }
    url.Port = port;
  }
  url.Host = std::string(parts.Host);
  if (policy == HostPolicy::Website) {
    Result<std::string> ascii = asciiHostName(text, url.Host);
    if (!ascii.ok()) return ascii.error();
    url.Host = std::move(ascii.value());
  }

  // libcurl is handed the URL as split here, an IPv6 host in brackets, and must read from it
  // the very host that was vetted: a parser that saw another would connect elsewhere.
  std::string wire = url.Scheme + "://";
  wire.append(parts.Bracketed ? "[" + url.Host + "]" : url.Host);
  if (!parts.Port.empty()) wire.append(":").append(std::to_string(url.Port));
  wire.append(pathAndMore);
  url.Parsed.reset(new LibcurlURL{CurlURL(curl_url())});
  CURLU* parsed = url.Parsed->Handle.get();
  if (parsed == nullptr) return parseError(text, "out of memory");
  if (const CURLUcode code = curl_url_set(parsed, CURLUPART_URL, wire.c_str(), 0);
      code != CURLUE_OK) {
    return parseError(text, curl_url_strerror(code));
  }
  if (!isTheHostVetted(curlPart(parsed, CURLUPART_HOST).value_or(""), url.Host, parts.Bracketed) ||
      !curlPart(parsed, CURLUPART_USER).value_or("").empty()) {
    return parseError(text, "libcurl reads another host from it");
  }
  return url;
}

void LibcurlURLDeleter::operator()(LibcurlURL* url) const { delete url; }

std::string parsedURLText(const RequestURL& url) {
  if (!url.Parsed || !url.Parsed->Handle) return {};
  return curlPart(url.Parsed->Handle.get(), CURLUPART_URL).value_or("");
}

LibcurlReading readWithLibcurl(std::string_view text) {
  // libcurl reads a C string: a NUL would end the URL early, and it would read another.
  if (text.find('\0') != std::string_view::npos) return {};
  const CurlURL url(curl_url());
  const std::string owned(text);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return {};
  std::optional<std::string> host = curlPart(url.get(), CURLUPART_HOST);
  if (!host) return {};
  return {true, std::move(*host),
          curlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("")};
}
