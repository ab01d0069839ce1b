// Origin rules and the small URL parser behind them. It reads a URL as the origin rules must, which
// is not always as libcurl would: the HTTP layer parses the request URLs made from an origin again
// with libcurl's URL API, so that the host it vets is the host libcurl connects to.
#include "pairing/origin.h"

#include "common/ip_address.h"
#include "common/text.h"
#include "common/unicode.h"
#include "common/url_text.h"

namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

Error invalidURL(std::string message) { return makeError(std::move(message)); }

// A registered name as URLs allow it (unreserved and sub-delimiter characters), plus non-ASCII
// characters for internationalised names. No "%": an escaped host cannot be looked up as such.
bool isHostNameText(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t at = 0; at < name.size();) {
    const DecodedChar c = decodeUTF8(name, at);
    if (c.Code < 0) return false;
    if (c.Code < 0x80) {
      const char ascii = static_cast<char>(c.Code);
      const bool allowed =
          isAsciiLetter(ascii) || isAsciiDigit(ascii) ||
          std::string_view("-._~!$&'()*+,;=").find(ascii) != std::string_view::npos;
      if (!allowed) return false;
    } else if (isWhiteSpace(static_cast<char32_t>(c.Code))) {
      return false;
    }
    at += c.Size;
  }
  return true;
}

bool hasControlCharacter(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const DecodedChar c = decodeUTF8(text, at);
    if ((c.Code >= 0 && c.Code < 0x20) || (c.Code >= 0x7F && c.Code <= 0x9F)) return true;
    at += c.Size;
  }
  return false;
}

}  // namespace

Result<ParsedURL> parseURL(std::string_view text) {
  if (hasControlCharacter(text)) return invalidURL("control character in URL");
  if (!text.empty() && text.front() == ':') return invalidURL("missing protocol scheme");

  ParsedURL url;
  std::string_view rest = text;
  if (const std::size_t end = urlSchemeLength(text); end > 0) {
    url.Scheme = lowerASCII(text.substr(0, end));
    rest = text.substr(end + 1);
  }
  if (rest.substr(0, 2) != "//") return url;  // no authority, so no host

  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find(' ') != std::string_view::npos) return invalidURL("space in URL authority");
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.empty()) return url;

  std::string_view name;
  std::string_view afterName;
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalidURL("missing \"]\" in host");
    name = authority.substr(1, close - 1);
    if (const std::optional<IPAddress> address = parseIPAddress(name);
        !address || address->Family != 6) {
      return invalidURL("invalid IPv6 address in host");
    }
    afterName = authority.substr(close + 1);
  } else {
    const std::size_t colon = authority.find(':');
    name = authority.substr(0, colon);
    afterName = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    if (!isHostNameText(name)) return invalidURL("invalid character in host name");
  }
  if (!afterName.empty() && (afterName.front() != ':' || !isDecimalText(afterName.substr(1)))) {
    return invalidURL("invalid port in host");
  }
  url.Host = std::string(authority);
  url.HostName = std::string(name);
  return url;
}

Result<std::string> normalizeOrigin(std::string_view text) {
  std::string address = trimSpace(text);
  if (address.empty()) return invalidURL("website URL is required");
  // Anywhere, not only after a leading scheme: a "://" inside a query also counts.
  if (address.find("://") == std::string::npos) address.insert(0, "https://");

  Result<ParsedURL> parsed = parseURL(address);
  if (!parsed.ok() || parsed.value().Host.empty()) {
    return invalidURL("that website URL is not valid");
  }
  const ParsedURL& url = parsed.value();
  // Plain HTTP only to a website on this very computer, named exactly as tests name it.
  const bool loopbackHTTP =
      url.Scheme == "http" && (url.HostName == "localhost" || url.HostName == "127.0.0.1");
  if (url.Scheme != "https" && !loopbackHTTP) {
    return invalidURL(
        "the bridge only connects over HTTPS (localhost HTTP is allowed for testing)");
  }
  std::string origin = url.Scheme + "://" + url.Host;
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}
