// The poll and its reports.
#include "service/exchange.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <tuple>
#include <utility>

#include "common/json_read.h"
#include "common/json_write.h"
#include "http/request.h"
#include "log.h"
#include "printers/probe.h"
#include "printers/records.h"
#include "service/client_profile.h"

namespace {

constexpr std::chrono::seconds kPollDeadline{30};
constexpr std::size_t kPollAnswerCap = 2 * 1024 * 1024;
constexpr std::string_view kPollPath = "/api/printers/bridge";

// The jobs are packed, not kept as PollJob records, for the memory bound under a hostile answer:
// within its 2 MiB cap a poll answer can list some 700,000 empty jobs, which as records (264
// bytes each on 64 bits) would take some 175 MiB; packed, each takes 2 bytes, and no job more
// than a few times its own JSON.

// A job's texts in packing order.
auto jobTexts(PollJob& job) {
  printer& p = job.Printer;
  return std::array{&job.ID, &p.ID, &p.Name, &p.Kind, &p.Host, &p.APIKey, &p.AccessCode, &p.Serial};
}
using JobTexts = decltype(jobTexts(std::declval<PollJob&>()));
constexpr std::size_t kJobTexts = std::tuple_size_v<JobTexts>;
// One byte says which texts are present: a ninth would lose its flag and shift every later job.
static_assert(kJobTexts <= 8, "a job's texts outgrow the one-byte mask of packJob");
// Every text the record reads is packed: the record's fields less the port, and the job's id.
static_assert(kJobTexts == std::tuple_size_v<decltype(printerFields(std::declval<printer&>()))>,
              "a text of the printer record is not packed");

void appendVarint(std::string& out, std::uint64_t value) {
  for (; value >= 0x80; value >>= 7) out.push_back(static_cast<char>((value & 0x7F) | 0x80));
  out.push_back(static_cast<char>(value));
}

std::uint64_t readVarint(const std::string& in, std::size_t& at) {
  std::uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(in[at++]);
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return value;
  }
}

// One byte that says which texts are not empty, the port (zigzag, so that small negative ports
// stay short), then each text that is not empty with its length: an empty job takes two bytes.
void packJob(std::string& out, PollJob& job) {
  const JobTexts texts = jobTexts(job);
  unsigned present = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!texts[i]->empty()) present |= 1u << i;
  }
  out.push_back(static_cast<char>(present));
  const std::int64_t port = job.Printer.Port;
  appendVarint(out,
               (static_cast<std::uint64_t>(port) << 1) ^ static_cast<std::uint64_t>(port >> 63));
  for (const std::string* text : texts) {
    if (text->empty()) continue;
    appendVarint(out, text->size());
    out.append(*text);
  }
}

void countReport(PollTally& tally, const printer& record, const Result<liveStatus>& outcome,
                 bool delivered) {
  ++tally.Printers;
  if (!delivered) ++tally.Undelivered;
  if (outcome.ok()) return;
  if (tally.Failing++ == 0) {
    tally.FirstFailingName = record.Name;
    tally.FirstFailingKind = printerKindOf(record.Kind);
    tally.FirstFailure = outcome.error();
  }
}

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
  struct Jobs {
    PollAnswer Answer{};
    PollJob Job{};
    void keep(std::string_view) {
      packJob(Answer.PackedJobs, Job);
      ++Answer.JobCount;
      Job = PollJob{};
    }
    void clear() { Answer = PollAnswer{}; }
  } jobs;
  const std::array<JsonField, 8> printerTable = printerFields(jobs.Job.Printer);
  const JsonField jobFields[] = {{"id", &jobs.Job.ID}, {"printer", JsonObject{printerTable}}};
  const JsonField fields[] = {{"jobs", jsonEach(JsonShape::Array, jobFields, jobs)}};
  JsonDecoding decoded = decodeJson(body, "poll answer", fields);
  if (decoded.Error) return std::move(*decoded.Error);
  return std::move(jobs.Answer);
}

bool nextJob(const PollAnswer& answer, std::size_t& at, PollJob& job) {
  const std::string& packed = answer.PackedJobs;
  if (at >= packed.size()) return false;
  job = PollJob{};
  const auto present = static_cast<unsigned char>(packed[at++]);
  const std::uint64_t port = readVarint(packed, at);
  job.Printer.Port = static_cast<std::int64_t>(port >> 1) ^ -static_cast<std::int64_t>(port & 1);
  const JobTexts texts = jobTexts(job);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if ((present & (1u << i)) == 0) continue;
    const std::size_t length = readVarint(packed, at);
    texts[i]->assign(packed, at, length);
    at += length;
  }
  return true;
}

void appendReport(std::string& body, const std::string& jobID, const Result<liveStatus>& outcome) {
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
}

std::string encodeReport(const std::string& jobID, const Result<liveStatus>& outcome) {
  std::string body;
  body.reserve(512);
  appendReport(body, jobID, outcome);
  return body;
}

MaybeError pollOnce(const std::string& origin, const std::string& deviceID,
                    const std::string& deviceSecret, PollTally* tally) {
  if (tally != nullptr) *tally = PollTally{};
  const std::string credentials = bearer(deviceID, deviceSecret);

  HttpRequest get;
  get.URL = origin + std::string(kPollPath);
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
    Error failed = makeError("website poll failed (" + std::to_string(response.Status) + ")");
    failed.HTTPStatus = response.Status;
    return failed;
  }
  Result<PollAnswer> poll = parsePollAnswer(response.Body);
  if (!poll.ok()) {
    // About a 200 answer, as every failure with that status is: its body was not the jobs.
    Error unusable = makeError("unexpected poll payload");
    unusable.HTTPStatus = 200;
    return unusable;
  }

  // Every report goes to the URL the GET was formed from, formed once: it cannot fail now.
  HttpRequest& report = formed.value().Request;
  report.Method = HttpMethod::Post;
  report.Headers = {{"Authorization", credentials}, {"Content-Type", "application/json"}};
  report.Deadline.reset();  // the poll's deadline binds the GET only
  report.BodyCap = 0;
  report.DiscardBody = true;  // whatever the website answers, the report counts as delivered
  PollJob job;
  FormedURLs printerURLs;  // a printer that several jobs name has its URL formed once
  for (std::size_t at = 0; nextJob(poll.value(), at, job);) {
    Result<liveStatus> outcome = probePrinter(job.Printer, &printerURLs);
    if (outcome.ok()) {
      reportStatus(job.Printer.Name + ": " + outcome.value().State);
    } else {
      reportError(job.Printer.Name + ": " + errorText(outcome.error()));
    }
    report.Body.clear();  // its room stays for the next report
    appendReport(report.Body, job.ID, outcome);
    Result<HttpResponse> sent = sendRequest(website, formed.value());
    if (!sent.ok()) reportError("could not report status: " + errorText(sent.error()));
    if (tally != nullptr) countReport(*tally, job.Printer, outcome, sent.ok());
  }
  return std::nullopt;
}
