// Finding printers: announcements and this computer's ports become candidates, and each is
// asked once, as the probe would ask it, within the time given.
#include "assistant/find.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <tuple>

#include "assistant/find_output.h"
#include "common/ip_address.h"
#include "common/json_read.h"
#include "common/options.h"
#include "common/text.h"
#include "printers/lan_allowlist.h"
#include "printers/printer_fetch.h"
#include "printers/probe.h"

namespace {

constexpr OptionSpec kFindOptions[] = {{.Name = "json", .TakesValue = false}, {.Name = "seconds"}};
constexpr std::chrono::seconds kFairShareFloor{1};

// Browsing usually ends on its own after about a second; of the time given, it may take three
// quarters, and the last quarter is kept for the asking.
constexpr std::chrono::milliseconds browsingTime(std::chrono::seconds given) {
  return std::chrono::milliseconds(given) * 3 / 4;
}

std::optional<PrinterKind> kindOfService(std::string_view type) {
  if (type == kMoonrakerService) return PrinterKind::Moonraker;
  if (type == kOctoPrintService) return PrinterKind::OctoPrint;
  return std::nullopt;
}

// The probe's first request of a server of `kind`, after the base URL.
std::string_view firstQuery(PrinterKind kind) {
  switch (kind) {
    case PrinterKind::Moonraker:
      return kMoonrakerQuery;
    case PrinterKind::OctoPrint:
      return kOctoPrintPrinterQuery;
    case PrinterKind::Bambu:
      break;  // not asked over HTTP, nor announced as a service browsed
  }
  return {};
}

// A name the bridge can look up and the website can hold: an ASCII host name ending in
// ".local", as Avahi hands it out ("vm.local").
bool isTypableLocalName(std::string_view name) {
  if (!name.ends_with(".local") || name.size() == 6) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

bool isIPv4(const std::string& address) {
  const std::optional<IPAddress> parsed = parseIPAddress(address);
  return parsed && parsed->Family == 4;
}

// The address to ask: an admitted IPv4 one, else any admitted one; empty when none is.
std::string admittedAddress(const std::vector<std::string>& addresses) {
  for (const bool wantIPv4 : {true, false}) {
    for (const std::string& address : addresses) {
      if ((!wantIPv4 || isIPv4(address)) && allowedPrinterHost(address)) return address;
    }
  }
  return {};
}

Candidate fromAnnouncement(const Announcement& announcement, PrinterKind kind) {
  Candidate candidate{
      .Name = announcement.Name, .Kind = kind, .Port = announcement.Port, .Announced = true};
  if (announcement.Addresses.empty()) {
    candidate.Note = "no address: " + announcement.Problem;
    return candidate;
  }
  candidate.Address = admittedAddress(announcement.Addresses);
  if (candidate.Address.empty()) {
    candidate.Address = announcement.Addresses.front();
    candidate.Host = candidate.Address;
    candidate.Result = Finding::Refused;
    candidate.Note = "announced at " + candidate.Address + ", outside the shop network";
    return candidate;
  }
  // The website gets the name: it stays right when the printer's address changes.
  candidate.Host = isTypableLocalName(announcement.HostName) ? lowerASCII(announcement.HostName)
                                                             : candidate.Address;
  candidate.Admitted = allowedPrinterHost(candidate.Host);
  return candidate;
}

bool isLoopbackText(const std::string& address) {
  const std::optional<IPAddress> parsed = parseIPAddress(address);
  return parsed && isLoopbackAddress(unmapped(*parsed));
}

// By value, not by text: Avahi and getifaddrs need not write an IPv6 address alike.
bool isOneOf(const std::string& address, const std::vector<std::string>& addresses) {
  const std::optional<IPAddress> parsed = parseIPAddress(address);
  if (!parsed) return false;
  const IPAddress wanted = unmapped(*parsed);
  return std::any_of(addresses.begin(), addresses.end(), [&](const std::string& other) {
    const std::optional<IPAddress> otherParsed = parseIPAddress(other);
    if (!otherParsed) return false;
    const IPAddress candidate = unmapped(*otherParsed);
    return candidate.Family == wanted.Family && candidate.Bytes == wanted.Bytes;
  });
}

// An announcement of a server on this computer names the same server as the local port.
bool sameServer(const Candidate& announced, const Candidate& local) {
  return announced.Port == local.Port && announced.Kind == local.Kind &&
         (announced.Address == local.Address ||
          (isLoopbackText(announced.Address) && isLoopbackText(local.Address)));
}

int order(Finding finding) {
  switch (finding) {
    case Finding::Confirmed:
      return 0;
    case Finding::Unconfirmed:
      return 1;
    case Finding::Refused:
      return 2;
  }
  return 3;
}

// The members that tell the servers apart; a member of another type fails the decoding, and
// so does the shape.
struct AnswerShape {
  bool Result = false, Status = false;  // Moonraker: {"result":{"status":{...}}}
  bool ErrorObject = false;             // Moonraker: {"error":{"code":..,"message":..}}
  std::optional<std::int64_t> ErrorCode{};
  std::optional<std::string> ErrorMessage{};
  bool State = false;                      // OctoPrint: {"state":{...}}
  std::optional<std::string> ErrorText{};  // OctoPrint: {"error":"..."}
};

bool readShape(std::string_view body, std::span<const JsonField> fields) {
  return !decodeJson(body, "answer", fields).Error;
}

Verdict judgeMoonraker(const PrinterReply& answer) {
  AnswerShape shape;
  const JsonField status[] = {{"status", JsonObject{{}, &shape.Status}}};
  const JsonField error[] = {{"code", &shape.ErrorCode}, {"message", &shape.ErrorMessage}};
  const JsonField fields[] = {{"result", JsonObject{status, &shape.Result}},
                              {"error", JsonObject{error, &shape.ErrorObject}}};
  if (!readShape(answer.Body, fields)) return {};
  if (answer.Status == 200 && shape.Status) return {Finding::Confirmed, {}};
  if (!shape.ErrorObject || !shape.ErrorCode || !shape.ErrorMessage) return {};
  if (answer.Status == 401 || answer.Status == 403) {
    return {Finding::Confirmed, std::string(kMoonrakerNeedsKey)};
  }
  if (answer.Status == 503) return {Finding::Confirmed, "Klipper is not connected to it"};
  return {Finding::Confirmed, "answered " + std::to_string(answer.Status)};
}

Verdict judgeOctoPrint(const PrinterReply& answer) {
  AnswerShape shape;
  const JsonField fields[] = {{"state", JsonObject{{}, &shape.State}}, {"error", &shape.ErrorText}};
  if (!readShape(answer.Body, fields)) return {};
  if (answer.Status == 200 && shape.State) return {Finding::Confirmed, {}};
  if (!shape.ErrorText) return {};
  if (answer.Status == 401 || answer.Status == 403) {
    return {Finding::Confirmed, std::string(kOctoPrintNeedsKey)};
  }
  if (answer.Status == 409) return {Finding::Confirmed, "no printer connected to it"};
  return {Finding::Confirmed, "answered " + std::to_string(answer.Status)};
}

// The few words on why a request got no answer, from its cause: the HTTP layer's text is a
// whole libcurl line, in words that change between its versions.
std::string noAnswerNote(const Error& error) {
  switch (networkCause(error)) {
    case NetworkCause::CouldNotConnect:
      return "no connection: nothing listens on that port, or the address is not reachable";
    case NetworkCause::CouldNotResolveHost:
      return "the name was not found";
    case NetworkCause::CouldNotResolveProxy:
      return "the proxy's name was not found";
    case NetworkCause::TimedOut:
      return "no answer in time";
    case NetworkCause::TLS:
      return "the TLS handshake failed";
    case NetworkCause::RedirectRefused:
      return "answered with a redirect";
    case NetworkCause::Partial:
      return "the answer was cut short";
    case NetworkCause::TooLarge:
      return "the answer was too large";
    case NetworkCause::InvalidURL:
    case NetworkCause::None:
      break;
  }
  return "no HTTP answer";
}

}  // namespace

std::vector<std::string> ownAddresses() {
  std::vector<std::string> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = nullptr;
    const int family = entry->ifa_addr->sa_family;
    if (family == AF_INET) {
      bytes = &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    } else if (family == AF_INET6) {
      bytes = &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
    }
    if (bytes != nullptr && ::inet_ntop(family, bytes, text, sizeof text) != nullptr) {
      addresses.emplace_back(text);
    }
  }
  ::freeifaddrs(list);
  return addresses;
}

