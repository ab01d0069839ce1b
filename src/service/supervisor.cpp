// The real effects behind the bridge loop.
#include "service/supervisor.h"

#include <limits>
#include <thread>

#include "log.h"
#include "service/service_manager.h"
#include "service/service_status.h"

namespace {

constexpr std::uint64_t kForever = std::numeric_limits<std::uint64_t>::max();

// Sent only when it changes: a poll that succeeds again and again costs no datagram. A line
// that could not go is not counted as sent, so the next poll offers the state of that moment.
void setServiceStatus(std::string_view status) {
  static std::string lastSent;
  if (status == lastSent) return;
  if (tellServiceManager(status)) lastSent = status;
}

Result<config> loadPairing() {
  Result<config> loaded = loadConfig();
  if (!loaded.ok()) setServiceStatus(kStatusNotPaired);
  return loaded;
}

MaybeError pollWebsite(const config& pairing) {
  PollTally tally;
  MaybeError failure = pollOnce(pairing.Origin, pairing.DeviceID, pairing.DeviceSecret, &tally);
  if (failure) {
    setServiceStatus(pollFailedStatus(*failure));
  } else {
    // Polls succeed again and again: the line is written into the same room each time.
    static std::string reporting;
    writeReportingStatus(reporting, tally);
    setServiceStatus(reporting);
  }
  return failure;
}

void sleepFor(std::chrono::seconds duration) { std::this_thread::sleep_for(duration); }

void printLine(LineKind kind, std::string_view text) {
  if (kind == LineKind::Status) {
    reportStatus(text);
  } else {
    reportError(text);
    if (text == kDisconnectedLine) setServiceStatus(kStatusDisconnected);
  }
}

}  // namespace

void serveBridge() {
  SupervisorState state;
  for (;;) supervise(state, loadPairing, pollWebsite, sleepFor, printLine, kForever);
}
