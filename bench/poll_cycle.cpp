// Poll cycle: the bridge's pollOnce with 100 Moonraker jobs, website and printer faked on
// loopback, beside a floor measured in the same run: the same HTTP exchanges (the poll and each
// report on a connection of its own, each printer query on a kept connection) made by a bare
// libcurl loop without mapping, logging or JSON. The two take turns, cycle by cycle.
//   bench_poll_cycle [CYCLES]   cycles of each (default 200)
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "bench_common.h"
#include "service/exchange.h"

namespace {

constexpr int kJobs = 100;
constexpr int kWarmUpCycles = 5;
constexpr const char* kAuthorization = "Authorization: Bearer dev-bench.bench-secret";

struct WebsiteRecord {
  std::mutex Lock;
  long Reports = 0;
  std::string LastReport{};
};

size_t keepBody(char* data, size_t size, size_t count, void* into) {
  static_cast<std::string*>(into)->append(data, size * count);
  return size * count;
}

size_t dropBody(char*, size_t size, size_t count, void*) { return size * count; }

// The floor's three handles, set up once: each website request opens and closes a connection
// of its own; the printer handle keeps its connection from one query to the next.
struct Floor {
  CURL* Poll = curl_easy_init();
  CURL* Report = curl_easy_init();
  CURL* Printer = curl_easy_init();
  curl_slist* PollHeaders = nullptr;
  curl_slist* ReportHeaders = nullptr;
  std::string PollURL{};
  std::string PrinterURL{};
  std::string ReportBody{};
  std::string Answer{};

