// The state line's words: counts, and the short reasons of failures.
#include "service/service_status.h"

#include <charconv>

#include "common/text.h"
#include "service/service_manager.h"

namespace {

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
    case NetworkCause::None:
      break;
  }
  return {};
}

// The status code of a text that is `prefix`, a whole number and `suffix`; 0 for any other text.
int statusIn(std::string_view text, std::string_view prefix, std::string_view suffix) {
  if (!text.starts_with(prefix) || !text.ends_with(suffix) ||
      text.size() <= prefix.size() + suffix.size()) {
    return 0;
  }
  const std::string_view digits =
      text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
  int status = 0;
  const auto [end, fault] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
  return fault == std::errc() && end == digits.data() + digits.size() && status > 0 ? status : 0;
}

void appendCount(std::string& out, std::size_t count, std::string_view one, std::string_view many) {
  out.append(std::to_string(count)).append(" ").append(count == 1 ? one : many);
}

}  // namespace

std::string shortReason(const Error& error) {
  if (isRevokedError(error)) return "disconnected in Printers";
  if (const std::string_view words = causeWords(networkCause(error)); !words.empty()) {
    return std::string(words);
  }
  // The probe's and the poll's own messages are fixed texts of this program; only their
  // beginning is looked at where a host or a status follows.
  const std::string& text = errorText(error);
  struct Fixed {
    std::string_view Start;
    bool Whole;  // the whole text, not only its beginning
    std::string_view Words;
  };
  static constexpr Fixed kFixed[] = {
      {"Bambu uses MQTT", false, "Bambu printers are not read over HTTP"},
      {"refusing to contact ", false, "outside the shop network"},
      {"OctoPrint needs an API key", false, "API key missing"},
      {"OctoPrint rejected the API key", true, "API key refused"},
      {"Moonraker response was not JSON", true, "answer not Moonraker's"},
      {"OctoPrint response was not JSON", true, "answer not OctoPrint's"},
      {"invalid printer port", true, "invalid port"},
      {"missing printer host", true, "no host given"},
      {"unexpected poll payload", true, "unexpected answer"},
      // The URL layer's refusal to form a request: the host or the origin cannot be used.
      {"parse \"", false, "invalid address"},
  };
  for (const Fixed& fixed : kFixed) {
    if (fixed.Whole ? text == fixed.Start : text.starts_with(fixed.Start)) {
      return std::string(fixed.Words);
    }
  }
  if (const int status = statusIn(text, "website poll failed (", ")"); status != 0) {
    return "HTTP " + std::to_string(status);
  }
  for (const std::string_view prefix : {"Moonraker returned ", "OctoPrint returned "}) {
    const int status = statusIn(text, prefix, "");
    // Moonraker answers a wrong key as it answers none.
    if (status == 401 || status == 403) return "API key missing or refused";
    if (status != 0) return "HTTP " + std::to_string(status);
  }
  return "request failed";
}

void writeReportingStatus(std::string& out, const PollTally& tally) {
  out.assign(kStatusReporting);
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
    out.append(": ").append(tally.FirstFailure ? shortReason(*tally.FirstFailure) : "failed");
    if (tally.Failing > 1) {
      out.append(", and ").append(std::to_string(tally.Failing - 1)).append(" more");
    }
  }
  if (tally.Undelivered > 0) {
    out.append("; ");
    appendCount(out, tally.Undelivered, "report", "reports");
    out.append(" not delivered");
  }
}

std::string pollFailedStatus(const Error& failure) {
  return std::string(kStatusPollFailed) + shortReason(failure);
}

bool isReportingStatus(std::string_view status) {
  if (!status.starts_with(kStatusReporting)) return false;
  const std::string_view rest = status.substr(kStatusReporting.size());
  return rest.empty() || rest.front() == ' ' || rest.front() == ':';
}

bool isDisconnectedStatus(std::string_view status) {
  return status.starts_with(kStatusDisconnected.substr(0, kStatusDisconnected.find(':') + 1));
}
