// The floor of the poll cycle: a plain libcurl loop that makes the bridge's exchanges and writes
// the bridge's activity line per job, and nothing else: the poll and each report on a
// connection of their own, each printer query on a connection kept per printer, no JSON, no
// mapping. It polls until it is stopped, or until an exchange fails.
//   bench_floor ORIGIN AUTHORIZATION LOG REPORT_BODY PRINTER_URL...
// Job i of each poll queries PRINTER_URL number i modulo their count, of kJobs jobs.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr int kJobs = 100;
constexpr long kMostCycles = 1000000;  // ends by itself even if nobody stops it

size_t keepBody(char* data, size_t size, size_t count, void* into) {
  static_cast<std::string*>(into)->append(data, size * count);
  return size * count;
}

size_t dropBody(char*, size_t size, size_t count, void*) { return size * count; }

// The bridge's activity line: a local time stamp and the status, appended with one write to a
// log that is opened and closed for it, then the status alone on the console.
void activityLine(const std::string& logPath, const std::string& status) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local);
  std::string line(stamp, length);
  line.append(status).push_back('\n');
  const int fd = open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const ssize_t written = write(fd, line.data(), line.size());
    (void)written;
    close(fd);
  }
  const ssize_t shown = write(STDOUT_FILENO, line.data() + length, line.size() - length);
  (void)shown;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr,
                 "usage: bench_floor ORIGIN AUTHORIZATION LOG REPORT_BODY PRINTER_URL...\n");
    return 2;
  }
  const std::string pollURL = std::string(argv[1]) + "/api/printers/bridge";
  const std::string authorization = std::string("Authorization: ") + argv[2];
  const std::string logPath = argv[3];
  const std::string reportBody = argv[4];
  const std::vector<std::string> printerURLs(argv + 5, argv + argc);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::string answer;
  curl_slist* pollHeaders = curl_slist_append(nullptr, authorization.c_str());
  curl_slist* reportHeaders = curl_slist_append(nullptr, authorization.c_str());
  reportHeaders = curl_slist_append(reportHeaders, "Content-Type: application/json");
  reportHeaders = curl_slist_append(reportHeaders, "Expect:");
  CURL* poll = curl_easy_init();
  CURL* report = curl_easy_init();
  for (CURL* website : {poll, report}) {
    curl_easy_setopt(website, CURLOPT_URL, pollURL.c_str());
    curl_easy_setopt(website, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(website, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(website, CURLOPT_NOSIGNAL, 1L);
  }
  curl_easy_setopt(poll, CURLOPT_HTTPHEADER, pollHeaders);
  curl_easy_setopt(poll, CURLOPT_WRITEFUNCTION, keepBody);
  curl_easy_setopt(poll, CURLOPT_WRITEDATA, static_cast<void*>(&answer));
  curl_easy_setopt(report, CURLOPT_HTTPHEADER, reportHeaders);
  curl_easy_setopt(report, CURLOPT_POSTFIELDS, reportBody.data());
  curl_easy_setopt(report, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(reportBody.size()));
  curl_easy_setopt(report, CURLOPT_WRITEFUNCTION, dropBody);
  std::vector<CURL*> printers;
  for (const std::string& url : printerURLs) {
    CURL* printer = curl_easy_init();
    curl_easy_setopt(printer, CURLOPT_URL, url.c_str());
    curl_easy_setopt(printer, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(printer, CURLOPT_WRITEFUNCTION, keepBody);
    curl_easy_setopt(printer, CURLOPT_WRITEDATA, static_cast<void*>(&answer));
    printers.push_back(printer);
  }

  bool ok = true;
  for (long cycle = 0; cycle < kMostCycles && ok; ++cycle) {
    answer.clear();
    ok = curl_easy_perform(poll) == CURLE_OK;
    for (int job = 0; job < kJobs && ok; ++job) {
      answer.clear();
      ok = curl_easy_perform(printers[static_cast<std::size_t>(job) % printers.size()]) == CURLE_OK;
      activityLine(logPath, "Bench " + std::to_string(job + 1) + ": printing");
      ok = ok && curl_easy_perform(report) == CURLE_OK;
    }
  }
  for (CURL* handle : printers) curl_easy_cleanup(handle);
  curl_easy_cleanup(poll);
  curl_easy_cleanup(report);
  curl_slist_free_all(pollHeaders);
  curl_slist_free_all(reportHeaders);
  return ok ? 0 : 1;
}
