// The pairing claim: a pairing code exchanged with the website for a stored device identity.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "pairing/pairing_file.h"

// The website the pair command and the claim use when none is given; set when building.
inline constexpr std::string_view kDefaultOrigin = QUORVEL_DEFAULT_ORIGIN;

// The normalised origin the claim goes to: `url`, or the default origin when it is blank.
Result<std::string> claimOrigin(const std::string& url);

// The claim body: {"code":..,"deviceName":..,"origin":..}, compact, keys in that (byte) order.
std::string encodeClaimBody(const std::string& code, const std::string& deviceName,
                            const std::string& origin);

// What the website answers to a claim: the new identity, or the reason it was refused.
struct ClaimAnswer {
  std::string DeviceID{}, DeviceSecret{}, QuorvelName{}, Error{};
};

// The claim answer in `body`, one JSON object or null. Errors: the JSON reader's, or
// the first member read that is not a string.
Result<ClaimAnswer> decodeClaimAnswer(std::string_view body);

// Posts the claim to origin + "/api/printers/bridge/claim" and, on success, stores the pairing
// file. The save is made ready before the claim (prepareSave): a pairing that could not be
// stored spends no code. Returns the stored identity, or the first failing step's error: the
// origin rules' message, "A pairing code is required.", prepareSave's error (no request made),
// "Could not reach the website: %w", "Unexpected response from the website." (also for an id
// or secret that no request header could carry), the pairing file's write error, the
// website's "error" text or "Pairing failed (%d).".
Result<config> claimPairing(const std::string& url, const std::string& code,
                            const std::string& name);
