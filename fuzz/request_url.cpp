// Request URLs under both host policies. An input is a policy byte ('w' for the website,
// anything else for printers) followed by the URL text.
//
// A URL that forms with an HTTP scheme must name, as libcurl reads the URL it is handed, exactly
// the host and port the policy vetted; a printer host must hold nothing but the characters the
// printers' rule allows. Whatever forms can be formed again with the same result.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "common/ip_address.h"
#include "http/url_policy.h"

namespace {

bool isPrinterHostText(std::string_view host) {
  if (parseIPAddress(host)) return true;
  for (const char c : host) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = inputText(data, size);
  if (input.empty()) return 0;
  const HostPolicy policy = input.front() == 'w' ? HostPolicy::Website : HostPolicy::Printer;
  input.remove_prefix(1);

  const Result<RequestURL> formed = parseRequestURL(input, policy);
  if (!formed.ok()) {
    FUZZ_CHECK(errorText(formed.error()).starts_with("parse \""));
    return 0;
  }
  const RequestURL& url = formed.value();
  FUZZ_CHECK(url.Text == input);
  if (url.Scheme != "http" && url.Scheme != "https") {
    FUZZ_CHECK(!url.Parsed);  // nothing that could be sent
    return 0;
  }
  FUZZ_CHECK(!url.Host.empty());
  FUZZ_CHECK(url.Port >= 1 && url.Port <= 65535);
  if (policy == HostPolicy::Printer) FUZZ_CHECK(isPrinterHostText(url.Host));
  for (const char c : url.Host) FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);

  // libcurl, handed the URL as it was parsed, reads back the same host and port.
  const std::string wire = parsedURLText(url);
  FUZZ_CHECK(!wire.empty());
  const LibcurlReading again = readWithLibcurl(wire);
  FUZZ_CHECK(again.Parsed);
  const std::string& host = again.Host;
  if (host.size() >= 2 && host.front() == '[') {
    const auto read = parseIPAddress(std::string_view(host).substr(1, host.size() - 2));
    const auto meant = parseIPAddress(url.Host);
    FUZZ_CHECK(read && meant && read->Bytes == meant->Bytes);
  } else {
    FUZZ_CHECK(host == url.Host);
  }
  if (!again.Port.empty()) FUZZ_CHECK(again.Port == std::to_string(url.Port));

  const Result<RequestURL> twice = parseRequestURL(input, policy);
  FUZZ_CHECK(twice.ok() && twice.value().Host == url.Host && twice.value().Port == url.Port);
  return 0;
}
