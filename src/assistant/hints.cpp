// Hints by the cause of a failure: the probe's own, or the HTTP layer's on the way.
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
#include "printers/printer_fetch.h"

namespace {

// avahiAnswers copies this into sun_path, a short fixed array, and would cut a longer path without
// an error.
constexpr const char* kAvahiSocket = "/run/avahi-daemon/socket";

static_assert(kPrinterAnswerCap % (1 << 20) == 0, "the hint on a cut answer tells whole MiB");

// The carriage return counts as blank so that the last word of a line ending in CR LF still
// compares equal. A newline need not, as hostsLineNamesMdns has already split the text into lines.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The words of one line, split at blanks.
std::vector<std::string_view> wordsOf(std::string_view line) {
  // The words are views into the caller's text and must not outlive it. A run of blanks yields no
  // empty word, so "files  dns" gives two words and a blank line gives none.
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
  // The whole word must match: "mdns4_minimal" does, while an action such as "[NOTFOUND=return]"
  // does not.
  for (const std::string_view module :
       {"mdns", "mdns4", "mdns6", "mdns_minimal", "mdns4_minimal", "mdns6_minimal"}) {
    if (word == module) return true;
  }
  return false;
}

// The socket file can outlive a daemon that died; only one that accepts a connection runs.
bool avahiAnswers() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Failing to get a socket counts as no daemon, so the hint may then ask for one that is running.
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed struct and the one byte held back keep the path null-terminated, which strncpy
  // alone does not promise.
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
  // Whole texts, not one pieced together: g++ 12 at -O2 and above takes the piecing of a string
  // that holds a known text for a copy out of its bounds (-Warray-bounds), which never happens.
  if (!lookup.AvahiRuns && !lookup.MdnsInHosts) {
    return "This computer cannot look up .local names: that needs the Avahi daemon running "
           "(package avahi-daemon) and mdns on the hosts line of /etc/nsswitch.conf (package "
           "libnss-mdns); or give the printer's address, which quorvel-printers find lists.";
  }
  if (!lookup.AvahiRuns) {
    return "This computer cannot look up .local names: that needs the Avahi daemon running "
           "(package avahi-daemon); or give the printer's address, which quorvel-printers find "
           "lists.";
  }
  return "This computer cannot look up .local names: that needs mdns on the hosts line of "
         "/etc/nsswitch.conf (package libnss-mdns); or give the printer's address, which "
         "quorvel-printers find lists.";
}

// Used when the request itself succeeded: an online printer needs no hint, and a Source other than
// "octoprint" is treated as Moonraker.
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

// Where the probe went, as far as the record tells it.
struct Place {
  std::string Host{};                 // empty when the record gives no target
  std::string Where = "the printer";  // "host port N"
};

std::optional<std::string> hintForKey(PrinterKind kind, const printer& record) {
  switch (kind) {
    case PrinterKind::OctoPrint:
      return "Make an API key in OctoPrint under Settings \u2192 Application Keys (or copy the "
             "global one under Settings \u2192 API) and give it whole with -api-key, or with "
             "-api-key - on standard input.";
    case PrinterKind::Moonraker:
      // Moonraker answers a wrong key as it answers none; the probe sends a key only when one
      // was given.
      if (!trimSpace(record.APIKey).empty()) {
        return "Moonraker refused the API key: copy its key again from Mainsail or Fluidd and "
               "give it whole with -api-key, or with -api-key - on standard input.";
      }
      return "This Moonraker asks for an API key: give Moonraker's key with -api-key (Mainsail "
             "or Fluidd shows it), or add this computer to trusted_clients in the "
             "[authorization] section of moonraker.conf.";
    case PrinterKind::Bambu:
      break;
  }
  return std::nullopt;
}

// Something answered, but not as the server of this kind answers.
std::optional<std::string> hintForOtherServer(PrinterKind kind, const Place& place) {
  switch (kind) {
    case PrinterKind::Moonraker:
      return "Something answers on " + place.Where +
             ", but not as Moonraker does: if it is OctoPrint, check it with the kind octoprint.";
    case PrinterKind::OctoPrint:
      return "Something answers on " + place.Where +
             ", but not as OctoPrint does: if it is Moonraker, check it with the kind klipper "
             "(port " +
             std::to_string(defaultPortFor(PrinterKind::Moonraker)) + ").";
    case PrinterKind::Bambu:
      break;
  }
  return std::nullopt;
}

// The probe's own failures, by their cause.
std::optional<std::string> hintForProbe(ProbeCause cause, PrinterKind kind, const printer& record,
                                        const Place& place) {
  switch (cause) {
    case ProbeCause::NotOverHTTP:
      return "Bambu printers are not asked over HTTP, so neither this check nor the bridge can "
             "read them; on the website they need a Tailscale host name.";
    case ProbeCause::OutsideShop:
      return "The bridge contacts only this computer (localhost, 127.x.x.x, ::1), the shop "
             "network's private addresses (10.x.x.x, 172.16-31.x.x, 192.168.x.x, fc00::/7) and "
             "names ending in .local: give the printer's address on the shop network.";
    case ProbeCause::InvalidPort:
      return "A port is a number from 1 to 65535; without one the bridge uses " +
             std::to_string(defaultPortFor(PrinterKind::Moonraker)) + " for Klipper and " +
             std::to_string(defaultPortFor(PrinterKind::OctoPrint)) + " for OctoPrint.";
    case ProbeCause::MissingHost:
      return "Give the printer's address (such as 192.168.1.40) or its .local name.";
    case ProbeCause::NoKey:
    case ProbeCause::KeyRefused:
      return hintForKey(kind, record);
    case ProbeCause::ServerNotReady:
      return "Moonraker answers, but Klipper is not connected to it: check that the klipper "
             "service runs.";
    case ProbeCause::UnexpectedStatus:
    case ProbeCause::UnexpectedAnswer:
      return hintForOtherServer(kind, place);
    case ProbeCause::None:
      break;
  }
  return std::nullopt;
}

