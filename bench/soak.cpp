// Soak: the real `quorvel-bridge run`, paired with a fake website on loopback, makes 10,000
// polls of 10 Moonraker jobs each. Its resident memory is read from /proc after 100 polls and
// at the end, each time while it waits for the answer to its next poll, beside the do-nothing
// program linked with the same libraries, measured in the same run.
//   bench_soak [POLLS]   polls in all, more than 100 (default 10000)
#include <poll.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "bench_common.h"
#include "pairing/pairing_file.h"

namespace {

constexpr int kJobs = 10;
constexpr long kEarlyPolls = 100;
constexpr auto kPatience = std::chrono::minutes(20);

// What the fake website saw; its handlers run on server threads.
struct Soak {
  std::mutex Lock;
  std::condition_variable Finished;
  pid_t Bridge = -1;
  long Polls = 0;
  long Reports = 0;
  long LastPoll = 0;
  MemoryFigures Early{};
  MemoryFigures Late{};
  bool Done = false;
};

// The do-nothing program's memory while it waits on its input.
std::optional<MemoryFigures> idleMemory(std::vector<std::string> argv) {
  int input[2], output[2];
  if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t idle = spawnQuiet(argv, {}, input[0], output[1]);
  close(input[0]);
  close(output[1]);
  std::optional<MemoryFigures> figures;
  pollfd ready{output[0], POLLIN, 0};
  char said[8] = {};
  if (idle > 0 && poll(&ready, 1, 10000) == 1 && read(output[0], said, sizeof said) > 0) {
    figures = readMemory(idle);
  }
  close(input[1]);  // its input ends: it ends
  close(output[0]);
  if (idle > 0) waitForChild(idle);
  return figures;
}

void printRow(std::FILE* out, const char* what, const MemoryFigures& m) {
  std::fprintf(out, "  %-24s %8ld %8ld %8ld\n", what, m.VmRSS, m.RssAnon, m.VmHWM);
}

}  // namespace

int main(int argc, char** argv) {
  const long polls = argc > 1 ? std::atol(argv[1]) : 10000;
  if (polls <= kEarlyPolls) {
    std::fprintf(stderr, "usage: bench_soak [POLLS]   (more than %ld)\n", kEarlyPolls);
    return 2;
  }
  const std::optional<Captured> answer = loadCaptured("mr-query-printing.json");
  LoopbackServer printer;
  if (!answer || !serveMoonraker(printer, *answer)) {
    std::fprintf(stderr, "bench_soak: the fake printer did not start\n");
    return 1;
  }
  Soak soak;
  soak.LastPoll = polls;
  const std::string jobs = moonrakerJobs(kJobs, {printer.Port});
  LoopbackServer website;
  website.Http.Get("/api/printers/bridge", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> hold(soak.Lock);
    const long poll = ++soak.Polls;
    // The bridge now waits for this answer, so its memory holds still while it is read.
    if (poll == kEarlyPolls + 1) soak.Early = readMemory(soak.Bridge);
    if (poll == soak.LastPoll + 1) {
      soak.Late = readMemory(soak.Bridge);
      soak.Done = true;
      soak.Finished.notify_all();
    }
    res.set_content(jobs, "application/json");
  });
  website.Http.Post("/api/printers/bridge", [&](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> hold(soak.Lock);
      ++soak.Reports;
    }
    res.set_content("{}", "application/json");
  });
  if (!website.start()) {
    std::fprintf(stderr, "bench_soak: the fake website did not start\n");
    return 1;
  }

  const std::optional<MemoryFigures> idle = idleMemory({QUORVEL_IDLE_EXE});
  const std::optional<MemoryFigures> initialised = idleMemory({QUORVEL_IDLE_EXE, "--curl-init"});
  if (!idle || !initialised) {
    std::fprintf(stderr, "bench_soak: the do-nothing program did not start\n");
    return 1;
  }

  TempFolder folder;
  const std::string pairing = folder.Path + "/quorvel/bridge.json";
  if (MaybeError failed = saveConfigAt(
          pairing, config{website.baseURL(), "dev-soak", "soak-secret", "Soak Shop"},
          SaveFault::None)) {
    std::fprintf(stderr, "bench_soak: %s\n", errorText(*failed).c_str());
    return 1;
  }
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  const auto start = BenchClock::now();
  {
    // Under the lock: the first poll must not be answered before the process id is known.
    std::unique_lock<std::mutex> lock(soak.Lock);
    soak.Bridge = spawnQuiet({QUORVEL_BRIDGE_EXE, "run"},
                             {"XDG_CONFIG_HOME=" + folder.Path, "HOME=" + folder.Path}, null, null);
    if (soak.Bridge <= 0) {
      std::fprintf(stderr, "bench_soak: quorvel-bridge did not start\n");
      return 1;
    }
    const auto deadline = BenchClock::now() + kPatience;
    while (!soak.Done && BenchClock::now() < deadline) {
      soak.Finished.wait_for(lock, std::chrono::seconds(1));
      int status = 0;
      if (!soak.Done && waitpid(soak.Bridge, &status, WNOHANG) == soak.Bridge) break;
    }
  }
  const double seconds = millisecondsSince(start) / 1000;
  kill(soak.Bridge, SIGTERM);
  waitForChild(soak.Bridge);
  close(null);

  std::lock_guard<std::mutex> hold(soak.Lock);
  if (!soak.Done || soak.Reports < polls * kJobs) {
    std::printf("Soak: the bridge stopped after %ld polls and %ld reports\n", soak.Polls,
                soak.Reports);
    return 1;
  }
  std::printf("Soak: %ld polls of %d Moonraker jobs through quorvel-bridge run, %.1f s\n", polls,
              kJobs, seconds);
  std::printf("  resident memory, KiB          VmRSS  RssAnon    VmHWM\n");
  printRow(stdout, "bridge after 100 polls", soak.Early);
  const std::string late = "bridge after " + std::to_string(polls) + " polls";
  printRow(stdout, late.c_str(), soak.Late);
  printRow(stdout, "do-nothing program", *idle);
  printRow(stdout, "  same + curl_global_init", *initialised);
  std::printf("  bridge RssAnon             %8.2f MiB   (target at most 2 MiB)\n",
              static_cast<double>(soak.Late.RssAnon) / 1024);
  std::printf("  VmRSS bridge / do-nothing  %8.3f       (target at most 1.15)\n",
              static_cast<double>(soak.Late.VmRSS) / static_cast<double>(idle->VmRSS));
  // The same ratio against a do-nothing program that has initialised libcurl (and with it the
  // TLS library), which any program that makes a request has paid for.
  std::printf("  VmRSS bridge / same + init %8.3f\n",
              static_cast<double>(soak.Late.VmRSS) / static_cast<double>(initialised->VmRSS));
  std::printf("  growth RssAnon, VmRSS     %+5ld, %+ld KiB (target at most 64 KiB)\n",
              soak.Late.RssAnon - soak.Early.RssAnon, soak.Late.VmRSS - soak.Early.VmRSS);
  return 0;
}
