// The bridge's state line for systemd, made from what the loop last did: a poll's counts and the
// first failure's short reason. It changes only when the outcomes change, so a shop whose
// printers answer as before sends nothing new.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "service/exchange.h"

// A printer's name takes at most this much of the line, so that the reason after it still shows.
inline constexpr std::size_t kStatusNameMost = 64;

// A few fixed words on why a probe or a poll failed: "could not connect", "name not found",
// "timed out", "HTTP 503", "outside the shop network", and so on. Chosen by the error's causes
// (the link's, then the probe's) and the status of the answer it is about; never by its words,
// which are libcurl's in part and differ between its versions. `kind`, the failed printer's, tells
// which server's answer it was.
std::string shortReason(const Error& error, std::optional<PrinterKind> kind = std::nullopt);

// Writes into `out` (its room is reused from one poll to the next) the state after a successful
// poll: "Reporting 3 printers", "Reporting 3 printers, 1 failing: Bench 2: could not connect",
// "Reporting 3 printers, 2 failing: Bench 2: could not connect, and 1 more", each followed by
// "; 1 report not delivered" when reports could not be sent; "Reporting no printers: ..." when
// the website listed none. The name is the website's: escaped and cut to kStatusNameMost bytes.
void writeReportingStatus(std::string& out, const PollTally& tally);

// kStatusPollFailed followed by the failure's short reason.
std::string pollFailedStatus(const Error& failure);

// True for a state line that writeReportingStatus wrote: the last poll succeeded.
bool isReportingStatus(std::string_view status);

// True for the line of a bridge that the website disconnected: it polls no more until it is
// paired again.
bool isDisconnectedStatus(std::string_view status);
