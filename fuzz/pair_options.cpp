// The pair command's options on any arguments. An input is the default name, then the
// arguments, each after a NUL. Parsing ends in options or in an exit status with a message, and
// the options it found are found again from their "-name=value" form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "pairing/pair_command.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> pieces;
  std::string_view rest = inputText(data, size);
  for (;;) {  // a bounded number of arguments: more only repeat what a few do
    const std::size_t end = rest.find('\0');
    pieces.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos || pieces.size() > 64) break;
    rest.remove_prefix(end + 1);
  }
  const std::string defaultName = pieces.front();
  const std::vector<std::string> args(pieces.begin() + 1, pieces.end());

  const PairParse parsed = parsePairOptions(args, defaultName);
  if (!parsed.Options) {
    FUZZ_CHECK(parsed.ExitStatus == 0 || parsed.ExitStatus == 2);
    // Both a refusal and a help request end with the usage text.
    const std::string usage = pairUsage(defaultName);
    FUZZ_CHECK(parsed.Message.size() >= usage.size());
    const std::size_t usageAt = parsed.Message.size() - usage.size();
    FUZZ_CHECK(parsed.Message.compare(usageAt, usage.size(), usage) == 0);
    return 0;
  }
  FUZZ_CHECK(parsed.ExitStatus == 0 && parsed.Message.empty());

  const PairOptions& options = *parsed.Options;
  const PairParse again = parsePairOptions(
      {"-url=" + options.URL, "--code=" + options.Code, "-name=" + options.Name}, "unused");
  FUZZ_CHECK(again.Options.has_value());
  FUZZ_CHECK(again.Options->URL == options.URL);
  FUZZ_CHECK(again.Options->Code == options.Code);
  FUZZ_CHECK(again.Options->Name == options.Name);
  return 0;
}
