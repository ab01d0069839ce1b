// The probe: refusals first, then one safe target, then the printer's own API.
#include "printers/probe.h"

#include <string_view>

#include "common/text.h"
#include "printers/lan_allowlist.h"
#include "printers/moonraker.h"
#include "printers/octoprint.h"
#include "printers/printer_fetch.h"

namespace {

// A mapping that fails says the answer is not that server's JSON. An answer cut at the cap is no
// JSON, whatever the printer meant: the mapping's message stays as it is, and the network cause
// tells that the answer was too large rather than not the printer's.
Result<liveStatus> noteMapping(Result<liveStatus> mapped, bool capReached) {
  if (mapped.ok()) return mapped;
  Error failure = mapped.error();
  failure.Probe = ProbeCause::UnexpectedAnswer;
  if (capReached) failure.Network = NetworkCause::TooLarge;
  return failure;
}

// A request URL, made in one allocation.
std::string withPath(const std::string& baseURL, std::string_view path) {
  std::string url;
  url.reserve(baseURL.size() + path.size());
  url.append(baseURL).append(path);
  return url;
}

Error bambuRefusal() {
  return makeProbeError(
      "Bambu uses MQTT; use a Tailscale hostname for Bambu or keep Klipper on this bridge",
      ProbeCause::NotOverHTTP);
}

// Moonraker answers 401 or 403 when it wants a key it was not given, and 503 while Klipper is
// not connected to it.
ProbeCause moonrakerStatusCause(int status) {
  if (status == 401 || status == 403) return ProbeCause::KeyRefused;
  if (status == 503) return ProbeCause::ServerNotReady;
  return ProbeCause::UnexpectedStatus;
}

Result<liveStatus> probeMoonraker(const std::string& baseURL, const printer& record,
                                  FormedURLs* formed) {
  Result<PrinterReply> answer =
      getPrinterJSON(withPath(baseURL, kMoonrakerQuery), record.APIKey, formed);
  if (!answer.ok()) return answer.error();
  if (const int status = answer.value().Status; status != 200) {
    return makeProbeError("Moonraker returned " + std::to_string(status),
                          moonrakerStatusCause(status), status);
  }
  return noteMapping(parseMoonraker(answer.value().Body, record), answer.value().CapReached);
}

}  // namespace

Result<liveStatus> probePrinter(const printer& record, FormedURLs* formed) {
  const PrinterKind kind = printerKindOf(record.Kind);
  // Before the address is looked at: a Bambu record's host and port say nothing we could use.
  if (kind == PrinterKind::Bambu) return bambuRefusal();
  Result<PrinterTarget> target = printerTarget(record);
  if (!target.ok()) return target.error();
  const PrinterTarget& to = target.value();
  if (!allowedPrinterHost(to.Host)) {
    return makeProbeError("refusing to contact " + to.Host +
                              " \u2014 only shop LAN, localhost, or .local names are allowed",
                          ProbeCause::OutsideShop);
  }
  // From the record as typed: "HTTPS://x" never gets here, its host being the word "https".
  const std::string typed = toLowerSimple(trimSpace(record.Host));
  const std::string_view scheme = typed.rfind("https://", 0) == 0 ? "https" : "http";
  const std::string baseURL = printerBaseURL(scheme, to.Host, to.Port);

  switch (kind) {
    case PrinterKind::Moonraker:
      return probeMoonraker(baseURL, record, formed);
    case PrinterKind::OctoPrint:
      return probeOctoPrint(baseURL, record, formed);
    case PrinterKind::Bambu:
      break;  // refused above
  }
  return bambuRefusal();
}

Result<liveStatus> probeOctoPrint(const std::string& baseURL, const printer& record,
                                  FormedURLs* formed) {
  if (trimSpace(record.APIKey).empty()) {
    return makeProbeError(
        "OctoPrint needs an API key \u2014 create one under Settings \u2192 API in OctoPrint",
        ProbeCause::NoKey);
  }
  Result<PrinterReply> printerAnswer =
      getPrinterJSON(withPath(baseURL, kOctoPrintPrinterQuery), record.APIKey, formed);
  if (!printerAnswer.ok()) return printerAnswer.error();
  const int status = printerAnswer.value().Status;
  if (status == 401 || status == 403) {
    return makeProbeError("OctoPrint rejected the API key", ProbeCause::KeyRefused, status);
  }
  if (status != 200 && status != 409) {
    return makeProbeError("OctoPrint returned " + std::to_string(status),
                          ProbeCause::UnexpectedStatus, status);
  }
  // 409 is OctoPrint without a connected printer: a job may still be selected, so ask anyway.
  std::string jobBody;
  if (Result<PrinterReply> job =
          getPrinterJSON(withPath(baseURL, "/api/job"), record.APIKey, formed);
      job.ok() && job.value().Status == 200) {
    jobBody = std::move(job.value().Body);
  }
  return noteMapping(parseOctoPrint(printerAnswer.value().Body, status, jobBody, record),
                     printerAnswer.value().CapReached);
}
