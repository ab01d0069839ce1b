// Sending a formed request through libcurl. Everything libcurl would decide on its own
// (proxies from the environment, redirects, header values) is decided here first; which host a
// URL names was decided when the request was formed (url_policy).
#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.h"
#include "http/curl_handles.h"
#include "http/proxy.h"
#include "http/request.h"
#include "http/test_seam.h"
#include "http/url_policy.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kDefaultRefusal = "refusing redirect";
constexpr long kPoolMaxConnections = 100;
constexpr long kPoolIdleSeconds = 90;

const char* methodWord(HttpMethod method) { return method == HttpMethod::Post ? "Post" : "Get"; }

Error requestError(HttpMethod method, std::string_view url, std::string_view cause,
                   NetworkCause network = NetworkCause::None) {
  std::string text = methodWord(method);
  text.append(" ").append(quoteText(url)).append(": ").append(cause);
  return makeNetworkError(std::move(text), network);
}

// curl_global_init is not thread-safe and not cheap: once per process, before any handle.
CURLcode curlReady() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

// libcurl sends no User-Agent of its own; the layer's default names libcurl and its version.
const std::string& defaultUserAgent() {
  static const std::string agent =
      std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
  return agent;
}

bool hasBody(const HttpRequest& request) {
  return request.Method == HttpMethod::Post || !request.Body.empty();
}

// The two long-lived easy handles, the printers' and the website's, each with what is set on it.
// The printers' handle keeps its connection cache across requests: that cache is the pool, of at
// most kPoolMaxConnections (past that libcurl closes the oldest), and a connection idle for
// kPoolIdleSeconds is closed rather than reused. libcurl has no limit per host, and needs none
// here: requests are made one at a time, so a host never has more than one idle connection.
//
// Requests of one kind follow each other on a handle: the printers' GETs (without a body, under
// the one printer profile), and the website's POSTs (one report after another). Such a handle
// keeps its options from one request to the next: the fixed ones are set once
// (setFixedOptions), and each request sets what may differ from the one before (its URL, limit,
// callbacks' data and body), the header list and the proxy only when they changed (see
// keepsSetUp). Every other request, and every request that fails, ends with curl_easy_reset,
// which clears the options and keeps the pooled connections, the name cache and the TLS
// sessions; the next request then sets everything again. The header list is ours, not the
// handle's: it is kept past a reset, and made again only for other headers (each report of a
// poll has the same ones). Every website request still opens a connection of its own and
// closes it, and the caches that could carry something over (host names, the trust store, TLS
// sessions) are switched off for it: those are fixed options of its profile. Keeping the handles
// themselves spares setting up a new one for every request (bench_poll_cycle measures what that
// costs). A handle that could not be made is asked for again by the next request.
struct KeptHandle {
  CurlHandle Handle{};
  bool SetUp = false;  // the fixed options of the profile below are set, for keepsSetUp
  bool OfferHTTP2 = false;
  bool AcceptGzip = false;
  std::string CAFile{};  // the test seam's, or empty
  std::string Proxy{};   // CURLOPT_PROXY as set
  // The list of header lines made for these request headers, with or without a body; while
  // SetUp, it is the one CURLOPT_HTTPHEADER points at.
  bool Listed = false;
  std::vector<std::pair<std::string, std::string>> ListedHeaders{};
  bool ListedWithBody = false;
  CurlList Headers{};  // null for no lines at all
  char ErrorBuffer[CURL_ERROR_SIZE] = {};

  // Back to a handle with libcurl's default options, its caches kept. Nothing points at the
  // header list any more, which may now be replaced.
  void reset() {
    if (Handle) curl_easy_reset(Handle.get());
    SetUp = false;
    Proxy.clear();
  }

  bool hasListFor(const HttpRequest& request) const {
    return Listed && ListedWithBody == hasBody(request) && ListedHeaders == request.Headers;
  }
};

KeptHandle& keptFor(bool pooled) {
  static KeptHandle printers;
  static KeptHandle website;
  return pooled ? printers : website;
}

KeptHandle& transferHandle(bool pooled) {
  KeptHandle& kept = keptFor(pooled);
  if (!kept.Handle) {
    kept.reset();
    kept.Handle.reset(curl_easy_init());
  }
  return kept;
}

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A line break in a value would let it write headers of its own. The value itself never
// appears in the error: Authorization and X-Api-Key carry secrets.
MaybeError checkHeader(const HttpRequest& request, std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) {
    return requestError(request.Method, request.URL, "invalid header name " + quoteText(name));
  }
  if (!isValidHeaderValue(value)) {
    return requestError(request.Method, request.URL, "invalid value for header " + quoteText(name));
  }
  return std::nullopt;
}

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the callbacks learn while libcurl runs the transfer.
struct Transfer {
  CURL* Handle = nullptr;
  HttpResponse Response{};
  std::size_t BodyCap = 0;
  bool DiscardBody = false;
  int Status = 0;
  bool HeadersDone = false;  // the final answer's header block has ended
  bool CapReached = false;   // the body was cut on purpose
  bool Redirected = false;   // a redirect with Location: stopped before its body
  bool HasLocation = false;
  std::string Location{};
};