std::vector<Candidate> localCandidates() {
  const auto local = [](PrinterKind kind, int port) {
    return Candidate{.Name = std::string(kThisComputer),
                     .Kind = kind,
                     .Host = "127.0.0.1",
                     .Port = port,
                     .Address = "127.0.0.1",
                     .Admitted = true,
                     .OnThisComputer = true};
  };
  return {local(PrinterKind::Moonraker, defaultPortFor(PrinterKind::Moonraker)),
          local(PrinterKind::OctoPrint, defaultPortFor(PrinterKind::OctoPrint)),
          local(PrinterKind::OctoPrint, 80)};
}

std::vector<Candidate> candidatesFrom(const std::vector<Announcement>& announcements,
                                      const std::vector<Candidate>& local,
                                      const std::vector<std::string>& own) {
  std::vector<Candidate> candidates;
  for (const Announcement& announcement : announcements) {
    const std::optional<PrinterKind> kind = kindOfService(announcement.Type);
    if (!kind) continue;
    Candidate& candidate = candidates.emplace_back(fromAnnouncement(announcement, *kind));
    candidate.OnThisComputer =
        candidate.Result != Finding::Refused &&
        (isLoopbackText(candidate.Address) || isOneOf(candidate.Address, own));
  }
  const std::size_t announced = candidates.size();
  for (const Candidate& candidate : local) {
    const auto begin = candidates.begin();
    const auto end = begin + static_cast<std::ptrdiff_t>(announced);
    if (std::none_of(begin, end,
                     [&](const Candidate& other) { return sameServer(other, candidate); })) {
      candidates.push_back(candidate);
    }
  }
  return candidates;
}

