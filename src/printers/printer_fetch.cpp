// The printer side of the HTTP layer: the printer profile, the base URL and the bounded GET.
#include "printers/printer_fetch.h"

#include <chrono>
#include <utility>

#include "common/text.h"

namespace {

constexpr std::chrono::seconds kPrinterLimit{6};
constexpr std::size_t kPrinterBodyCap = 1 << 20;

// Characters that would end the host inside a URL or smuggle another target into it.
bool delimitsHost(unsigned char c) {
  return c <= 0x20 || c == 0x7F || c == '%' || c == '/' || c == '\\' || c == '?' || c == '#' ||
         c == '@';
}

}  // namespace

ClientProfile printerClient() {
  ClientProfile profile;
  profile.Timeout = kPrinterLimit;
  profile.RedirectRefusal = "refusing printer redirect";
  profile.SharedPool = true;
  profile.EnvironmentProxy = true;
  profile.OfferHTTP2 = true;
  profile.AcceptGzip = true;
  return profile;
}

Result<std::string> printerBaseURL(std::string_view scheme, std::string_view host, int port) {
  std::string url;
  url.reserve(scheme.size() + host.size() + 9);
  url.append(scheme).append("://").append(host).append(":").append(std::to_string(port));
  for (std::size_t at = 0; at < host.size(); ++at) {
    if (delimitsHost(static_cast<unsigned char>(host[at]))) {
      return makeError("parse " + quoteText(url) + ": invalid character " +
                           quoteText(host.substr(at, 1)) + " in host name",
                       ErrorKind::Invalid);
    }
  }
  if (host.empty())
    return makeError("parse " + quoteText(url) + ": missing host in URL", ErrorKind::Invalid);
  if (port < 1 || port > 65535) {
    return makeError("parse " + quoteText(url) + ": invalid port " +
                         quoteText(":" + std::to_string(port)) + " after host",
                     ErrorKind::Invalid);
  }
  return url;
}

Result<PrinterAnswer> getPrinterJSON(const std::string& url, const std::string& apiKey) {
  HttpRequest request;
  request.URL = url;
  request.Deadline = std::chrono::steady_clock::now() + kPrinterLimit;
  request.BodyCap = kPrinterBodyCap;
  if (!apiKey.empty()) request.Headers.emplace_back("X-Api-Key", apiKey);
  Result<HttpResponse> answer = httpExchange(printerClient(), request);
  if (!answer.ok()) return answer.error();
  HttpResponse& response = answer.value();
  if (response.BodyError) return *response.BodyError;
  return PrinterAnswer{response.Status, std::move(response.Body)};
}
