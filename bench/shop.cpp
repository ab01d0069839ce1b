// A large shop: the real `quorvel-bridge run` with many Moonraker printers, some of them
// switched off. The bridge probes one job after another, so every printer that does not answer
// holds up all the others for as long as its failure takes to show; this measures how often each
// live printer's status then reaches the website. The live printers are fakes on 127.0.0.1 that
// answer with the captured Moonraker answer, one server each; the switched-off ones are the
// addresses given with --off, which bench/shop makes inside a network namespace of its own.
//   bench_shop PRINTERS [--off LABEL=HOST:PORT]... [--hold-ms N] [--cycles N] [--bridge PATH]
//     PRINTERS in all, the --off ones among them, spread over the list; polls held N ms by the
//     website (default 2000); cycles measured (default 2) after the first poll
// Prints one block of figures, then lines for bench/shop to gather: "kind: LABEL COUNT MEDIAN
// MAX" (seconds a printer of that kind costs a cycle) and "summary: PRINTERS OFF LIVE
// REFRESH_MEDIAN REFRESH_MAX WORK_MEDIAN CPU_MS".
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "pairing/pairing_file.h"

namespace {

constexpr long kDefaultHoldMs = 2000;
constexpr int kDefaultCycles = 2;
// The most one job may take: the bridge gives a printer 6 s, a name lookup that is never
// answered included; far above that, so only a stuck bridge reaches it.
constexpr auto kPatiencePerJob = std::chrono::seconds(15);
constexpr auto kPatienceBase = std::chrono::seconds(30);

struct ShopJob {
  std::string Label{};  // "live", or the label of a switched-off printer
  std::string Host{};
  int Port = 0;
};

struct Report {
  BenchClock::time_point Time{};
  std::size_t Job = 0;
  std::string Error{};
};

// What the fake website saw; its handlers run on server threads.
struct Shop {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Stopping = false;
  std::vector<BenchClock::time_point> Polls{};    // when each poll arrived
  std::vector<BenchClock::time_point> Answers{};  // when each poll was answered
  std::vector<Report> Reports{};
  long Unknown = 0;  // reports that named no job of the list
};

void serveWebsite(LoopbackServer& website, Shop& shop, const std::string& poll,
                  std::chrono::milliseconds hold) {
  website.Http.Get("/api/printers/bridge",
                   [&shop, &poll, hold](const httplib::Request&, httplib::Response& res) {
                     std::unique_lock<std::mutex> lock(shop.Lock);
                     shop.Polls.push_back(BenchClock::now());
                     shop.Changed.notify_all();
                     if (shop.Changed.wait_for(lock, hold, [&] { return shop.Stopping; })) {
                       res.status = 503;
                       return;
                     }
                     shop.Answers.push_back(BenchClock::now());
                     res.set_content(poll, "application/json");
                   });
  website.Http.Post(
      "/api/printers/bridge", [&shop](const httplib::Request& req, httplib::Response& res) {
        const BenchClock::time_point now = BenchClock::now();
        std::string jobID;
        std::string error;
        const JsonField fields[] = {{"jobId", &jobID}, {"error", &error}};
        const bool read = !decodeJson(req.body, "report", fields).Error;
        const std::size_t dash = jobID.rfind('-');
        const long number = dash == std::string::npos ? 0 : std::atol(jobID.c_str() + dash + 1);
        std::lock_guard<std::mutex> hold(shop.Lock);
        if (!read || number < 1) {
          ++shop.Unknown;
        } else {
          shop.Reports.push_back({now, static_cast<std::size_t>(number - 1), error});
        }
        res.set_content("{}", "application/json");
      });
}

std::string pollAnswer(const std::vector<ShopJob>& jobs) {
  std::string body = "{\"jobs\":[";
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    if (i > 0) body += ",";
    body += "{\"id\":\"job-" + n + "\",\"printer\":{\"id\":\"printer-" + n + "\",\"name\":\"Shop " +
            n + "\",\"kind\":\"klipper\",\"host\":\"" + jobs[i].Host +
            "\",\"port\":" + std::to_string(jobs[i].Port) + ",\"apiKey\":\"\"}}";
  }
  return body + "]}";
}

double seconds(BenchClock::duration span) { return std::chrono::duration<double>(span).count(); }

// The bridge's threads, counted every 100 ms until told to stop: its own one, and one for each
// name lookup that a request's limit cut short and that the system's resolver has not ended yet.
struct ThreadWatch {
  std::atomic<bool> Stopping{false};
  long Most = 0;  // read after stop()
  std::thread Sampler;