std::string_view trimHeaderValue(std::string_view value) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  return value;
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (transfer.HeadersDone) return length;  // trailers
  const std::string_view line(data, length);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line, after an interim 1xx answer too, starts a new header block.
    transfer.Status = 0;
    transfer.HasLocation = false;
    transfer.Location.clear();
    const std::size_t blank = line.find(' ');
    if (blank != std::string_view::npos && line.size() >= blank + 4) {
      int status = 0;
      const char* first = line.data() + blank + 1;
      const auto [end, failure] = std::from_chars(first, first + 3, status);
      if (failure == std::errc() && end == first + 3) transfer.Status = status;
    }
    return length;
  }
  if (trimHeaderValue(line).empty()) {
    if (transfer.Status >= 100 && transfer.Status < 200) return length;
    transfer.HeadersDone = true;
    if (isRedirectStatus(transfer.Status) && transfer.HasLocation) {
      // Stop here: the redirect's body is of no use, and a body that never comes would turn
      // the refusal into a time-out.
      transfer.Redirected = true;
      return 0;
    }
    if (!transfer.DiscardBody) {
      // A hint only: the cap bounds it, whatever the peer declares.
      curl_off_t declared = -1;
      if (curl_easy_getinfo(transfer.Handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) ==
              CURLE_OK &&
          declared > 0) {
        transfer.Response.Body.reserve(
            std::min(transfer.BodyCap, static_cast<std::size_t>(declared)));
      }
    }
    return length;
  }
  const std::size_t colon = line.find(':');
  if (!transfer.HasLocation && colon == 8 && lowerASCII(line.substr(0, colon)) == "location") {
    const std::string_view value = trimHeaderValue(line.substr(colon + 1));
    if (!value.empty()) {  // an empty Location is no redirect
      transfer.HasLocation = true;
      transfer.Location.assign(value);
    }
  }
  return length;
}

size_t onBodyData(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (transfer.DiscardBody) return length;
  std::string& body = transfer.Response.Body;
  const std::size_t room = transfer.BodyCap - body.size();
  if (length <= room) {
    body.append(data, length);
    return length;
  }
  // Keep what fits and stop the transfer: the rest stays unread, and the cut is no failure.
  body.append(data, room);
  transfer.CapReached = true;
  return 0;
}

std::string causeText(CURLcode code, const char* errorBuffer) {
  std::string_view cause = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
  while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r' || cause.back() == ' ')) {
    cause.remove_suffix(1);
  }
  return std::string(cause);
}

// Sets the options that stay the same for every request of `profile`: the one place where they
// are set, and where a handle that has been reset gets them all again.
CURLcode setFixedOptions(CURL* handle, const ClientProfile& profile, const HttpTestSeam* seam,
                         char* errorBuffer) {
  CURLcode code = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(handle, option, value);
  };
  set(CURLOPT_ERRORBUFFER, errorBuffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HEADERFUNCTION, onHeaderLine);
  set(CURLOPT_WRITEFUNCTION, onBodyData);
  // A name lookup runs on a thread of libcurl's, in the system's resolver, which no one can
  // interrupt. When the limit cuts a lookup short, libcurl would wait for that thread before
  // returning, for as long as the resolver keeps trying (Debian's defaults: 5 s, twice) and past
  // the limit. With this it leaves the thread to finish by itself: it frees its own memory when
  // the resolver gives up, and nothing else is touched, the pooled connections included.
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_USERAGENT, defaultUserAgent().c_str());
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // CAINFO replaces the bundle file only: the system's certificate directory (CAPATH) stays.
  if (seam != nullptr && !seam->ExtraCAFile.empty()) set(CURLOPT_CAINFO, seam->ExtraCAFile.c_str());
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HTTP_VERSION,
      static_cast<long>(profile.OfferHTTP2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
  if (profile.AcceptGzip) set(CURLOPT_ACCEPT_ENCODING, "gzip");
  if (profile.SharedPool) {
    set(CURLOPT_MAXCONNECTS, kPoolMaxConnections);
    set(CURLOPT_MAXAGE_CONN, kPoolIdleSeconds);
  } else {
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
    set(CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
  }
  return code;
}

// Sets what belongs to this one request. A body goes from memory with its length: libcurl then
// declares Content-Length and never chunks.
CURLcode setRequestOptions(CURL* handle, const HttpRequest& request, CURLU* url,
                           curl_slist* resolve, long timeoutMs, Transfer& transfer) {
  CURLcode code = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(handle, option, value);
  };
  set(CURLOPT_CURLU, url);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set(CURLOPT_TIMEOUT_MS, timeoutMs);
  if (hasBody(request)) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
    set(CURLOPT_POSTFIELDS, request.Body.data());
    if (request.Method == HttpMethod::Get) set(CURLOPT_CUSTOMREQUEST, "GET");
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  if (resolve != nullptr) set(CURLOPT_RESOLVE, resolve);
  return code;
}