// Failures on the way to the printer, by the HTTP layer's cause: its words are libcurl's and
// change with its version, the cause does not.
std::optional<std::string> hintForLink(NetworkCause cause, PrinterKind kind, const Place& place,
                                       const NameLookup& lookup) {
  switch (cause) {
    case NetworkCause::CouldNotResolveHost:
      return hintForUnknownName(place.Host, lookup);
    case NetworkCause::CouldNotConnect:
      // A stopped server is the usual cause, more often than a wrong port.
      return "Nothing accepts connections on " + place.Where +
             ": the server is not running there, or the port is wrong. Check that it runs "
             "(systemctl status moonraker, or octoprint); Moonraker listens on " +
             std::to_string(defaultPortFor(PrinterKind::Moonraker)) + " and OctoPrint on " +
             std::to_string(defaultPortFor(PrinterKind::OctoPrint)) +
             ", or on 80 when it runs behind a web proxy (as on OctoPi).";
    case NetworkCause::TimedOut:
      return place.Where +
             " did not answer in time: check that the printer's computer is on and on this "
             "network.";
    case NetworkCause::RedirectRefused:
      return "The printer answers with a redirect, which the bridge never follows: give the "
             "address and port of Moonraker or OctoPrint itself.";
    case NetworkCause::TLS:
      return "The printer's HTTPS certificate is not one this computer trusts: give the "
             "address without https:// if the printer also answers plain HTTP.";
    case NetworkCause::TooLarge:
      // Only the start of the answer was read, and that is no JSON: no server of the kind
      // answers the probe's request with so much.
      if (const std::string server(serverName(kind)); !server.empty()) {
        return "Something answers on " + place.Where +
               ", but its answer is too large: the bridge reads at most " +
               std::to_string(kPrinterAnswerCap >> 20) +
               " MiB of a printer's answer, far more than " + server +
               " sends; check that this is " + server + "'s own address and port.";
      }
      return std::nullopt;
    // A proxy's name is not the printer's, and the rest say all there is in the error itself.
    case NetworkCause::CouldNotResolveProxy:
    case NetworkCause::Partial:
    case NetworkCause::InvalidURL:
    case NetworkCause::None:
      break;
  }
  return std::nullopt;
}

}  // namespace

bool hostsLineNamesMdns(std::string_view nsswitch) {
  for (std::size_t at = 0; at < nsswitch.size();) {
    // A last line without a newline makes find return npos, which min turns into the text's size.
    // For "hosts: files" end is 12 and at becomes 13, which ends the loop.
    const std::size_t end = std::min(nsswitch.find('\n', at), nsswitch.size());
    std::string_view line = nsswitch.substr(at, end - at);
    at = end + 1;
    // The comment goes before the colon is sought, so "#hosts: mdns" is left with no colon and is
    // skipped. Without a '#', npos keeps the whole line.
    line = line.substr(0, line.find('#'));
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::vector<std::string_view> database = wordsOf(line.substr(0, colon));
    // Exactly one word must stand before the colon; blanks around it do no harm.
    if (database.size() != 1 || database.front() != "hosts") continue;
    // The services, and between them the actions in brackets ([NOTFOUND=return]).
    for (const std::string_view word : wordsOf(line.substr(colon + 1))) {
      if (isMdnsModule(word)) return true;
    }
  }
  return false;
}

NameLookup nameLookupHere() {
  // A file that cannot be read counts as having no mdns; ok() is tested first because value() is
  // there only on success.
  const Result<std::string> nsswitch = readWholeFile("/etc/nsswitch.conf");
  return {.AvahiRuns = avahiAnswers(),
          .MdnsInHosts = nsswitch.ok() && hostsLineNamesMdns(nsswitch.value())};
}

std::optional<std::string> hintFor(const printer& record, const Result<liveStatus>& outcome,
                                   const NameLookup& lookup) {
  if (outcome.ok()) return hintForStatus(outcome.value());
  Place place;
  if (Result<PrinterTarget> target = printerTarget(record); target.ok()) {
    place.Host = target.value().Host;
    place.Where = place.Host + " port " + std::to_string(target.value().Port);
  }
  const PrinterKind kind = printerKindOf(record.Kind);
  // A fault on the link explains what follows from it (an answer cut at the cap is no JSON),
  // so its cause goes first.
  if (const NetworkCause cause = networkCause(outcome.error()); cause != NetworkCause::None) {
    return hintForLink(cause, kind, place, lookup);
  }
  return hintForProbe(probeCause(outcome.error()), kind, record, place);
}