  Floor(const std::string& origin, const std::string& printer, std::string reportBody)
      : PollURL(origin + "/api/printers/bridge"),
        PrinterURL(printer + kMoonrakerQuery),
        ReportBody(std::move(reportBody)) {
    PollHeaders = curl_slist_append(nullptr, kAuthorization);
    ReportHeaders = curl_slist_append(nullptr, kAuthorization);
    ReportHeaders = curl_slist_append(ReportHeaders, "Content-Type: application/json");
    ReportHeaders = curl_slist_append(ReportHeaders, "Expect:");
    for (CURL* website : {Poll, Report}) {
      curl_easy_setopt(website, CURLOPT_URL, PollURL.c_str());
      curl_easy_setopt(website, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(website, CURLOPT_FORBID_REUSE, 1L);
    }
    // Without it libcurl swaps the SIGPIPE handler around every transfer, which the bridge
    // does not pay for either.
    for (CURL* handle : {Poll, Report, Printer}) curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(Poll, CURLOPT_HTTPHEADER, PollHeaders);
    curl_easy_setopt(Poll, CURLOPT_WRITEFUNCTION, keepBody);
    curl_easy_setopt(Poll, CURLOPT_WRITEDATA, static_cast<void*>(&Answer));
    curl_easy_setopt(Report, CURLOPT_HTTPHEADER, ReportHeaders);
    curl_easy_setopt(Report, CURLOPT_POSTFIELDS, ReportBody.data());
    curl_easy_setopt(Report, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(ReportBody.size()));
    curl_easy_setopt(Report, CURLOPT_WRITEFUNCTION, dropBody);
    curl_easy_setopt(Printer, CURLOPT_URL, PrinterURL.c_str());
    curl_easy_setopt(Printer, CURLOPT_WRITEFUNCTION, keepBody);
    curl_easy_setopt(Printer, CURLOPT_WRITEDATA, static_cast<void*>(&Answer));
  }
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;
  ~Floor() {
    for (CURL* handle : {Poll, Report, Printer}) curl_easy_cleanup(handle);
    curl_slist_free_all(PollHeaders);
    curl_slist_free_all(ReportHeaders);
  }
};

// One cycle of the floor; false when an exchange failed.
bool floorCycle(Floor& floor) {
  floor.Answer.clear();
  bool ok = curl_easy_perform(floor.Poll) == CURLE_OK;
  for (int job = 0; job < kJobs && ok; ++job) {
    floor.Answer.clear();
    ok = curl_easy_perform(floor.Printer) == CURLE_OK && curl_easy_perform(floor.Report) == CURLE_OK;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 200;
  if (cycles < 1) {
    std::fprintf(stderr, "usage: bench_poll_cycle [CYCLES]\n");
    return 2;
  }
  const std::optional<Captured> answer = loadCaptured("mr-query-printing.json");
  if (!answer) {
    std::fprintf(stderr, "bench_poll_cycle: cannot read the captured Moonraker answer\n");
    return 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);

  LoopbackServer printer;
  LoopbackServer website;
  WebsiteRecord record;
  if (!serveMoonraker(printer, *answer)) {
    std::fprintf(stderr, "bench_poll_cycle: the fake printer did not start\n");
    return 1;
  }
  const std::string poll = moonrakerJobs(kJobs, printer.Port);
  website.Http.Get("/api/printers/bridge", [&poll](const httplib::Request&, httplib::Response& res) {
    res.set_content(poll, "application/json");
  });
  website.Http.Post("/api/printers/bridge",
                    [&record](const httplib::Request& req, httplib::Response& res) {
                      {
                        std::lock_guard<std::mutex> hold(record.Lock);
                        ++record.Reports;
                        record.LastReport = req.body;
                      }
                      res.set_content("{}", "application/json");
                    });
  if (!website.start()) {
    std::fprintf(stderr, "bench_poll_cycle: the fake website did not start\n");
    return 1;
  }

  // The bridge's log goes to a folder of its own and its console lines nowhere, so that neither
  // the real configuration nor the terminal's speed counts; the figures go to standard output.
  TempFolder config;
  setenv("XDG_CONFIG_HOME", config.Path.c_str(), 1);
  setenv("HOME", config.Path.c_str(), 1);
  std::FILE* out = fdopen(dup(STDOUT_FILENO), "w");
  const int null = open("/dev/null", O_WRONLY);
  if (out == nullptr || null < 0 || dup2(null, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0) {
    return 1;
  }

  const std::string origin = website.baseURL();
  bool ok = true;
  const auto bridgeCycle = [&] { ok = !pollOnce(origin, "dev-bench", "bench-secret") && ok; };
  for (int i = 0; i < kWarmUpCycles; ++i) bridgeCycle();
  std::string reportBody;
  {
    std::lock_guard<std::mutex> hold(record.Lock);
    reportBody = record.LastReport;  // the floor sends what the bridge sent
  }
  Floor floor(origin, printer.baseURL(), reportBody);
  for (int i = 0; i < kWarmUpCycles; ++i) ok = floorCycle(floor) && ok;

  std::vector<double> bridgeTimes, floorTimes;
  for (int i = 0; i < cycles; ++i) {
    // Turns alternate, so that neither always runs on the other's leftovers.
    for (int turn = 0; turn < 2; ++turn) {
      const auto start = BenchClock::now();
      if ((i + turn) % 2 == 0) {
        bridgeCycle();
        bridgeTimes.push_back(millisecondsSince(start));
      } else {
        ok = floorCycle(floor) && ok;
        floorTimes.push_back(millisecondsSince(start));
      }
    }
  }

  long reports = 0;
  {
    std::lock_guard<std::mutex> hold(record.Lock);
    reports = record.Reports;
  }
  const long expected = 2L * (cycles + kWarmUpCycles) * kJobs;
  if (!ok || reports != expected) {
    std::fprintf(out, "poll cycle: an exchange failed (%ld of %ld reports arrived)\n", reports,
                 expected);
    return 1;
  }
  const double bridge = median(bridgeTimes);
  const double bare = median(floorTimes);
  std::fprintf(out, "Poll cycle: %d Moonraker jobs on loopback, %d cycles each, medians\n", kJobs,
               cycles);
  std::fprintf(out, "  bridge pollOnce           %8.2f ms per cycle\n", bridge);
  std::fprintf(out, "  floor, bare libcurl loop  %8.2f ms per cycle\n", bare);
  std::fprintf(out, "  ratio bridge / floor      %8.3f    (target at most 1.15)\n", bridge / bare);
  // How much the machine moved the figure: the ratio within each round, the two cycles of a
  // round having run back to back.
  std::vector<double> rounds;
  for (int i = 0; i < cycles; ++i) rounds.push_back(bridgeTimes[i] / floorTimes[i]);
  std::sort(rounds.begin(), rounds.end());
  std::fprintf(out, "  per-round ratios          %8.3f to %.3f (10th to 90th percentile)\n",
               rounds[rounds.size() / 10], rounds[rounds.size() * 9 / 10]);
  std::fclose(out);
  return 0;
}