Verdict judgeAnswer(PrinterKind kind, const Result<PrinterReply>& answer) {
  if (!answer.ok()) return {Finding::Unconfirmed, noAnswerNote(answer.error())};
  Verdict verdict;
  switch (kind) {
    case PrinterKind::Moonraker:
      verdict = judgeMoonraker(answer.value());
      break;
    case PrinterKind::OctoPrint:
      verdict = judgeOctoPrint(answer.value());
      break;
    case PrinterKind::Bambu:
      break;  // nothing over HTTP answers as a Bambu printer
  }
  if (verdict.Result != Finding::Confirmed) {
    verdict.Note = "answered " + std::to_string(answer.value().Status) + ", not as " +
                   std::string(serverName(kind)) + " does";
  }
  return verdict;
}

void confirmCandidates(std::vector<Candidate>& candidates,
                       std::chrono::steady_clock::time_point deadline) {
  const auto toAsk = [](const Candidate& candidate) {
    return candidate.Result != Finding::Refused && !candidate.Address.empty();
  };
  std::vector<Candidate*> queue;
  for (const bool here : {true, false}) {
    for (Candidate& candidate : candidates) {
      if (toAsk(candidate) && candidate.OnThisComputer == here) queue.push_back(&candidate);
    }
  }
  auto left = static_cast<std::ptrdiff_t>(queue.size());
  const auto limit = printerClient().Timeout;
  for (Candidate* const asked : queue) {
    Candidate& candidate = *asked;
    const auto now = std::chrono::steady_clock::now();
    const auto remaining = deadline - now;
    if (remaining <= std::chrono::steady_clock::duration::zero()) {
      candidate.OutOfTime = true;
      candidate.Note = "not asked: the time given (-seconds) ran out";
      continue;
    }
    // A printer that never answers takes only its share, not the others' time as well.
    const auto share = std::max<std::chrono::steady_clock::duration>(
        remaining / left,
        std::min<std::chrono::steady_clock::duration>(remaining, kFairShareFloor));
    --left;
    const std::string url = printerBaseURL("http", candidate.Address, candidate.Port) +
                            std::string(firstQuery(candidate.Kind));
    const Result<PrinterReply> answer = getPrinterJSON(url, "", now + share);
    const Verdict verdict = judgeAnswer(candidate.Kind, answer);
    candidate.Result = verdict.Result;
    candidate.Note = verdict.Note;
    // Cut short by its share, not by the probe's own limit: more time might have told.
    if (!answer.ok() && networkCause(answer.error()) == NetworkCause::TimedOut && share < limit) {
      candidate.OutOfTime = true;
      candidate.Note = "no answer within its share of the time given (-seconds)";
    }
  }
}

