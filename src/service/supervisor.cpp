// The real effects behind the bridge loop.
#include "service/supervisor.h"

#include <limits>
#include <thread>

#include "log.h"

namespace {

constexpr std::uint64_t kForever = std::numeric_limits<std::uint64_t>::max();

Result<config> loadPairing() { return loadConfig(); }

MaybeError pollWebsite(const config& pairing) {
  return pollOnce(pairing.Origin, pairing.DeviceID, pairing.DeviceSecret);
}

void sleepFor(std::chrono::seconds duration) { std::this_thread::sleep_for(duration); }

void printLine(LineKind kind, std::string_view text) {
  if (kind == LineKind::Status) {
    reportStatus(text);
  } else {
    reportError(text);
  }
}

}  // namespace

void serveBridge() {
  SupervisorState state;
  for (;;) supervise(state, loadPairing, pollWebsite, sleepFor, printLine, kForever);
}