// The request's own pointers, once it is over: the handle outlives it.
void forgetRequest(CURL* handle, const HttpRequest& request, const curl_slist* resolve) {
  curl_easy_setopt(handle, CURLOPT_CURLU, static_cast<CURLU*>(nullptr));
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  if (hasBody(request)) curl_easy_setopt(handle, CURLOPT_POSTFIELDS, static_cast<void*>(nullptr));
  if (resolve != nullptr)
    curl_easy_setopt(handle, CURLOPT_RESOLVE, static_cast<curl_slist*>(nullptr));
}

// Whether the request leaves its handle set up for the next one of its kind: a printer GET
// without a body, or a website POST. A GET that carries a body, a POST under the printers'
// profile and the website's GET (the poll, once per poll) are set up afresh and reset after.
bool keepsSetUp(const ClientProfile& profile, const HttpRequest& request) {
  return profile.SharedPool ? !hasBody(request) : request.Method == HttpMethod::Post;
}

}  // namespace

// On an int, not a CURLcode: a number outside the enumeration (a newer libcurl's code) must not
// be converted to it.
NetworkCause networkCauseOfCurlCode(int code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return NetworkCause::CouldNotConnect;
    case CURLE_COULDNT_RESOLVE_HOST:
      return NetworkCause::CouldNotResolveHost;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return NetworkCause::CouldNotResolveProxy;
    case CURLE_OPERATION_TIMEDOUT:
      return NetworkCause::TimedOut;
    case CURLE_PARTIAL_FILE:
      return NetworkCause::Partial;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return NetworkCause::TLS;
    default:
      return NetworkCause::None;
  }
}

Result<HttpResponse> sendRequest(const ClientProfile& profile, const FormedRequest& formed) {
  return sendRequest(profile, formed.Request, *formed.URL);
}

