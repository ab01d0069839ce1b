// The find command: Moonraker and OctoPrint servers that announce themselves on the network, and
// this computer's usual ports, each confirmed with the request the probe itself would make.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/avahi_browse.h"
#include "assistant/command_line.h"
#include "common/error.h"
#include "printers/printer_fetch.h"
#include "printers/records.h"

// The service types browsed. OctoPrint also announces itself as _http._tcp under the same
// instance name; that is the same server, and other web sites are no printers, so it is not
// browsed.
inline constexpr std::string_view kMoonrakerService = "_moonraker._tcp";
inline constexpr std::string_view kOctoPrintService = "_octoprint._tcp";

inline constexpr std::string_view kThisComputer = "this computer";

// The notes of a server that asks for a key: the key goes into the printer's record on the
// website, which the bridge reads it from; find and check take one only to ask by hand.
inline constexpr std::string_view kMoonrakerNeedsKey =
    "needs its API key: enter Moonraker's key in the printer's form on the website, or add this "
    "computer to trusted_clients in moonraker.conf";
inline constexpr std::string_view kOctoPrintNeedsKey =
    "needs an API key: make one in OctoPrint (Settings \u2192 API) and enter it in the printer's "
    "form on the website";

enum class Finding {
  Confirmed,    // answered as that kind of server does
  Unconfirmed,  // announced, but did not answer so (or was not resolved, or not asked in time)
  Refused,      // announced at an address the LAN rule refuses: never contacted
};

struct Candidate {
  std::string Name{};  // the announced instance name, or kThisComputer
  PrinterKind Kind = PrinterKind::Moonraker;  // written as the website's word, kindWord()
  std::string Host{};  // what to type into the website: the .local name, else the address
  int Port = 0;
  std::string Address{};  // the address asked, or announced (empty: never resolved)
  bool Announced = false;
  bool Admitted = false;        // the bridge's LAN rule admits Host and Address
  bool OnThisComputer = false;  // Address is a loopback address or one of this computer's own
  Finding Result = Finding::Unconfirmed;
  bool OutOfTime = false;  // not asked, or its answer not finished, before the time ran out
  std::string Note{};      // why it is unconfirmed or refused, or what the answer said
};

// Moonraker on 127.0.0.1:7125, OctoPrint on 127.0.0.1:5000 and on port 80 (behind a web proxy).
std::vector<Candidate> localCandidates();

// This computer's own addresses, IPv4 and IPv6, as getifaddrs gives them (empty when it fails).
std::vector<std::string> ownAddresses();

// One candidate per announcement of a known type, then the local ones that no announcement
// already names (same address, port and kind). An announcement is asked at its first address
// that the LAN rule admits, IPv4 first; with none, it is Refused. One whose address is a
// loopback address or one of `own` (this computer's) is OnThisComputer.
std::vector<Candidate> candidatesFrom(const std::vector<Announcement>& announcements,
                                      const std::vector<Candidate>& local,
                                      const std::vector<std::string>& own);

struct Verdict {
  Finding Result = Finding::Unconfirmed;
  std::string Note{};
};

// What one answer to the probe's first request says about a server of `kind`: Moonraker's
// object query answers with its "result" or its {"error":{"code","message"}}; OctoPrint's
// printer request with its "state", or, without a key, 403 and {"error":"..."}. No answer is
// Unconfirmed with a few words on the network cause (the HTTP layer's own text is long and
// libcurl's).
Verdict judgeAnswer(PrinterKind kind, const Result<PrinterReply>& answer);

// Asks every candidate that is not refused and has an address, one request each, one after
// another, with the printer client profile: those OnThisComputer first (they answer at once,
// and a slow printer elsewhere must not crowd them out), then the others in order. Each gets
// an even share of the time left until `deadline` (at least a second, when that much is left).
// A candidate the time does not reach, or whose answer its share does not see to the end, stays
// Unconfirmed and is OutOfTime.
void confirmCandidates(std::vector<Candidate>& candidates,
                       std::chrono::steady_clock::time_point deadline);

// Drops the lines of this computer's ports (not announced) that say nothing: a port that did
// not answer as that server does (a guess, not an announcement), unless the time ran out first;
// and a confirmed port whose server a confirmed announcement OnThisComputer of the same kind and
// port already lists.
void dropLocalNonFindings(std::vector<Candidate>& candidates);

// Confirmed, then unconfirmed, then refused; announcements by name before this computer.
void sortCandidates(std::vector<Candidate>& candidates);

// How long find looks and asks, in all, unless -seconds says otherwise; and the most it takes.
inline constexpr int kDefaultFindSeconds = 4;
inline constexpr int kMostFindSeconds = 60;

// find [-json] [-seconds N]: browses through Avahi, then confirms, within N seconds in all. Lists
// every announcement of a known type, and this computer's ports where they were confirmed.
CommandRun runFind(const std::vector<std::string>& args);
