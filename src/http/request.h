// The one door to libcurl: HTTP requests formed under a URL policy and sent under a client
// profile. Forming and sending are two steps because their failures mean different things to
// the callers: a request that cannot be formed is the caller's own input at fault, a request
// that fails on the way is the link's. Forming is request.cpp, sending transport.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"

enum class HttpMethod { Get, Post };

// Whose hosts a request's URL may name.
enum class HostPolicy {
  // Printers on the shop network: ASCII names (letters, digits, "-", ".", "_") and IP literals
  // only, so that the name the allow-list judged is the name that is looked up. An IPv6 host
  // may stand unbracketed before ":port" ("http://::1:7125/..."), as printer URLs are formed,
  // and the authority runs to the first "/", since every printer URL is a base URL and a path.
  Printer,
  // The website: any host the origin rules admitted, an international name included, which
  // libcurl carries the standard way (IDNA).
  Website,
};

// How a client treats every request it sends. The website and the printers each have one
// (cloudClient, printerClient); nothing else builds a profile.
struct ClientProfile {
  HostPolicy Hosts = HostPolicy::Printer;  // the rule that request URLs must pass
  std::chrono::milliseconds Timeout{0};    // overall limit per request, reading the body included
  std::string RedirectRefusal{};  // cause of the error when an answer redirects with Location
  bool SharedPool = false;        // reuse connections from the process-wide pool
  bool EnvironmentProxy = false;  // honour HTTP(S)_PROXY and NO_PROXY; never for loopback
  bool OfferHTTP2 = false;        // offer HTTP/2 over TLS; otherwise HTTP/1.1 only
  bool AcceptGzip = false;        // ask for gzip and decode it; body caps count decoded bytes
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
  std::string Body{};       // what was read, at most BodyCap bytes
  MaybeError BodyError{};   // reading failed after the answer began; Body holds what arrived
  bool CapReached = false;  // the answer was longer than BodyCap: Body is only its start
};

struct RequestURL;
struct RequestURLDeleter {
  void operator()(RequestURL* url) const;
};

// A request whose URL passed the profile's URL policy, parsed once for sending.
struct FormedRequest {
  HttpRequest Request{};
  std::unique_ptr<RequestURL, RequestURLDeleter> URL{};
};

// Whether `value` may stand as a header's value: no control character but the tab (a line break
// would let it write headers of its own). sendRequest refuses a request whose headers fail it.
bool isValidHeaderValue(std::string_view value);

// Forms the request. Fails with "parse \"URL\": cause" when the URL cannot be formed (see
// parseRequestURL); nothing is sent then.
Result<FormedRequest> formRequest(const ClientProfile& profile, HttpRequest request);

// Sends a formed request and reads its answer. Any status code is an answer; the error is set
// only when no answer was obtained: "Get \"URL\": cause" / "Post \"URL\": cause", also for a
// scheme that is not http or https, a header that could smuggle lines into the request, and a
// deadline already past, which all fail before anything is sent. A refused redirect quotes the
// Location exactly as the answer gave it and ends with the profile's RedirectRefusal. The cause's
// words are libcurl's and vary with its version; the error's NetworkCause, also that of
// BodyError, says what happened (a deadline already past is TimedOut, a refused redirect
// RedirectRefused).
Result<HttpResponse> sendRequest(const ClientProfile& profile, const FormedRequest& request);

// The same, for a request and a URL that was formed for it before (url_policy.h): the URL of a
// printer that several jobs name is formed once. `proxy`, when given, is where an earlier
// request to the same URL in the same round went (proxyFor, "" for directly): the choice is
// made from the environment when it is null, and stored there when it points at nothing yet.
Result<HttpResponse> sendRequest(const ClientProfile& profile, const HttpRequest& request,
                                 const RequestURL& url,
                                 std::optional<std::string>* proxy = nullptr);

// formRequest, then sendRequest; either failure comes back as it is.
Result<HttpResponse> httpExchange(const ClientProfile& profile, HttpRequest request);

// Request URLs formed for one round of requests and used again within it: in a poll, the URL of
// a printer that several jobs name is formed for the first of them only. Each poll starts a new
// one, so nothing formed outlives it, and the proxy that the environment names for a URL is
// looked up once for it in the round too. It keeps at most kMostFormedURLs URLs, and no URL
// that could not be formed.
struct FormedURLs {
  struct Entry {
    HostPolicy Hosts = HostPolicy::Printer;
    std::unique_ptr<RequestURL, RequestURLDeleter> URL{};
    std::optional<std::string> Proxy{};  // the proxy choice, once the first request made it
  };
  std::unordered_map<std::string, Entry> ByText{};
};
inline constexpr std::size_t kMostFormedURLs = 256;

// httpExchange, with the URL from `formed` when the same text was formed there before under the
// same host policy; `formed` may be null.
Result<HttpResponse> httpExchange(const ClientProfile& profile, HttpRequest request,
                                  FormedURLs* formed);

// The NetworkCause that a libcurl result code (a CURLcode, by its number as libcurl-errors(3)
// lists it) stands for; None for the codes that no caller tells apart. Declared without libcurl's
// types so that tests can read the table without its headers.
NetworkCause networkCauseOfCurlCode(int code);
