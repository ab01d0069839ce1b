// Which URLs the HTTP layer forms a request for: each URL parsed once by libcurl's URL API, and
// its host vetted by the rule of the peer it is meant for.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/request.h"

// libcurl's parse of a request URL. Only the HTTP layer's own files see inside it
// (curl_handles.h); to everyone else it is a handle that is there or not.
struct LibcurlURL;
struct LibcurlURLDeleter {
  void operator()(LibcurlURL* url) const;
};

struct RequestURL {
  std::string Text{};    // as the caller gave it; errors name it so
  std::string Scheme{};  // lower case; empty when the text begins with none
  std::string Host{};    // without brackets; only for http and https
  int Port = 0;          // the URL's port or the scheme's default; only for http and https
  std::unique_ptr<LibcurlURL, LibcurlURLDeleter> Parsed{};  // what libcurl is handed; only for
                                                            // http and https
};

// The URL `text` for a request. A URL with another scheme than http or https, or with none, is
// formed too, and only fails when it is sent ("unsupported protocol scheme"). Fails, with
// "parse \"TEXT\": cause", for a control character anywhere, a host that the policy refuses
// ("invalid character \" \" in host name"), user information, a port that is not 1 to 65535,
// and whatever libcurl's URL parser refuses.
Result<RequestURL> parseRequestURL(std::string_view text, HostPolicy policy);

// The URL that `url` would send, as libcurl writes it from its parse; "" when it holds none (a
// scheme other than http or https).
std::string parsedURLText(const RequestURL& url);

// How libcurl's URL parser, left to itself, reads `text`: for checks that libcurl and the policy
// agree on where a URL leads (the fuzz targets). No request depends on it.
struct LibcurlReading {
  bool Parsed = false;  // libcurl accepted the URL and found a host in it
  std::string Host{};   // as libcurl writes it: an IPv6 address in brackets, in its own form
  std::string Port{};   // the URL's port or the scheme's default; "" when libcurl knows none
};
LibcurlReading readWithLibcurl(std::string_view text);
