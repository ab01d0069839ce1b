// The website origin: the scheme and host every website request is built on.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

// The parts of a URL an origin is made of.
struct ParsedURL {
  std::string Scheme{};    // in lower case; empty when the text does not begin with one
  std::string Host{};      // as written, with port and IPv6 brackets; empty without "//"
  std::string HostName{};  // Host less the port and the brackets
};

// Splits `text` into scheme and host. The scheme counts only at the very start (a letter, then
// letters, digits, "+", "-" or "." up to the first ":"); the authority follows "//" and runs to
// the first "/", "?" or "#"; user information up to its last "@" is dropped. Fails with an
// error for a control character anywhere, a text that begins with ":", a host that is
// neither a name, an IPv4 address nor a bracketed IPv6 address, a character a host cannot hold,
// or a port that is not one or more decimal digits.
Result<ParsedURL> parseURL(std::string_view text);

// The website origin for an address as a user types it or as the pairing file holds it:
// "https://" and the host (a missing scheme counts as https), or "http://" and the host when the
// host name is exactly "localhost" or "127.0.0.1". Errors: "website URL is
// required", "that website URL is not valid", "the bridge only connects over HTTPS (localhost
// HTTP is allowed for testing)".
Result<std::string> normalizeOrigin(std::string_view text);
