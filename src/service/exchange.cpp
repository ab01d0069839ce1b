// The poll and its reports.
#include "service/exchange.h"

#include <chrono>

#include "common/json_read.h"
#include "common/json_write.h"
#include "http.h"
#include "log.h"
#include "printers/probe.h"
#include "printers/records.h"
#include "service/client_profile.h"

namespace {

constexpr std::chrono::seconds kPollDeadline{30};
constexpr std::size_t kPollAnswerCap = 2 * 1024 * 1024;
constexpr std::string_view kPollPath = "/api/printers/bridge";
// The members parsePollAnswer reads; whatever else the website sends along is not stored.
constexpr JsonKeep kJobRead[] = {{"id"}, {"printer", kPrinterRead}};
constexpr JsonKeep kPollAnswerRead[] = {{"jobs", kJobRead}};

std::string bearer(const std::string& deviceID, const std::string& deviceSecret) {
  std::string value = "Bearer ";
  value.append(deviceID).append(".").append(deviceSecret);
  return value;
}

}  // namespace

Error revokedError(std::string message) {
  return makeError(std::move(message), ErrorKind::Revoked);
}

Result<PollAnswer> parsePollAnswer(std::string_view body) {
  Result<Json> document = parseJsonKept(body, kPollAnswerRead);
  if (!document.ok()) return document.error();
  const Json& root = document.value();
  JsonDecoder decoder;
  PollAnswer answer;
  if (!isObjectOrNull(decoder, root, "poll answer")) return *decoder.FirstError;
  if (const Json* jobs = findField(root, "jobs"); jobs != nullptr && !jobs->is_null()) {
    if (!jobs->is_array()) {
      recordTypeError(decoder, "jobs", *jobs, "an array");
      return *decoder.FirstError;
    }
    answer.Jobs.reserve(jobs->size());
    for (const Json& item : *jobs) {
      PollJob& job = answer.Jobs.emplace_back();
      if (!isObjectOrNull(decoder, item, "jobs") || item.is_null()) continue;
      readText(decoder, item, "id", job.ID);
      if (const Json* record = findField(item, "printer")) {
        decodePrinter(decoder, *record, job.Printer);
      }
    }
  }
  if (decoder.FirstError) return *decoder.FirstError;
  return answer;
}

std::string encodeReport(const std::string& jobID, const Result<liveStatus>& outcome) {
  std::string body;
  body.reserve(512);
  if (outcome.ok()) {
    body.append("{\"jobId\":");
    appendJsonString(body, jobID);
    body.append(",\"status\":");
    appendLiveStatus(body, outcome.value());
  } else {
    body.append("{\"error\":");
    appendJsonString(body, errorText(outcome.error()));
    body.append(",\"jobId\":");
    appendJsonString(body, jobID);
  }
  body.push_back('}');
  return body;
}

MaybeError pollOnce(const std::string& origin, const std::string& deviceID,
                    const std::string& deviceSecret) {
  const std::string url = origin + std::string(kPollPath);
  const std::string credentials = bearer(deviceID, deviceSecret);

  HttpRequest get;
  get.URL = url;
  get.Headers = {{"Authorization", credentials}};
  get.Deadline = std::chrono::steady_clock::now() + kPollDeadline;
  get.BodyCap = kPollAnswerCap;
  const ClientProfile website = cloudClient();
  // A request that could not even be formed is passed on as it is; a failed exchange is the
  // link's fault and says so.
  Result<FormedRequest> formed = formRequest(website, std::move(get));
  if (!formed.ok()) return formed.error();
  Result<HttpResponse> answer = sendRequest(website, formed.value());
  if (!answer.ok()) return wrapError("website poll failed: %w", answer.error());
  // A body cut short by a failed read is judged as it stands: the decoding rejects it.
  const HttpResponse& response = answer.value();
  if (response.Status == 401) return revokedError(std::string(kRevokedText));
  if (response.Status != 200) {
    return makeError("website poll failed (" + std::to_string(response.Status) + ")");
  }
  Result<PollAnswer> poll = parsePollAnswer(response.Body);
  if (!poll.ok()) return makeError("unexpected poll payload", ErrorKind::Invalid);

  for (const PollJob& job : poll.value().Jobs) {
    Result<liveStatus> outcome = probePrinter(job.Printer);
    if (outcome.ok()) {
      reportStatus(job.Printer.Name + ": " + outcome.value().State);
    } else {
      reportError(job.Printer.Name + ": " + errorText(outcome.error()));
    }
    HttpRequest report;
    report.Method = HttpMethod::Post;
    report.URL = url;
    report.Headers = {{"Authorization", credentials}, {"Content-Type", "application/json"}};
    report.Body = encodeReport(job.ID, outcome);
    report.DiscardBody = true;  // whatever the website answers, the report counts as delivered
    Result<HttpResponse> sent = httpExchange(cloudClient(), std::move(report));
    if (!sent.ok()) reportError("could not report status: " + errorText(sent.error()));
  }
  return std::nullopt;
}
