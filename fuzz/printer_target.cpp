// A printer record's address on its way to a request URL: the target, the LAN allow-list and
// the URL formed for the printer's API. An input is the record's host, a NUL, its kind, a NUL
// and its port as decimal text (anything else is no port).
//
// Beside the bridge's own properties, the request URL formed for an allowed host must be refused
// or name exactly that host and port, as the URL policy reads it and as libcurl's URL parser
// reads the URL it is handed, so that no text can pass the allow-list as one host and be
// contacted as another.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "common/ip_address.h"
#include "common/text.h"
#include "http/url_policy.h"
#include "printers/lan_allowlist.h"
#include "printers/printer_fetch.h"

namespace {

std::int64_t portFrom(std::string_view text) {
  std::int64_t port = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (failure != std::errc() || end != text.data() + text.size()) return 0;
  return port;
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
    const std::string base = printerBaseURL(scheme, to.Host, to.Port);
    FUZZ_CHECK(base == std::string(scheme) + "://" + to.Host + ":" + std::to_string(to.Port));
    // The request the probe forms from it: refused, or aimed at exactly that host and port, as
    // the URL policy reads it and as libcurl reads the URL it is handed.
    const Result<RequestURL> formed =
        parseRequestURL(base + "/api/printer?exclude=sd", HostPolicy::Printer);
    if (!formed.ok()) continue;
    FUZZ_CHECK(formed.value().Host == to.Host);
    FUZZ_CHECK(formed.value().Port == to.Port);
    const std::string wire = parsedURLText(formed.value());
    FUZZ_CHECK(!wire.empty());
    const LibcurlReading seen = readWithLibcurl(wire);
    FUZZ_CHECK(seen.Parsed);
    if (seen.Host.size() >= 2 && seen.Host.front() == '[' && seen.Host.back() == ']') {
      // libcurl writes an IPv6 address in its own canonical form.
      const auto read = parseIPAddress(std::string_view(seen.Host).substr(1, seen.Host.size() - 2));
      const auto meant = parseIPAddress(to.Host);
      FUZZ_CHECK(read && meant && read->Bytes == meant->Bytes);
    } else {
      FUZZ_CHECK(seen.Host == to.Host);
    }
    FUZZ_CHECK(seen.Port == std::to_string(to.Port));
  }
  return 0;
}