void dropLocalNonFindings(std::vector<Candidate>& candidates) {
  // Where the same server is both announced and found on this computer's port, the announced
  // line stays: its .local name reaches the server from the bridge here just as from any other
  // computer, so the website's record stays right if the bridge later moves off this computer,
  // and the announcement's name tells apart several servers of one computer. 127.0.0.1 would
  // tie the record to the bridge staying beside the server. Both answered, so either works.
  const auto announcedHere = [&](const Candidate& local) {
    return std::any_of(candidates.begin(), candidates.end(), [&](const Candidate& other) {
      return other.Announced && other.OnThisComputer && other.Result == Finding::Confirmed &&
             other.Kind == local.Kind && other.Port == local.Port;
    });
  };
  std::vector<bool> drop;
  for (const Candidate& candidate : candidates) {
    drop.push_back(
        !candidate.Announced &&
        (candidate.Result == Finding::Confirmed ? announcedHere(candidate) : !candidate.OutOfTime));
  }
  std::vector<Candidate> kept;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!drop[i]) kept.push_back(std::move(candidates[i]));
  }
  candidates = std::move(kept);
}

void sortCandidates(std::vector<Candidate>& candidates) {
  std::stable_sort(
      candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return std::make_tuple(order(a.Result), !a.Announced, a.Name, kindWord(a.Kind)) <
               std::make_tuple(order(b.Result), !b.Announced, b.Name, kindWord(b.Kind));
      });
}

CommandRun runFind(const std::vector<std::string>& args) {
  const ParsedOptions parsed = parseOptions(args, kFindOptions, WordPlace::AmongOptions);
  if (!parsed.Problem.empty()) return usageError(parsed.Problem);
  if (parsed.Help) return {0, std::string(), printersUsage()};
  if (!parsed.Words.empty()) return usageError("find takes no words: " + parsed.Words.front());
  int seconds = kDefaultFindSeconds;
  if (const auto given = parsed.Values.find("seconds"); given != parsed.Values.end()) {
    const std::string& text = given->second;
    const char* end = text.data() + text.size();
    const auto [stop, fault] = std::from_chars(text.data(), end, seconds);
    if (text.empty() || fault != std::errc() || stop != end || seconds < 1 ||
        seconds > kMostFindSeconds) {
      return usageError("invalid value for -seconds: a whole number from 1 to " +
                        std::to_string(kMostFindSeconds));
    }
  }

  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(seconds);
  const std::string_view types[] = {kMoonrakerService, kOctoPrintService};
  const BrowseOutcome browsed =
      browseAnnouncements(types, start + browsingTime(std::chrono::seconds(seconds)));
  std::vector<Candidate> candidates =
      candidatesFrom(browsed.Found, localCandidates(), ownAddresses());
  confirmCandidates(candidates, deadline);
  dropLocalNonFindings(candidates);
  sortCandidates(candidates);

  CommandRun run;
  if (browsed.Unavailable) {
    run.Err = "No Avahi daemon to ask for announcements (" + escapeControls(*browsed.Unavailable) +
              "): only this computer's own ports were tried.\n";
  }
  if (browsed.Truncated) {
    run.Err += "More than " + std::to_string(kMostAnnouncements) +
               " services were announced; the rest were left out.\n";
  }
  const bool json = parsed.Values.count("json") != 0;
  run.Out = json ? findJsonLines(candidates) : findTable(candidates, !browsed.Unavailable);
  return run;
}
