// One HTTP exchange through libcurl. Everything libcurl would decide on its own (which host a
// URL names, proxies from the environment, redirects, header values) is decided here first.
#include "http.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <string_view>

#include "common/text.h"
#include "http_proxy.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kDefaultRefusal = "refusing redirect";
constexpr long kPoolMaxConnections = 100;
constexpr long kPoolIdleSeconds = 90;

const char* methodWord(HttpMethod method) { return method == HttpMethod::Post ? "Post" : "Get"; }

Error requestError(HttpMethod method, std::string_view url, std::string_view cause,
                   ErrorKind kind) {
  std::string text = methodWord(method);
  text.append(" ").append(quoteText(url)).append(": ").append(cause);
  return makeError(std::move(text), kind);
}

Error parseError(std::string_view url, std::string_view cause) {
  std::string text = "parse ";
  text.append(quoteText(url)).append(": ").append(cause);
  return makeError(std::move(text), ErrorKind::Invalid);
}

struct CurlHandleDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlURLDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlHandleDeleter>;
using CurlURL = std::unique_ptr<CURLU, CurlURLDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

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

// The two long-lived easy handles, the printers' and the website's. The printers' handle keeps
// its connection cache across requests: that cache is the pool. curl_easy_reset between requests
// clears the options and keeps the pooled connections, the name cache and the TLS sessions.
// Requests are made one at a time, so a host never has more than one idle connection, within
// the limit of two. The website's handle is reset after every request too, but every website
// request opens a connection of its own and closes it, and the caches that could carry
// something over (host names, the trust store, TLS sessions) are switched off for it. A handle
// that could not be made is asked for again by the next request.
CurlHandle& transferHandle(bool pooled) {
  static CurlHandle printers;
  static CurlHandle website;
  CurlHandle& handle = pooled ? printers : website;
  if (!handle) handle.reset(curl_easy_init());
  return handle;
}

std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isIPv6Literal(std::string_view host) {
  if (host.empty() || host.size() > 45) return false;
  unsigned char bytes[16];
  return inet_pton(AF_INET6, std::string(host).c_str(), bytes) == 1;
}

bool isHostNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// The first character that a host name may not hold (a whole UTF-8 character), or "".
// Non-ASCII names are refused rather than handed to IDN conversion, which could map them to
// another host than the one that was vetted.
std::string_view badHostCharacter(std::string_view host) {
  for (std::size_t at = 0; at < host.size(); ++at) {
    if (!isHostNameByte(host[at])) return host.substr(at, decodeUTF8(host, at).Size);
  }
  return {};
}

struct RequestTarget {
  std::string Scheme{};  // "http" or "https"
  std::string Host{};    // without brackets
  int Port = 0;
  std::string WireURL{};  // the URL libcurl is given: an IPv6 host bracketed
};

// Splits the URL strictly, so that libcurl can only ever connect to the host the URL names.
// An unbracketed authority with several colons is an IPv6 host followed by ":port".
Result<RequestTarget> parseRequestURL(const std::string& url) {
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return parseError(url, "invalid control character in URL");
  }
  const std::size_t separator = url.find("://");
  if (separator == std::string::npos || separator == 0) {
    return parseError(url, "missing protocol scheme");
  }
  RequestTarget target;
  target.Scheme = lowerASCII(std::string_view(url).substr(0, separator));
  if (target.Scheme != "http" && target.Scheme != "https") {
    return parseError(url, "unsupported protocol scheme " + quoteText(url.substr(0, separator)));
  }
  const std::size_t start = separator + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  const std::string_view authority =
      std::string_view(url).substr(start, end == std::string::npos ? end : end - start);
  const std::string_view rest =
      end == std::string::npos ? std::string_view() : std::string_view(url).substr(end);

  std::string_view host;
  std::string_view portText;
  bool bracketed = false;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return parseError(url, "missing \"]\" in host");
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') {
      return parseError(url, "unexpected characters after bracketed host");
    }
    if (!after.empty()) portText = after.substr(1);
    if (!isIPv6Literal(host)) return parseError(url, "invalid IPv6 host " + quoteText(host));
    bracketed = true;
  } else {
    const std::size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    if (host.find(':') != std::string_view::npos && isIPv6Literal(host)) {
      bracketed = true;
    } else if (const std::string_view bad = badHostCharacter(host); !bad.empty()) {
      return parseError(url, "invalid character " + quoteText(bad) + " in host name");
    }
  }
  if (host.empty()) return parseError(url, "missing host in URL");

  target.Port = target.Scheme == "https" ? 443 : 80;
  if (!portText.empty()) {
    int port = 0;
    const auto [stop, failure] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (failure != std::errc() || stop != portText.data() + portText.size() ||
        portText.front() == '+' || port < 1 || port > 65535) {
      return parseError(url,
                        "invalid port " + quoteText(":" + std::string(portText)) + " after host");
    }
    target.Port = port;
  }
  target.Host = std::string(host);
  target.WireURL.reserve(url.size() + 2);
  target.WireURL.append(target.Scheme).append("://");
  if (bracketed) {
    target.WireURL.append("[").append(host).append("]");
  } else {
    target.WireURL.append(host);
  }
  if (!portText.empty()) target.WireURL.append(":").append(std::to_string(target.Port));
  target.WireURL.append(rest);
  return target;
}

