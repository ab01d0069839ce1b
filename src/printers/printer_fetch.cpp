// The printer side of the HTTP layer: the printer profile, the base URL and the bounded GET.
#include "printers/printer_fetch.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace {

// Used twice: as the profile's overall timeout and as the ceiling on each request's deadline.
constexpr std::chrono::seconds kPrinterLimit{6};

}  // namespace

ClientProfile printerClient() {
  ClientProfile profile;
  profile.Hosts = HostPolicy::Printer;
  profile.Timeout = kPrinterLimit;
  profile.RedirectRefusal = "refusing printer redirect";
  profile.SharedPool = true;
  profile.EnvironmentProxy = true;
  profile.OfferHTTP2 = true;
  profile.AcceptGzip = true;
  return profile;
}

std::string printerBaseURL(std::string_view scheme, std::string_view host, int port) {
  std::string url;
  // The 9 covers "://", the ":" and up to five port digits, so a port up to 65535 fits without a
  // second allocation.
  url.reserve(scheme.size() + host.size() + 9);
  url.append(scheme).append("://").append(host).append(":").append(std::to_string(port));
  return url;
}

Result<PrinterReply> getPrinterJSON(std::string url, const std::string& apiKey,
                                    FormedURLs* formed) {
  // The other overload takes the minimum against a slightly later clock reading, so the deadline
  // set here is the one that holds.
  return getPrinterJSON(std::move(url), apiKey, std::chrono::steady_clock::now() + kPrinterLimit,
                        formed);
}

Result<PrinterReply> getPrinterJSON(std::string url, const std::string& apiKey,
                                    std::chrono::steady_clock::time_point deadline,
                                    FormedURLs* formed) {
  // Built on the first call and then shared by every later one; initialization of a function-local
  // static is thread-safe.
  static const ClientProfile profile = printerClient();
  HttpRequest request;
  request.URL = std::move(url);
  // A caller can shorten the limit but not extend it: a deadline 2 s away stays, one 10 s away is
  // cut to 6 s.
  request.Deadline = std::min(deadline, std::chrono::steady_clock::now() + kPrinterLimit);
  request.BodyCap = kPrinterAnswerCap;
  if (!apiKey.empty()) request.Headers.emplace_back("X-Api-Key", apiKey);
  Result<HttpResponse> answer = httpExchange(profile, std::move(request), formed);
  if (!answer.ok()) return answer.error();
  HttpResponse& response = answer.value();
  // A status may have arrived although reading the body failed; that counts as a failure, so no
  // caller maps a partial body as if it were whole.
  if (response.BodyError) return *response.BodyError;
  return PrinterReply{response.Status, std::move(response.Body), response.CapReached};
}
