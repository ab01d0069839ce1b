// The claim exchange.
#include "pairing/claim.h"

#include "common/host_name.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "common/text.h"
#include "http/request.h"
#include "pairing/origin.h"
#include "service/client_profile.h"

namespace {

// Trades a pairing code for a device's credentials. claimPairing settles the origin, posts it with
// the code and device name as JSON, then decodes the answer and saves the credentials. One
// normalized origin serves the request URL, the body and the saved config. Nothing is saved unless
// the answer has status 200, a device id and a secret.
constexpr std::size_t kClaimAnswerCap = 1024 * 1024;

}  // namespace

Result<ClaimAnswer> decodeClaimAnswer(std::string_view body) {
  ClaimAnswer answer;
  // The table points into `answer`, so decoding fills it in place; success and refusal share one
  // struct, and the caller tells them apart.
  const JsonField fields[] = {{"deviceId", &answer.DeviceID},
                              {"deviceSecret", &answer.DeviceSecret},
                              {"quorvelName", &answer.QuorvelName},
                              {"error", &answer.Error}};
  JsonDecoding decoded = decodeJson(body, "claim answer", fields);
  if (decoded.Error) return std::move(*decoded.Error);
  return answer;
}

// A blank `url` selects the default origin; any other goes to normalizeOrigin untrimmed.
Result<std::string> claimOrigin(const std::string& url) {
  return normalizeOrigin(trimSpace(url).empty() ? std::string(kDefaultOrigin) : url);
}

std::string encodeClaimBody(const std::string& code, const std::string& deviceName,
                            const std::string& origin) {
  // The literals leave out the quotes around the values because appendJsonString writes them.
  std::string body = "{\"code\":";
  appendJsonString(body, code);
  body.append(",\"deviceName\":");
  appendJsonString(body, deviceName);
  body.append(",\"origin\":");
  appendJsonString(body, origin);
  body.push_back('}');
  return body;
}

Result<config> claimPairing(const std::string& url, const std::string& code,
                            const std::string& name) {
  Result<std::string> origin = claimOrigin(url);
  if (!origin.ok()) return origin.error();
  const std::string trimmedCode = trimSpace(code);
  if (trimmedCode.empty()) return makeError("A pairing code is required.");
  const std::string deviceName = trimSpace(name).empty() ? hostname() : name;

  HttpRequest request;
  request.Method = HttpMethod::Post;
  request.URL = origin.value() + "/api/printers/bridge/claim";
  request.Headers = {{"Content-Type", "application/json"}};
  request.Body = encodeClaimBody(trimmedCode, deviceName, origin.value());
  request.BodyCap = kClaimAnswerCap;
  const ClientProfile website = cloudClient();
  Result<FormedRequest> formed = formRequest(website, std::move(request));
  if (!formed.ok()) return formed.error();
  // The website spends the code when it answers; whatever would stop the pairing file from
  // being saved is found now, and the room for it taken. Unfinished, the save leaves the folder
  // as it was.
  PreparedSave save;
  if (MaybeError unsavable = prepareSave(configPath(), save)) return *unsavable;
  Result<HttpResponse> exchanged = sendRequest(website, formed.value());
  if (!exchanged.ok()) return wrapError("Could not reach the website: %w", exchanged.error());
  // A body that broke off is judged by the bytes that arrived; the decoding rejects a cut one.
  const HttpResponse& response = exchanged.value();
  Result<ClaimAnswer> answer = decodeClaimAnswer(response.Body);
  if (!answer.ok()) return makeError("Unexpected response from the website.");

  const ClaimAnswer& claim = answer.value();
  if (response.Status == 200 && !claim.DeviceID.empty() && !claim.DeviceSecret.empty()) {
    // Every poll carries the identity in its Authorization header: one the request layer would
    // refuse there could never be used, and storing it would leave the bridge failing for good.
    if (!isValidHeaderValue(claim.DeviceID) || !isValidHeaderValue(claim.DeviceSecret)) {
      return makeError("Unexpected response from the website.");
    }
    config paired{origin.value(), claim.DeviceID, claim.DeviceSecret, claim.QuorvelName};
    if (MaybeError failed = finishSave(save, paired, SaveFault::None)) return *failed;
    return paired;
  }
  if (!claim.Error.empty()) return makeError(claim.Error);
  return makeError("Pairing failed (" + std::to_string(response.Status) + ").");
}