// The URL last sent through one of the two handles, as parseRequestURL split it and libcurl
// parsed it. All of the website's requests go to one URL, and the two parses cost about as
// much as the rest of a request's set-up together. Both are pure functions of the text, and
// libcurl only reads a CURLU that a transfer is given, so they serve again while the text is
// the same; another text is parsed anew, and one that fails is not kept.
struct ParsedURL {
  std::string Text{};
  RequestTarget Target{};
  CurlURL Parsed{};
};

ParsedURL& lastURL(bool pooled) {
  static ParsedURL pooledURL;
  static ParsedURL websiteURL;
  return pooled ? pooledURL : websiteURL;
}

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A line break in a value would let it write headers of its own. The value itself never
// appears in the error: Authorization and X-Api-Key carry secrets.
MaybeError checkHeader(const HttpRequest& request, std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar)) {
    return requestError(request.Method, request.URL, "invalid header name " + quoteText(name),
                        ErrorKind::Invalid);
  }
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
      return requestError(request.Method, request.URL,
                          "invalid value for header " + quoteText(name), ErrorKind::Invalid);
    }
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

// The Location resolved against the request URL, as the new request would have used it.
std::string redirectTarget(const std::string& requestURL, const std::string& location) {
  const CurlURL url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, requestURL.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, location.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return location;
  }
  char* resolved = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK) return location;
  std::string target(resolved);
  curl_free(resolved);
  return target;
}

ErrorKind errorKindOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::Invalid;
    default:
      return ErrorKind::Network;
  }
}

std::string causeText(CURLcode code, const char* errorBuffer) {
  std::string_view cause = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
  while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r' || cause.back() == ' ')) {
    cause.remove_suffix(1);
  }
  return std::string(cause);
}

// Sets every option of the transfer. Options are all set again for each request: a pooled
// handle has been reset and carries nothing over but its caches.
CURLcode configure(CURL* handle, const ClientProfile& profile, const HttpRequest& request,
                   CURLU* url, curl_slist* headers, const std::string& proxy, long timeoutMs,
                   Transfer& transfer, char* errorBuffer) {
  CURLcode code = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(handle, option, value);
  };
  set(CURLOPT_CURLU, url);
  set(CURLOPT_ERRORBUFFER, errorBuffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HEADERFUNCTION, onHeaderLine);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_WRITEFUNCTION, onBodyData);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set(CURLOPT_TIMEOUT_MS, timeoutMs);
  set(CURLOPT_USERAGENT, defaultUserAgent().c_str());
  set(CURLOPT_HTTPHEADER, headers);
  if (request.Method == HttpMethod::Post || !request.Body.empty()) {
    // From memory with its length: libcurl then declares Content-Length and never chunks.
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
    set(CURLOPT_POSTFIELDS, request.Body.data());
    if (request.Method == HttpMethod::Get) set(CURLOPT_CUSTOMREQUEST, "GET");
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // CAINFO replaces the bundle file only: the system's certificate directory (CAPATH) stays.
  if (!profile.ExtraCAFile.empty()) set(CURLOPT_CAINFO, profile.ExtraCAFile.c_str());
  // Set explicitly, even to "", so that libcurl never reads proxy variables of its own.
  set(CURLOPT_PROXY, proxy.c_str());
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

}  // namespace

