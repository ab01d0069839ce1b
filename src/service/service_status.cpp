// The state line's words: counts, and the short reasons of failures.
#include "service/service_status.h"

#include "common/text.h"
#include "service/service_manager.h"

namespace {

// Empty words stand for no link cause, which sends shortReason on to the probe's cause. A new
// cause needs a case of its own here, or its failures are described by those later steps instead.
std::string_view causeWords(NetworkCause cause) {
  switch (cause) {
    case NetworkCause::CouldNotConnect:
      return "could not connect";
    case NetworkCause::CouldNotResolveHost:
      return "name not found";
    case NetworkCause::CouldNotResolveProxy:
      return "proxy name not found";
    case NetworkCause::TimedOut:
      return "timed out";
    case NetworkCause::TLS:
      return "TLS handshake failed";
    case NetworkCause::RedirectRefused:
      return "answered with a redirect";
    case NetworkCause::Partial:
      return "answer cut short";
    case NetworkCause::TooLarge:
      return "answer too large";
    case NetworkCause::InvalidURL:
      return "invalid address";
    case NetworkCause::None:
      break;
  }
  return {};
}

void appendCount(std::string& out, std::size_t count, std::string_view one, std::string_view many) {
  out.append(std::to_string(count)).append(" ").append(count == 1 ? one : many);
}

}  // namespace

// The first match wins: a revocation, then the link's cause, then the probe's, and last the bare
// status. So a timed-out request reads "timed out" whatever status the error also carries.
std::string shortReason(const Error& error, std::optional<PrinterKind> kind) {
  if (isRevokedError(error)) return "disconnected in Printers";
  if (const std::string_view words = causeWords(networkCause(error)); !words.empty()) {
    return std::string(words);
  }
  // Built ahead of the switch because two of its cases and the fallback below share it.
  const std::string status = "HTTP " + std::to_string(httpStatus(error));
  switch (probeCause(error)) {
    case ProbeCause::NotOverHTTP:
      return "Bambu printers are not read over HTTP";
    case ProbeCause::InvalidPort:
      return "invalid port";
    case ProbeCause::MissingHost:
      return "no host given";
    case ProbeCause::OutsideShop:
      return "outside the shop network";
    case ProbeCause::NoKey:
      return "API key missing";
    case ProbeCause::KeyRefused:
      // Moonraker answers a wrong key as it answers none; OctoPrint is never asked without one.
      return kind == PrinterKind::OctoPrint ? "API key refused" : "API key missing or refused";
    case ProbeCause::ServerNotReady:
    case ProbeCause::UnexpectedStatus:
      return status;
    case ProbeCause::UnexpectedAnswer:
      // Without a kind, as for a failed poll, or with one that has no server name, the general
      // words below are used.
      if (kind) {
        if (const std::string_view server = serverName(*kind); !server.empty()) {
          return "answer not " + std::string(server) + "'s";
        }
      }
      return "unexpected answer";
    case ProbeCause::None:
      break;
  }
  // The poll's own failures: a 200 whose body was not the jobs, or another status.
  if (httpStatus(error) == 200) return "unexpected answer";
  if (httpStatus(error) != 0) return status;
  return "request failed";
}

// For one printer with an empty name whose probe failed on an unexpected status 503, the line is
// "Reporting 1 printer, 1 failing: (no name): HTTP 503".
void writeReportingStatus(std::string& out, const PollTally& tally) {
  out.assign(kStatusReporting);
  // Returning here loses nothing: countReport raises the failing and undelivered counts only
  // together with Printers.
  if (tally.Printers == 0) {
    out.append(" no printers: the website lists none for this computer");
    return;
  }
  out.push_back(' ');
  appendCount(out, tally.Printers, "printer", "printers");
  if (tally.Failing > 0) {
    out.append(", ").append(std::to_string(tally.Failing)).append(" failing: ");
    out.append(tally.FirstFailingName.empty()
                   ? std::string("(no name)")
                   : escapeControlsWithin(tally.FirstFailingName, kStatusNameMost));
    out.append(": ").append(
        tally.FirstFailure ? shortReason(*tally.FirstFailure, tally.FirstFailingKind) : "failed");
    if (tally.Failing > 1) {
      out.append(", and ").append(std::to_string(tally.Failing - 1)).append(" more");
    }
  }
  // Counted apart from the failing probes, since a probe can succeed and its report still not be
  // sent.
  if (tally.Undelivered > 0) {
    out.append("; ");
    appendCount(out, tally.Undelivered, "report", "reports");
    out.append(" not delivered");
  }
}

// No printer kind is passed, so an unusable 200 answer reads "unexpected answer"; a 503 ends the
// line with "HTTP 503".
std::string pollFailedStatus(const Error& failure) {
  return std::string(kStatusPollFailed) + shortReason(failure);
}

bool isReportingStatus(std::string_view status) {
  if (!status.starts_with(kStatusReporting)) return false;
  const std::string_view rest = status.substr(kStatusReporting.size());
  // The prefix must end as a whole word: "Reporting 3 printers" passes, "Reportings" does not.
  return rest.empty() || rest.front() == ' ' || rest.front() == ':';
}

bool isDisconnectedStatus(std::string_view status) {
  // Compares only up to the first colon, "Disconnected in Printers:", so a line cut short after it
  // still matches. The constant must keep a colon: without one, find gives npos, npos + 1 wraps to
  // 0, and the empty prefix would match every status.
  return status.starts_with(kStatusDisconnected.substr(0, kStatusDisconnected.find(':') + 1));
}