  explicit ThreadWatch(pid_t pid)
      : Sampler([this, pid] {
          const std::string path = "/proc/" + std::to_string(pid) + "/status";
          while (!Stopping) {
            std::ifstream status(path);
            std::string line;
            while (std::getline(status, line)) {
              if (line.rfind("Threads:", 0) == 0) {
                Most = std::max(Most, std::strtol(line.c_str() + 8, nullptr, 10));
              }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {}
  ThreadWatch(const ThreadWatch&) = delete;
  ThreadWatch& operator=(const ThreadWatch&) = delete;
  ~ThreadWatch() { stop(); }
  void stop() {
    Stopping = true;
    if (Sampler.joinable()) Sampler.join();
  }
};

int usage() {
  std::fprintf(stderr,
               "usage: bench_shop PRINTERS [--off LABEL=HOST:PORT]... [--hold-ms N] [--cycles N] "
               "[--bridge PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const int printers = std::atoi(argv[1]);
  long holdMs = kDefaultHoldMs;
  int cycles = kDefaultCycles;
  std::string bridgeExe = QUORVEL_BRIDGE_EXE;
  std::vector<ShopJob> off;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--hold-ms") {
      holdMs = std::atol(value.c_str());
    } else if (arg == "--cycles") {
      cycles = std::atoi(value.c_str());
    } else if (arg == "--bridge") {
      bridgeExe = value;
    } else if (arg == "--off") {
      const std::size_t equals = value.find('=');
      const std::size_t colon = value.rfind(':');
      if (equals == std::string::npos || colon == std::string::npos || colon < equals) {
        return usage();
      }
      off.push_back({value.substr(0, equals), value.substr(equals + 1, colon - equals - 1),
                     std::atoi(value.c_str() + colon + 1)});
    } else {
      return usage();
    }
  }
  if (printers < 1 || static_cast<std::size_t>(printers) <= off.size() || holdMs < 0 ||
      cycles < 1) {
    return usage();
  }
  const std::optional<Captured> answer = loadCaptured("mr-query-printing.json");
  if (!answer) {
    std::fprintf(stderr, "bench_shop: cannot read the captured Moonraker answer\n");
    return 1;
  }

  // The switched-off printers are spread evenly over the list, as they would be in a shop.
  const std::size_t total = static_cast<std::size_t>(printers);
  std::vector<ShopJob> jobs(total, ShopJob{"live", "", 0});
  for (std::size_t i = 0; i < off.size(); ++i) {
    jobs[(2 * i + 1) * total / (2 * off.size())] = off[i];
  }
  std::vector<std::unique_ptr<LoopbackServer>> live;
  for (ShopJob& job : jobs) {
    if (job.Label != "live") continue;
    live.push_back(std::make_unique<LoopbackServer>());
    // A printer serves one bridge: two threads are plenty, and 200 fakes stay light.
    live.back()->Http.new_task_queue = [] { return new httplib::ThreadPool(2); };
    if (!serveMoonraker(*live.back(), *answer)) {
      std::fprintf(stderr, "bench_shop: a fake printer did not start\n");
      return 1;
    }
    job.Host = "127.0.0.1";
    job.Port = live.back()->Port;
  }

  const std::string poll = pollAnswer(jobs);
  Shop shop;
  LoopbackServer website;
  serveWebsite(website, shop, poll, std::chrono::milliseconds(holdMs));
  if (!website.start()) {
    std::fprintf(stderr, "bench_shop: the fake website did not start\n");
    return 1;
  }
  TempFolder folder;
  if (MaybeError failed = saveConfigAt(
          folder.Path + "/quorvel/bridge.json",
          config{website.baseURL(), "dev-shop", "shop-secret", "Bench Shop"}, SaveFault::None)) {
    std::fprintf(stderr, "bench_shop: %s\n", errorText(*failed).c_str());
    return 1;
  }
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t bridge = spawnQuiet(
      {bridgeExe, "run"}, {"XDG_CONFIG_HOME=" + folder.Path, "HOME=" + folder.Path}, null, null);
  if (bridge <= 0) {
    std::fprintf(stderr, "bench_shop: quorvel-bridge did not start\n");
    close(null);
    return 1;
  }

  const auto patience = std::chrono::milliseconds(holdMs) + kPatienceBase +
                        kPatiencePerJob * static_cast<long>(off.size()) +
                        std::chrono::seconds(1) * static_cast<long>(live.size());
  // The process clock counts every thread's time, the resolver's too, to the nanosecond.
  clockid_t bridgeClock{};
  const bool hasClock = clock_getcpuclockid(bridge, &bridgeClock) == 0;
  double cpuStart = 0, cpuEnd = 0;
  bool ok = true;
  ThreadWatch threads(bridge);
  {
    std::unique_lock<std::mutex> lock(shop.Lock);
    for (std::size_t polls = 1; polls <= static_cast<std::size_t>(cycles) + 1 && ok; ++polls) {
      ok = shop.Changed.wait_for(lock, patience, [&] { return shop.Polls.size() >= polls; });
      // The bridge waits for the poll's answer now: its CPU clock holds still.
      if (!ok) break;
      if (polls == 1) cpuStart = clockMilliseconds(bridgeClock);
      if (polls == static_cast<std::size_t>(cycles) + 1) cpuEnd = clockMilliseconds(bridgeClock);
    }
    shop.Stopping = true;
  }
  shop.Changed.notify_all();
  threads.stop();
  kill(bridge, SIGTERM);
  waitForChild(bridge);
  close(null);
  if (!ok) {
    std::printf("Large shop: the bridge did not poll again within %.0f s\n", seconds(patience));
    return 1;
  }

  std::lock_guard<std::mutex> hold(shop.Lock);
  // Cycle c runs from poll c to poll c + 1; its probes from the answer to poll c on.
  std::map<std::string, std::vector<double>> costs;
  std::map<std::string, std::string> errors;
  std::vector<std::vector<double>> reportTimes(total);
  std::vector<double> walls, works;
  bool complete = shop.Unknown == 0;
  for (int c = 0; c < cycles; ++c) {
    const BenchClock::time_point from = shop.Answers[c], to = shop.Polls[c + 1];
    walls.push_back(seconds(to - shop.Polls[c]));
    works.push_back(seconds(to - from));
    BenchClock::time_point previous = from;
    std::size_t seen = 0;
    for (const Report& report : shop.Reports) {
      if (report.Time < from || report.Time > to || report.Job >= total) continue;
      ++seen;
      const ShopJob& job = jobs[report.Job];
      costs[job.Label].push_back(seconds(report.Time - previous));
      previous = report.Time;
      if (job.Label == "live") {
        complete = complete && report.Error.empty();
        reportTimes[report.Job].push_back(seconds(report.Time - shop.Polls[0]));
      } else {
        complete = complete && !report.Error.empty();
        if (errors[job.Label].empty()) errors[job.Label] = report.Error;
      }
    }
    complete = complete && seen == total;
  }
  if (!complete) {
    std::printf(
        "Large shop: the reports were not one per printer and cycle, live ones as "
        "statuses and the others as errors\n");
    return 1;
  }
  std::vector<double> refresh;
  for (const std::vector<double>& times : reportTimes) {
    for (std::size_t i = 1; i < times.size(); ++i) refresh.push_back(times[i] - times[i - 1]);
  }
  const double cpuMs = hasClock ? (cpuEnd - cpuStart) / cycles : -1;

  std::printf(
      "Large shop: %d printers, %zu live and %zu switched off, polls held %ld ms, %d "
      "cycles\n",
      printers, live.size(), off.size(), holdMs, cycles);
  std::printf("  printer kind        count   s per printer and cycle (median, max)\n");
  for (const auto& [label, values] : costs) {
    std::printf("  %-18s %6zu   %8.3f %8.3f\n", label.c_str(), values.size() / cycles,
                median(values), percentile(values, 1.0));
  }
  for (const auto& [label, error] : errors) {
    std::printf("  %s: the bridge reported \"%s\"\n", label.c_str(), error.c_str());
  }
  std::printf("  cycle, poll to poll            %8.2f s (median)\n", median(walls));
  std::printf("  of it the bridge's probes      %8.2f s (median)\n", median(works));
  std::printf("  a live printer's report to its next: median %.2f s, longest %.2f s\n",
              median(refresh), percentile(refresh, 1.0));
  std::printf("  bridge CPU per cycle           %8.2f ms\n", cpuMs);
  std::printf("  bridge threads, at most        %5ld (lookups cut short that had not ended yet)\n",
              threads.Most);
  for (const auto& [label, values] : costs) {
    std::printf("kind: %s %zu %.3f %.3f\n", label.c_str(), values.size() / cycles, median(values),
                percentile(values, 1.0));
  }
  std::printf("summary: %d %zu %zu %.2f %.2f %.2f %.2f\n", printers, off.size(), live.size(),
              median(refresh), percentile(refresh, 1.0), median(works), cpuMs);
  return 0;
}
