// Which URLs the HTTP layer forms a request for: each URL parsed once by libcurl's URL API, and
// its host vetted by the rule of the peer it is meant for.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "http/curl_handles.h"
#include "http/request.h"

struct RequestURL {
  std::string Text{};    // as the caller gave it; errors name it so
  std::string Scheme{};  // lower case; empty when the text begins with none
  std::string Host{};    // without brackets; only for http and https
  int Port = 0;          // the URL's port or the scheme's default; only for http and https
  CurlURL Parsed{};      // what libcurl is handed; only for http and https
};

// The URL `text` for a request. A URL with another scheme than http or https, or with none, is
// formed too, and only fails when it is sent ("unsupported protocol scheme"). Fails, with
// "parse \"TEXT\": cause", for a control character anywhere, a host that the policy refuses
// ("invalid character \" \" in host name"), user information, a port that is not 1 to 65535,
// and whatever libcurl's URL parser refuses.
Result<RequestURL> parseRequestURL(std::string_view text, HostPolicy policy);