Result<HttpResponse> sendRequest(const ClientProfile& profile, const HttpRequest& request,
                                 const RequestURL& url, std::optional<std::string>* proxyChosen) {
  if (url.Scheme != "http" && url.Scheme != "https") {
    return requestError(request.Method, request.URL,
                        "unsupported protocol scheme " + quoteText(url.Scheme));
  }

  // Headers that the handle's header list was made of passed these checks when it was made.
  bool hasContentType = false;
  if (!keptFor(profile.SharedPool).hasListFor(request)) {
    for (const auto& [name, value] : request.Headers) {
      if (MaybeError failure = checkHeader(request, name, value)) return *failure;
      hasContentType = hasContentType || lowerASCII(name) == "content-type";
    }
  }

  long timeoutMs = static_cast<long>(profile.Timeout.count());
  if (request.Deadline) {
    const auto left = *request.Deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      return requestError(request.Method, request.URL, "deadline exceeded", NetworkCause::TimedOut);
    }
    const auto leftMs =
        static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    timeoutMs = timeoutMs > 0 ? std::min(timeoutMs, leftMs) : leftMs;
  }

  if (curlReady() != CURLE_OK) {
    return requestError(request.Method, request.URL, curl_easy_strerror(curlReady()));
  }

  const auto append = [](CurlList& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    static_cast<void>(list.release());
    list.reset(grown);
    return true;
  };
  const auto listHeaders = [&](CurlList& list) {
    bool listed = true;
    for (const auto& [name, value] : request.Headers) {
      // "Name;" is libcurl's form for a header with an empty value; "Name:" would remove it.
      listed = listed && append(list, value.empty() ? name + ";" : name + ": " + value);
    }
    if (hasBody(request)) {
      listed = listed && append(list, "Expect:");  // no 100-continue wait before the body
      if (!hasContentType) listed = listed && append(list, "Content-Type:");
    }
    return listed;
  };
  const HttpTestSeam* const seam = httpTestSeam();  // always null in the program
  CurlList resolve;
  if (seam != nullptr) {
    bool listed = true;
    for (const std::string& entry : seam->Resolve) listed = listed && append(resolve, entry);
    if (!listed) return requestError(request.Method, request.URL, "out of memory");
  }

  std::optional<std::string> ownChoice;
  std::optional<std::string>& chosen =
      proxyChosen != nullptr && profile.EnvironmentProxy ? *proxyChosen : ownChoice;
  if (!chosen) {
    chosen = profile.EnvironmentProxy ? proxyFor(proxyEnvironment(), url.Scheme, url.Host, url.Port)
                                      : std::string();
  }
  const std::string& proxy = *chosen;

  const bool keep = keepsSetUp(profile, request);
  const std::string_view caFile = seam != nullptr ? seam->ExtraCAFile : std::string_view();
  KeptHandle& kept = transferHandle(profile.SharedPool);
  if (kept.SetUp && (!keep || kept.OfferHTTP2 != profile.OfferHTTP2 ||
                     kept.AcceptGzip != profile.AcceptGzip || kept.CAFile != caFile)) {
    kept.reset();
  }
  CURLU* const parsed = url.Parsed ? url.Parsed->Handle.get() : nullptr;
  Transfer transfer;
  transfer.BodyCap = request.BodyCap;
  transfer.DiscardBody = request.DiscardBody;
  kept.ErrorBuffer[0] = '\0';
  CURLcode code = CURLE_FAILED_INIT;
  // A used handle that refuses its set-up would refuse every later request too: it is replaced
  // by a new one, once, and only a new handle's refusal fails the request. The printers' pool
  // goes with the old handle.
  for (int attempt = 0; attempt < 2 && code != CURLE_OK; ++attempt) {
    if (attempt > 0) {
      kept.reset();
      kept.Handle.reset(curl_easy_init());
    }
    if (!kept.Handle) break;
    CURL* const handle = kept.Handle.get();
    transfer.Handle = handle;
    const bool fresh = !kept.SetUp;
    code = fresh ? setFixedOptions(handle, profile, seam, kept.ErrorBuffer) : CURLE_OK;
    if (code == CURLE_OK) {
      code = setRequestOptions(handle, request, parsed, resolve.get(), timeoutMs, transfer);
    }
    const bool listed = kept.hasListFor(request);
    if (code == CURLE_OK && (fresh || !listed)) {
      CurlList made;
      if (!listed && !listHeaders(made)) {
        kept.reset();
        return requestError(request.Method, request.URL, "out of memory");
      }
      code = curl_easy_setopt(handle, CURLOPT_HTTPHEADER, listed ? kept.Headers.get() : made.get());
      if (!listed) {  // the list set before is no longer pointed at
        kept.Listed = true;
        kept.Headers = std::move(made);
        kept.ListedHeaders = request.Headers;
        kept.ListedWithBody = hasBody(request);
      }
    }
    // Set explicitly, even to "", so that libcurl never reads proxy variables of its own.
    if (code == CURLE_OK && (fresh || kept.Proxy != proxy)) {
      code = curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
      kept.Proxy = proxy;
    }
    if (code == CURLE_OK && keep) {
      kept.SetUp = true;
      kept.OfferHTTP2 = profile.OfferHTTP2;
      kept.AcceptGzip = profile.AcceptGzip;
      kept.CAFile = caFile;
    }
  }
  const char* const errorBuffer = kept.ErrorBuffer;
  if (code == CURLE_OK) {
    code = curl_easy_perform(kept.Handle.get());
    // After a failure nothing of it may reach the next request: everything is set again.
    if (keep && code == CURLE_OK) {
      forgetRequest(kept.Handle.get(), request, resolve.get());
    } else {
      kept.reset();
    }
  } else {
    kept.reset();
    kept.Handle.reset();
    if (errorBuffer[0] == '\0' && code == CURLE_FAILED_INIT) {
      return requestError(request.Method, request.URL, "could not create an HTTP client");
    }
  }

  if (transfer.Redirected) {
    // Named exactly as the answer gave it: resolving it against the request URL would show a
    // URL that no one sent.
    const std::string_view refusal =
        profile.RedirectRefusal.empty() ? kDefaultRefusal : profile.RedirectRefusal;
    return requestError(request.Method, transfer.Location, refusal, NetworkCause::RedirectRefused);
  }
  transfer.Response.Status = transfer.Status;
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && transfer.CapReached)) {
    transfer.Response.CapReached = transfer.CapReached;
    return std::move(transfer.Response);
  }
  Error failure = requestError(request.Method, request.URL, causeText(code, errorBuffer),
                               networkCauseOfCurlCode(code));
  if (!transfer.HeadersDone) return failure;
  transfer.Response.BodyError = std::move(failure);
  return std::move(transfer.Response);
}
