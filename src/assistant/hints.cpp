// Hints keyed to the probe's messages and to the HTTP layer's network causes.
#include "assistant/hints.h"

#include "common/text.h"
#include "printers/lan_allowlist.h"

namespace {

std::optional<std::string> hintForStatus(const liveStatus& status) {
  if (status.Online) return std::nullopt;
  if (status.Source == "octoprint") {
    return "OctoPrint answers, but no printer is ready behind it: connect the printer in "
           "OctoPrint's Connection panel.";
  }
  return std::string(
      "Moonraker answers, but Klipper is not ready: see its message in Mainsail or Fluidd, or "
      "Klipper's log.");
}

}  // namespace

std::optional<std::string> hintFor(const printer& record, const Result<liveStatus>& outcome) {
  if (outcome.ok()) return hintForStatus(outcome.value());
  const std::string& text = errorText(outcome.error());
  const bool octoPrint = toLowerSimple(trimSpace(record.Kind)) == "octoprint";
  std::string where = "the printer";
  if (Result<PrinterTarget> target = printerTarget(record); target.ok()) {
    where = target.value().Host + " port " + std::to_string(target.value().Port);
  }

  if (text.starts_with("Bambu uses MQTT")) {
    return "Bambu printers are not asked over HTTP, so neither this check nor the bridge can "
           "read them; on the website they need a Tailscale host name.";
  }
  if (text.starts_with("refusing to contact ")) {
    return "The bridge contacts only this computer (localhost, 127.x.x.x, ::1), the shop "
           "network's private addresses (10.x.x.x, 172.16-31.x.x, 192.168.x.x, fc00::/7) and "
           "names ending in .local: give the printer's address on the shop network.";
  }
  if (text == "OctoPrint rejected the API key" || text.starts_with("OctoPrint needs an API key")) {
    return "Make an API key in OctoPrint under Settings \u2192 Application Keys (or copy the "
           "global "
           "one under Settings \u2192 API) and give it whole with -api-key, or with -api-key - on "
           "standard input.";
  }
  if (text == "Moonraker returned 401" || text == "Moonraker returned 403") {
    return "This Moonraker asks for an API key: give Moonraker's key with -api-key (Mainsail "
           "or Fluidd shows it), or add this computer to trusted_clients in the "
           "[authorization] section of moonraker.conf.";
  }
  if (text == "Moonraker returned 503") {
    return "Moonraker answers, but Klipper is not connected to it: check that the klipper "
           "service runs.";
  }
  if (text == "Moonraker response was not JSON" || text.starts_with("Moonraker returned ")) {
    return "Something answers on " + where +
           ", but not as Moonraker does: if it is OctoPrint, check it with the kind octoprint.";
  }
  if (text == "OctoPrint response was not JSON" || text.starts_with("OctoPrint returned ")) {
    return "Something answers on " + where + ", but not as OctoPrint does" +
           (octoPrint ? ": if it is Moonraker, check it with the kind klipper (port 7125)." : ".");
  }
  if (text == "invalid printer port") {
    return "A port is a number from 1 to 65535; without one the bridge uses 7125 for Klipper "
           "and 5000 for OctoPrint.";
  }
  if (text == "missing printer host") {
    return "Give the printer's address (such as 192.168.1.40) or its .local name.";
  }
  // The HTTP layer's own words are libcurl's and change with its version: its cause does not.
  switch (networkCause(outcome.error())) {
    case NetworkCause::CouldNotResolveHost:
      return "This computer cannot look up that name: a .local name needs mDNS (the packages "
             "avahi-daemon and libnss-mdns), or use the printer's address; quorvel-printers "
             "find lists both.";
    case NetworkCause::CouldNotConnect:
      return "Nothing accepts connections on " + where +
             ": is the port right? Moonraker listens on 7125 and OctoPrint on 5000, or on 80 "
             "when it runs behind a web proxy (as on OctoPi).";
    case NetworkCause::TimedOut:
      return where +
             " did not answer in time: check that the printer's computer is on and on "
             "this network.";
    case NetworkCause::RedirectRefused:
      return "The printer answers with a redirect, which the bridge never follows: give the "
             "address and port of Moonraker or OctoPrint itself.";
    case NetworkCause::TLS:
      return "The printer's HTTPS certificate is not one this computer trusts: give the "
             "address without https:// if the printer also answers plain HTTP.";
    // A proxy's name is not the printer's, and the rest say all there is in the error itself.
    case NetworkCause::CouldNotResolveProxy:
    case NetworkCause::Partial:
    case NetworkCause::TooLarge:
    case NetworkCause::None:
      return std::nullopt;
  }
  return std::nullopt;
}
