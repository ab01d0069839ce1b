// The bridge's main loop: read the pairing, poll, back off after failures, and after the third
// revocation wait for a new pairing.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "pairing/pairing_file.h"
#include "service/exchange.h"

inline constexpr std::string_view kNotPairedLine = "Not paired. Paste a pairing code from Printers.";
inline constexpr std::string_view kDisconnectedLine =
    "This computer was disconnected in Printers. Enter a new pairing code to reconnect.";
inline constexpr std::chrono::seconds kUnreadableSleep{2};
inline constexpr std::chrono::seconds kFirstBackoff{3};
inline constexpr std::chrono::seconds kLongestBackoff{60};
inline constexpr std::chrono::seconds kPairingRecheck{5};
inline constexpr int kRevocationsBeforeWaiting = 3;

struct SupervisorState {
  std::string LastDeviceID{};  // the device id last announced
  int Revocations = 0;         // since start, the last successful poll or the last wait
  std::chrono::seconds Backoff = kFirstBackoff;
};

enum class LineKind { Status, Error };

// The loop's effects are parameters, so that tests drive it with scripted pairings and polls and
// a sleep that only records: load() -> Result<config>; poll(const config&) -> MaybeError;
// sleep(std::chrono::seconds); print(LineKind, std::string_view). Each reading of the pairing
// file counts against `readings`; the function returns when they are used up (the real loop
// never runs out).
template <typename Load, typename Sleep, typename Print>
bool waitForNewPairing(const std::string& revokedDeviceID, Load& load, Sleep& sleep, Print& print,
                       std::uint64_t& readings) {
  while (readings > 0) {
    sleep(kPairingRecheck);
    --readings;
    Result<config> loaded = load();
    if (!loaded.ok() || loaded.value().DeviceID == revokedDeviceID) continue;
    print(LineKind::Status, "Paired again with " + loaded.value().QuorvelName + ".");
    return true;
  }
  return false;
}

template <typename Load, typename Poll, typename Sleep, typename Print>
void supervise(SupervisorState& state, Load& load, Poll& poll, Sleep& sleep, Print& print,
               std::uint64_t readings) {
  while (readings > 0) {
    --readings;
    Result<config> loaded = load();
    if (!loaded.ok()) {
      print(LineKind::Status, kNotPairedLine);
      sleep(kUnreadableSleep);
      continue;
    }
    const config& pairing = loaded.value();
    if (pairing.DeviceID != state.LastDeviceID) {
      print(LineKind::Status, "Printer bridge connected to " + pairing.Origin + " (" +
                                  pairing.QuorvelName + ")");
    }
    state.LastDeviceID = pairing.DeviceID;

    const MaybeError failure = poll(pairing);
    if (!failure) {
      state.Revocations = 0;
      state.Backoff = kFirstBackoff;
      continue;
    }
    if (isRevokedError(*failure) && ++state.Revocations >= kRevocationsBeforeWaiting) {
      print(LineKind::Error, kDisconnectedLine);
      if (!waitForNewPairing(pairing.DeviceID, load, sleep, print, readings)) return;
      state = SupervisorState{};  // the empty device id makes the next pass announce itself
      continue;
    }
    print(LineKind::Error, errorText(*failure));
    sleep(state.Backoff);
    state.Backoff = std::min(state.Backoff * 2, kLongestBackoff);
  }
}

// Runs the bridge with the real pairing file, website, console, log and clock. Never returns.
[[noreturn]] void serveBridge();