Result<HttpResponse> httpExchange(const ClientProfile& profile, const HttpRequest& request) {
  ParsedURL& url = lastURL(profile.SharedPool);
  std::optional<RequestTarget> fresh;  // set when the URL is not the one parsed last
  if (!url.Parsed || url.Text != request.URL) {
    Result<RequestTarget> parsed = parseRequestURL(request.URL);
    if (!parsed.ok()) return parsed.error();
    fresh = std::move(parsed.value());
  }

  bool hasContentType = false;
  for (const auto& [name, value] : request.Headers) {
    if (MaybeError failure = checkHeader(request, name, value)) return *failure;
    hasContentType = hasContentType || lowerASCII(name) == "content-type";
  }

  long timeoutMs = static_cast<long>(profile.Timeout.count());
  if (request.Deadline) {
    const auto left = *request.Deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      return requestError(request.Method, request.URL, "deadline exceeded", ErrorKind::Timeout);
    }
    const auto leftMs =
        static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    timeoutMs = timeoutMs > 0 ? std::min(timeoutMs, leftMs) : leftMs;
  }

  if (curlReady() != CURLE_OK) {
    return requestError(request.Method, request.URL, curl_easy_strerror(curlReady()),
                        ErrorKind::Other);
  }
  if (fresh) {
    url.Text.clear();
    url.Parsed.reset(curl_url());
    if (!url.Parsed) {
      return requestError(request.Method, request.URL, "out of memory", ErrorKind::Other);
    }
    if (const CURLUcode code =
            curl_url_set(url.Parsed.get(), CURLUPART_URL, fresh->WireURL.c_str(), 0);
        code != CURLUE_OK) {
      url.Parsed.reset();
      return parseError(request.URL, curl_url_strerror(code));
    }
    url.Target = std::move(*fresh);
    url.Text = request.URL;
  }
  const RequestTarget& target = url.Target;

  CurlList headers;
  const auto appendHeader = [&headers](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return false;
    static_cast<void>(headers.release());
    headers.reset(grown);
    return true;
  };
  bool listed = true;
  for (const auto& [name, value] : request.Headers) {
    // "Name;" is libcurl's form for a header with an empty value; "Name:" would remove it.
    listed = listed && appendHeader(value.empty() ? name + ";" : name + ": " + value);
  }
  if (request.Method == HttpMethod::Post || !request.Body.empty()) {
    listed = listed && appendHeader("Expect:");  // no 100-continue wait before the body
    if (!hasContentType) listed = listed && appendHeader("Content-Type:");
  }
  if (!listed) return requestError(request.Method, request.URL, "out of memory", ErrorKind::Other);

  const std::string proxy = profile.EnvironmentProxy ? proxyFor(proxyEnvironment(), target.Scheme,
                                                                target.Host, target.Port)
                                                     : std::string();

  CurlHandle& handle = transferHandle(profile.SharedPool);
  Transfer transfer;
  transfer.BodyCap = request.BodyCap;
  transfer.DiscardBody = request.DiscardBody;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  CURLcode code = CURLE_FAILED_INIT;
  // A used handle that refuses its set-up would refuse every later request too: it is replaced
  // by a new one, once, and only a new handle's refusal fails the request. The printers' pool
  // goes with the old handle.
  for (int attempt = 0; attempt < 2 && code != CURLE_OK; ++attempt) {
    if (attempt > 0) handle.reset(curl_easy_init());
    if (!handle) break;
    transfer.Handle = handle.get();
    code = configure(handle.get(), profile, request, url.Parsed.get(), headers.get(), proxy,
                     timeoutMs, transfer, errorBuffer);
  }
  if (code == CURLE_OK) {
    code = curl_easy_perform(handle.get());
    // The handle outlives this call: leave it pointing at nothing of ours.
    curl_easy_reset(handle.get());
  } else {
    handle.reset();
    if (errorBuffer[0] == '\0' && code == CURLE_FAILED_INIT) {
      return requestError(request.Method, request.URL, "could not create an HTTP client",
                          ErrorKind::Other);
    }
  }

  if (transfer.Redirected) {
    const std::string_view refusal =
        profile.RedirectRefusal.empty() ? kDefaultRefusal : profile.RedirectRefusal;
    return requestError(request.Method, redirectTarget(target.WireURL, transfer.Location), refusal,
                        ErrorKind::Network);
  }
  transfer.Response.Status = transfer.Status;
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && transfer.CapReached)) {
    return std::move(transfer.Response);
  }
  Error failure =
      requestError(request.Method, request.URL, causeText(code, errorBuffer), errorKindOf(code));
  if (!transfer.HeadersDone) return failure;
  transfer.Response.BodyError = std::move(failure);
  return std::move(transfer.Response);
}
