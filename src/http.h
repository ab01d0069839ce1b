// The one door to libcurl: a single HTTP exchange under a client profile.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

enum class HttpMethod { Get, Post };

// How a client treats every request it sends. The website and the printers each have one
// (cloudClient, printerClient); nothing else builds a profile.
struct ClientProfile {
  std::chrono::milliseconds Timeout{0};  // overall limit per request, reading the body included
  std::string RedirectRefusal{};  // cause of the error when an answer redirects with Location
  bool SharedPool = false;        // reuse connections from the process-wide pool
  bool EnvironmentProxy = false;  // honour HTTP(S)_PROXY and NO_PROXY; never for loopback
  bool OfferHTTP2 = false;        // offer HTTP/2 over TLS; otherwise HTTP/1.1 only
  bool AcceptGzip = false;        // ask for gzip and decode it; body caps count decoded bytes
  std::string ExtraCAFile{};      // tests only: a CA file trusted besides the system store
};

struct HttpRequest {
  HttpMethod Method = HttpMethod::Get;
  std::string URL{};
  std::vector<std::pair<std::string, std::string>> Headers{};
  std::string Body{};  // sent with Content-Length, never chunked
  std::optional<std::chrono::steady_clock::time_point> Deadline{};  // the earlier of it and the
                                                                     // profile's limit applies
  std::size_t BodyCap = 0;   // read at most this many bytes of the answer; the rest stays unread
  bool DiscardBody = false;  // read the answer to its end without a cap and keep none of it
};

struct HttpResponse {
  int Status = 0;
  std::string Body{};      // what was read, at most BodyCap bytes
  MaybeError BodyError{};  // reading failed after the answer began; Body holds what arrived
};

// Sends one request and reads its answer. Any status code is an answer; the error is set only
// when no answer was obtained: the request could not be formed ("parse \"URL\": ..."), or
// sending failed ("Get \"URL\": cause" / "Post \"URL\": cause"; a refused redirect names the
// Location and ends with the profile's RedirectRefusal). Kinds: Invalid, Network, Timeout.
Result<HttpResponse> httpExchange(const ClientProfile& profile, const HttpRequest& request);
