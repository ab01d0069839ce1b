// The website's poll answer: decoding ends in jobs or an error, and the jobs it hands out read
// back the same after being written in our JSON form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "common/json_write.h"
#include "printers/records.h"
#include "service/exchange.h"

namespace {

// Unpacks the answer by stepping the cursor `at` through PackedJobs with nextJob. The checks tie
// the three together: the announced count, the jobs that come out and the bytes used.
std::vector<PollJob> jobsOf(const PollAnswer& answer) {
  std::vector<PollJob> jobs;
  std::size_t at = 0;
  // The bound is `<=` so that one job too many can still be taken: with JobCount 2, a third job is
  // stored, the loop stops at size 3 and the count check fails, however many more would follow.
  for (PollJob job; jobs.size() <= answer.JobCount && nextJob(answer, at, job);)
    jobs.push_back(job);
  FUZZ_CHECK(jobs.size() == answer.JobCount);
  // No bytes may be left over behind the last job.
  FUZZ_CHECK(at == answer.PackedJobs.size());
  return jobs;
}

// Writes each field compared afterwards, so a value lost in parsing shows up as a difference. No
// jobs gives {"jobs":[]}, which must parse too.
std::string encodeAnswer(const std::vector<PollJob>& jobs) {
  std::string out = "{\"jobs\":[";
  for (std::size_t at = 0; at < jobs.size(); ++at) {
    const PollJob& job = jobs[at];
    const printer& p = job.Printer;
    if (at > 0) out.push_back(',');
    out.append("{\"id\":");
    appendJsonString(out, job.ID);
    out.append(",\"printer\":{\"id\":");
    appendJsonString(out, p.ID);
    out.append(",\"name\":");
    appendJsonString(out, p.Name);
    out.append(",\"kind\":");
    appendJsonString(out, p.Kind);
    out.append(",\"host\":");
    appendJsonString(out, p.Host);
    out.append(",\"port\":");
    appendJsonInteger(out, p.Port);
    out.append(",\"apiKey\":");
    appendJsonString(out, p.APIKey);
    out.append(",\"accessCode\":");
    appendJsonString(out, p.AccessCode);
    out.append(",\"serial\":");
    appendJsonString(out, p.Serial);
    out.append("}}");
  }
  out.append("]}");
  return out;
}

bool samePrinter(const printer& a, const printer& b) {
  return a.ID == b.ID && a.Name == b.Name && a.Kind == b.Kind && a.Host == b.Host &&
         a.Port == b.Port && a.APIKey == b.APIKey && a.AccessCode == b.AccessCode &&
         a.Serial == b.Serial;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = inputText(data, size);
  const Result<PollAnswer> answer = parsePollAnswer(body);
  // A refused body is a valid outcome; only accepted ones have to survive the round trip.
  if (!answer.ok()) {
    return 0;
  }
  const std::vector<PollJob> jobs = jobsOf(answer.value());
  // The encoded text is a temporary that ends with this statement, so the answer must not point
  // into it when jobsOf reads it below.
  const Result<PollAnswer> again = parsePollAnswer(encodeAnswer(jobs));
  FUZZ_CHECK(again.ok());
  const std::vector<PollJob> jobsAgain = jobsOf(again.value());
  // Must come before the loop, which indexes both lists by the same position.
  FUZZ_CHECK(jobsAgain.size() == jobs.size());
  for (std::size_t at = 0; at < jobs.size(); ++at) {
    FUZZ_CHECK(jobsAgain[at].ID == jobs[at].ID);
    FUZZ_CHECK(samePrinter(jobsAgain[at].Printer, jobs[at].Printer));
  }
  return 0;
}
