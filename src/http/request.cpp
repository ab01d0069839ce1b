// Forming a request, and the exchange that forms and sends one; the sending itself, the only
// part that speaks to libcurl's transfer API, is transport.cpp.
#include "http/request.h"

#include <utility>

#include "http/url_policy.h"

void RequestURLDeleter::operator()(RequestURL* url) const { delete url; }

bool isValidHeaderValue(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7F) return false;
  }
  return true;
}

Result<FormedRequest> formRequest(const ClientProfile& profile, HttpRequest request) {
  Result<RequestURL> url = parseRequestURL(request.URL, profile.Hosts);
  if (!url.ok()) return url.error();
  FormedRequest formed;
  formed.Request = std::move(request);
  formed.URL.reset(new RequestURL(std::move(url.value())));
  return formed;
}

Result<HttpResponse> httpExchange(const ClientProfile& profile, HttpRequest request) {
  Result<FormedRequest> formed = formRequest(profile, std::move(request));
  if (!formed.ok()) return formed.error();
  return sendRequest(profile, formed.value());
}

Result<HttpResponse> httpExchange(const ClientProfile& profile, HttpRequest request,
                                  FormedURLs* formed) {
  if (formed == nullptr) return httpExchange(profile, std::move(request));
  if (const auto found = formed->ByText.find(request.URL);
      found != formed->ByText.end() && found->second.Hosts == profile.Hosts) {
    return sendRequest(profile, request, *found->second.URL, &found->second.Proxy);
  }
  Result<RequestURL> url = parseRequestURL(request.URL, profile.Hosts);
  if (!url.ok()) return url.error();
  if (formed->ByText.size() >= kMostFormedURLs || formed->ByText.count(request.URL) != 0) {
    return sendRequest(profile, request, url.value());
  }
  FormedURLs::Entry& entry = formed->ByText[request.URL];
  entry.Hosts = profile.Hosts;
  entry.URL.reset(new RequestURL(std::move(url.value())));
  return sendRequest(profile, request, *entry.URL, &entry.Proxy);
}
