// The website's poll answer: decoding ends in jobs or an error, and the jobs it hands out read
// back the same after being written in our JSON form. The kept-member reader that the decoding
// uses must accept and refuse exactly as the full reader does.
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "printers/records.h"
#include "service/exchange.h"

namespace {

constexpr JsonKeep kJobRead[] = {{"id"}, {"printer", kPrinterRead}};
constexpr JsonKeep kAnswerRead[] = {{"jobs", kJobRead}};

std::string encodeAnswer(const PollAnswer& answer) {
  std::string out = "{\"jobs\":[";
  for (std::size_t at = 0; at < answer.Jobs.size(); ++at) {
    const PollJob& job = answer.Jobs[at];
    const printer& p = job.Printer;
    if (at > 0) out.push_back(',');
    out.append("{\"id\":");
    appendJsonString(out, job.ID);
    out.append(",\"printer\":{\"id\":");
    appendJsonString(out, p.ID);
    out.append(",\"name\":");
    appendJsonString(out, p.Name);
    out.append(",\"kind\":");
    appendJsonString(out, p.Kind);
    out.append(",\"host\":");
    appendJsonString(out, p.Host);
    out.append(",\"port\":");
    appendJsonInteger(out, p.Port);
    out.append(",\"apiKey\":");
    appendJsonString(out, p.APIKey);
    out.append(",\"accessCode\":");
    appendJsonString(out, p.AccessCode);
    out.append(",\"serial\":");
    appendJsonString(out, p.Serial);
    out.append("}}");
  }
  out.append("]}");
  return out;
}

bool samePrinter(const printer& a, const printer& b) {
  return a.ID == b.ID && a.Name == b.Name && a.Kind == b.Kind && a.Host == b.Host &&
         a.Port == b.Port && a.APIKey == b.APIKey && a.AccessCode == b.AccessCode &&
         a.Serial == b.Serial;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = inputText(data, size);

  const Result<Json> whole = parseJson(body);
  const Result<Json> kept = parseJsonKept(body, kAnswerRead);
  FUZZ_CHECK(whole.ok() == kept.ok());
  if (!whole.ok()) FUZZ_CHECK(errorText(whole.error()) == errorText(kept.error()));

  const Result<PollAnswer> answer = parsePollAnswer(body);
  if (!answer.ok()) {
    FUZZ_CHECK(hasKind(answer.error(), ErrorKind::Invalid));
    return 0;
  }
  FUZZ_CHECK(whole.ok());
  const Result<PollAnswer> again = parsePollAnswer(encodeAnswer(answer.value()));
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again.value().Jobs.size() == answer.value().Jobs.size());
  for (std::size_t at = 0; at < answer.value().Jobs.size(); ++at) {
    FUZZ_CHECK(again.value().Jobs[at].ID == answer.value().Jobs[at].ID);
    FUZZ_CHECK(samePrinter(again.value().Jobs[at].Printer, answer.value().Jobs[at].Printer));
  }
  return 0;
}
