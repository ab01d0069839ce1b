// A printer record's address on its way to a request URL: the target, the LAN allow-list and
// the URL formed for the printer's API. An input is the record's host, a NUL, its kind, a NUL
// and its port as decimal text (anything else is no port).
//
// Beside the bridge's own properties, libcurl's URL parser is asked which host and port it
// reads in the URL formed for an allowed host: it must refuse the URL or name exactly that host
// and port, so that no text can pass the allow-list as one host and be contacted as another.
#include <curl/curl.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "check.h"
#include "common/text.h"
#include "printers/lan_allowlist.h"
#include "printers/printer_fetch.h"

namespace {

std::int64_t portFrom(std::string_view text) {
  std::int64_t port = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (failure != std::errc() || end != text.data() + text.size()) return 0;
  return port;
}

struct CurlURLDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// The host and port libcurl reads in `url`, or nothing when it refuses the URL.
struct CurlView {
  bool Parsed = false;
  std::string Host{};
  std::string Port{};
};

CurlView curlView(const std::string& url) {
  const std::unique_ptr<CURLU, CurlURLDeleter> handle(curl_url());
  FUZZ_CHECK(handle != nullptr);
  if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return {};
  const std::unique_ptr<char, CurlTextDeleter> hostOwner(host);
  if (curl_url_get(handle.get(), CURLUPART_PORT, &port, 0) != CURLUE_OK) return {};
  const std::unique_ptr<char, CurlTextDeleter> portOwner(port);
  return {true, host, port};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = splitFields(inputText(data, size), 3);
  printer record;
  record.Host = std::string(fields[0]);
  record.Kind = std::string(fields[1]);
  record.Port = portFrom(fields[2]);

  // The allow-list on any text, not only on what printerTarget hands it.
  if (allowedPrinterHost(fields[0])) FUZZ_CHECK(fields[0].find('\0') == std::string_view::npos);

  const Result<PrinterTarget> target = printerTarget(record);
  if (!target.ok()) {
    FUZZ_CHECK(hasKind(target.error(), ErrorKind::Invalid));
    return 0;
  }
  const PrinterTarget& to = target.value();
  FUZZ_CHECK(!to.Host.empty());
  FUZZ_CHECK(toLowerSimple(to.Host) == to.Host);
  FUZZ_CHECK(trimSpace(to.Host) == to.Host);
  FUZZ_CHECK(to.Port >= 1 && to.Port <= 65535);
  if (!allowedPrinterHost(to.Host)) return 0;
  FUZZ_CHECK(to.Host.find('\0') == std::string::npos);

  for (const std::string_view scheme : {"http", "https"}) {
    const Result<std::string> base = printerBaseURL(scheme, to.Host, to.Port);
    if (!base.ok()) {
      FUZZ_CHECK(hasKind(base.error(), ErrorKind::Invalid));
      continue;
    }
    FUZZ_CHECK(base.value() ==
               std::string(scheme) + "://" + to.Host + ":" + std::to_string(to.Port));
    const CurlView seen = curlView(base.value() + "/api/printer?exclude=sd");
    if (!seen.Parsed) continue;
    std::string host = seen.Host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    FUZZ_CHECK(toLowerSimple(host) == to.Host);
    FUZZ_CHECK(seen.Port == std::to_string(to.Port));
  }
  return 0;
}
