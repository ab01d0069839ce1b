// The probe: refusals first, then one safe target, then the printer's own API.
#include "printers/probe.h"

#include <string_view>

#include "common/text.h"
#include "printers/lan_allowlist.h"
#include "printers/moonraker.h"
#include "printers/octoprint.h"
#include "printers/printer_fetch.h"

namespace {

// An answer cut at the cap is no JSON, whatever the printer meant: the mapping's message stays
// as it is, and the cause tells that the answer was too large rather than not the printer's.
Result<liveStatus> noteCut(Result<liveStatus> mapped, bool capReached) {
  if (mapped.ok() || !capReached) return mapped;
  Error failure = mapped.error();
  failure.Network = NetworkCause::TooLarge;
  return failure;
}

// A request URL, made in one allocation.
std::string withPath(const std::string& baseURL, std::string_view path) {
  std::string url;
  url.reserve(baseURL.size() + path.size());
  url.append(baseURL).append(path);
  return url;
}

}  // namespace

Result<liveStatus> probePrinter(const printer& record, FormedURLs* formed) {
  const std::string kind = toLowerSimple(trimSpace(record.Kind));
  // Before the address is looked at: a Bambu record's host and port say nothing we could use.
  if (kind == "bambu") {
    return makeError(
        "Bambu uses MQTT; use a Tailscale hostname for Bambu or keep Klipper on this bridge");
  }
  Result<PrinterTarget> target = printerTarget(record);
  if (!target.ok()) return target.error();
  const PrinterTarget& to = target.value();
  if (!allowedPrinterHost(to.Host)) {
    return makeError("refusing to contact " + to.Host +
                     " \u2014 only shop LAN, localhost, or .local names are allowed");
  }
  // From the record as typed: "HTTPS://x" never gets here, its host being the word "https".
  const std::string typed = toLowerSimple(trimSpace(record.Host));
  const std::string_view scheme = typed.rfind("https://", 0) == 0 ? "https" : "http";
  const std::string baseURL = printerBaseURL(scheme, to.Host, to.Port);

  if (kind == "octoprint") return probeOctoPrint(baseURL, record, formed);

  Result<PrinterReply> answer =
      getPrinterJSON(withPath(baseURL, kMoonrakerQuery), record.APIKey, formed);
  if (!answer.ok()) return answer.error();
  if (answer.value().Status != 200) {
    return makeError("Moonraker returned " + std::to_string(answer.value().Status));
  }
  return noteCut(parseMoonraker(answer.value().Body, record), answer.value().CapReached);
}

Result<liveStatus> probeOctoPrint(const std::string& baseURL, const printer& record,
                                  FormedURLs* formed) {
  if (trimSpace(record.APIKey).empty()) {
    return makeError(
        "OctoPrint needs an API key \u2014 create one under Settings \u2192 API in OctoPrint");
  }
  Result<PrinterReply> printerAnswer =
      getPrinterJSON(withPath(baseURL, kOctoPrintPrinterQuery), record.APIKey, formed);
  if (!printerAnswer.ok()) return printerAnswer.error();
  const int status = printerAnswer.value().Status;
  if (status == 401 || status == 403) {
    return makeError("OctoPrint rejected the API key");
  }
  if (status != 200 && status != 409) {
    return makeError("OctoPrint returned " + std::to_string(status));
  }
  // 409 is OctoPrint without a connected printer: a job may still be selected, so ask anyway.
  std::string jobBody;
  if (Result<PrinterReply> job =
          getPrinterJSON(withPath(baseURL, "/api/job"), record.APIKey, formed);
      job.ok() && job.value().Status == 200) {
    jobBody = std::move(job.value().Body);
  }
  return noteCut(parseOctoPrint(printerAnswer.value().Body, status, jobBody, record),
                 printerAnswer.value().CapReached);
}
