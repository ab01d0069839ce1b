// One exchange with the website: fetch the jobs, probe each printer, report each outcome.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "printers/records.h"

inline constexpr std::string_view kRevokedText =
    "this computer was disconnected in Printers. Pair again.";

// The website's answer that this computer's pairing was revoked; recognised by its kind, also
// when another error wraps it.
Error revokedError(std::string message);
inline bool isRevokedError(const Error& error) { return hasKind(error, ErrorKind::Revoked); }

struct PollJob {
  std::string ID{};
  printer Printer{};
};

// The jobs of a poll answer, in array order, packed one after another: an answer within its cap
// can list some 400,000 empty jobs, which as records would take a hundred times its size.
struct PollAnswer {
  std::size_t JobCount = 0;
  std::string PackedJobs{};
};

// The jobs of a 200 poll answer. Fails for anything but one JSON object or null with
// every known value of the right type; no job of an invalid answer is handed out.
Result<PollAnswer> parsePollAnswer(std::string_view body);

// Unpacks the job that starts at `at` in answer.PackedJobs into `job` and moves `at` past it;
// false when no job starts there. A loop from 0 visits every job in array order.
bool nextJob(const PollAnswer& answer, std::size_t& at, PollJob& job);

// The report of one job, compact with its keys in byte order: {"error":..,"jobId":..} after a
// failed probe, {"jobId":..,"status":{..}} after a successful one.
std::string encodeReport(const std::string& jobID, const Result<liveStatus>& outcome);

// The same report, appended to `body`.
void appendReport(std::string& body, const std::string& jobID, const Result<liveStatus>& outcome);

// What one poll reported, for the service's state line: counts and the first failure only, so
// that it changes when the outcomes change and not from one poll to the next.
struct PollTally {
  std::size_t Printers = 0;        // jobs probed and reported
  std::size_t Failing = 0;         // of them, those whose probe failed
  std::string FirstFailingName{};  // the first of those: its printer's name, as the website sent it
  PrinterKind FirstFailingKind = PrinterKind::Moonraker;  // its printer's kind
  MaybeError FirstFailure{};                              // and its probe's error
  std::size_t Undelivered = 0;                            // reports whose sending failed
};

// One poll of origin + "/api/printers/bridge" with the device's bearer credentials. Returns no
// error once a valid 200 answer arrived, whatever its probes and reports gave; otherwise the
// building error, "website poll failed: %w", revokedError on 401, "unexpected poll payload" or
// "website poll failed (%d)". `tally`, when given, is set to what this poll reported (all
// empty after a poll that failed).
MaybeError pollOnce(const std::string& origin, const std::string& deviceID,
                    const std::string& deviceSecret, PollTally* tally = nullptr);
