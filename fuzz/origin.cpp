// The website origin rules on any text: an accepted address normalises to an origin that the
// rules accept again unchanged, and only loopback names keep plain HTTP.
#include "pairing/origin.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "common/text.h"

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = inputText(data, size);

  if (const Result<ParsedURL> url = parseURL(text); url.ok()) {
    FUZZ_CHECK(url.value().Scheme == toLowerSimple(url.value().Scheme));
    FUZZ_CHECK(url.value().Host.empty() == url.value().HostName.empty());
  } else {
  }

  const Result<std::string> origin = normalizeOrigin(text);
  if (!origin.ok()) {
    return 0;
  }
  const std::string& got = origin.value();
  FUZZ_CHECK(startsWith(got, "https://") || startsWith(got, "http://"));
  FUZZ_CHECK(got.back() != '/');
  FUZZ_CHECK(trimSpace(got) == got);

  const Result<ParsedURL> parts = parseURL(got);
  FUZZ_CHECK(parts.ok() && !parts.value().HostName.empty());
  FUZZ_CHECK(got == parts.value().Scheme + "://" + parts.value().Host);
  if (parts.value().Scheme == "http") {
    FUZZ_CHECK(parts.value().HostName == "localhost" || parts.value().HostName == "127.0.0.1");
  }

  const Result<std::string> again = normalizeOrigin(got);
  FUZZ_CHECK(again.ok() && again.value() == got);
  return 0;
}
