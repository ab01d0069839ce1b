// Hints keyed to the probe's messages and to the HTTP layer's network causes.
#include "assistant/hints.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/files.h"
#include "common/text.h"
#include "printers/lan_allowlist.h"

namespace {

constexpr const char* kAvahiSocket = "/run/avahi-daemon/socket";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The words of one line, split at blanks.
std::vector<std::string_view> wordsOf(std::string_view line) {
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < line.size();) {
    if (isBlank(line[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < line.size() && !isBlank(line[end])) ++end;
    words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

bool isMdnsModule(std::string_view word) {
  for (const std::string_view module :
       {"mdns", "mdns4", "mdns6", "mdns_minimal", "mdns4_minimal", "mdns6_minimal"}) {
    if (word == module) return true;
  }
  return false;
}

// The socket file can outlive a daemon that died; only one that accepts a connection runs.
bool avahiAnswers() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, kAvahiSocket, sizeof address.sun_path - 1);
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

std::optional<std::string> hintForUnknownName(const std::string& host, const NameLookup& lookup) {
  if (!host.ends_with(".local")) {
    return "This computer cannot look up the name " + host +
           ": give the printer's address or its .local name; quorvel-printers find lists both.";
  }
  // With both in place the name was asked on the network, and nobody there has it.
  if (lookup.AvahiRuns && lookup.MdnsInHosts) {
    return "No device on this network answers to the name " + host +
           ": check the name and that the printer's computer is on; quorvel-printers find lists "
           "the names and addresses that answer.";
  }
  std::string missing;
  if (!lookup.AvahiRuns) missing = "the Avahi daemon running (package avahi-daemon)";
  if (!lookup.MdnsInHosts) {
    missing.append(missing.empty() ? "" : " and ")
        .append("mdns on the hosts line of /etc/nsswitch.conf (package libnss-mdns)");
  }
  return "This computer cannot look up .local names: that needs " + missing +
         "; or give the printer's address, which quorvel-printers find lists.";
}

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

bool hostsLineNamesMdns(std::string_view nsswitch) {
  for (std::size_t at = 0; at < nsswitch.size();) {
    const std::size_t end = std::min(nsswitch.find('\n', at), nsswitch.size());
    std::string_view line = nsswitch.substr(at, end - at);
    at = end + 1;
    line = line.substr(0, line.find('#'));
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::vector<std::string_view> database = wordsOf(line.substr(0, colon));
    if (database.size() != 1 || database.front() != "hosts") continue;
    // The services, and between them the actions in brackets ([NOTFOUND=return]).
    for (const std::string_view word : wordsOf(line.substr(colon + 1))) {
      if (isMdnsModule(word)) return true;
    }
  }
  return false;
}

NameLookup nameLookupHere() {
  const Result<std::string> nsswitch = readWholeFile("/etc/nsswitch.conf");
  return {.AvahiRuns = avahiAnswers(),
          .MdnsInHosts = nsswitch.ok() && hostsLineNamesMdns(nsswitch.value())};
}

std::optional<std::string> hintFor(const printer& record, const Result<liveStatus>& outcome,
                                   const NameLookup& lookup) {
  if (outcome.ok()) return hintForStatus(outcome.value());
  const std::string& text = errorText(outcome.error());
  const bool octoPrint = printerKindOf(record.Kind) == PrinterKind::OctoPrint;
  std::string where = "the printer";
  std::string host;
  if (Result<PrinterTarget> target = printerTarget(record); target.ok()) {
    host = target.value().Host;
    where = host + " port " + std::to_string(target.value().Port);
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
    // Moonraker answers a wrong key as it answers none; the probe sends a key only when one
    // was given.
    if (!trimSpace(record.APIKey).empty()) {
      return "Moonraker refused the API key: copy its key again from Mainsail or Fluidd "
             "and give it whole with -api-key, or with "
             "-api-key - on standard input.";
    }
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
      return hintForUnknownName(host, lookup);
    case NetworkCause::CouldNotConnect:
      // A stopped server is the usual cause, more often than a wrong port.
      return "Nothing accepts connections on " + where +
             ": the server is not running there, or the port is wrong. Check that it runs "
             "(systemctl status moonraker, or octoprint); Moonraker listens on 7125 and "
             "OctoPrint on 5000, or on 80 when it runs behind a web proxy (as on OctoPi).";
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
