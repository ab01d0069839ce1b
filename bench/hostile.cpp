// Hostile answers: the real `quorvel-bridge run`, a fresh process per case, paired with a fake
// website that lists one Moonraker printer, both on loopback. After 20 ordinary polls, the
// printer or the website answers within its cap with text that nests deeply or holds many tiny
// elements, for a few polls; then everything is ordinary again for 200 polls. Memory is read
// from /proc while the bridge waits for a poll: before the hostile answers, and at the end, for
// the peak (VmHWM) and for what the bridge kept (RssAnon).
//   bench_hostile [--bridge PATH]   --bridge PATH measures another build of quorvel-bridge
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "bench_common.h"
#include "pairing/pairing_file.h"

namespace {

constexpr long kOrdinaryBefore = 20;
constexpr long kOrdinaryAfter = 200;
constexpr std::size_t kPollAnswerCap = 2 * 1024 * 1024;
constexpr std::size_t kPrinterAnswerCap = 1024 * 1024;
constexpr auto kPatience = std::chrono::minutes(10);

struct HostileCase {
  const char* Name;
  std::size_t Cap;   // of the answer that turns hostile
  bool FromPrinter;  // else from the website's poll answer
  std::string Body;  // within the cap
  long Polls;        // hostile polls in a row
};

// What the fakes saw; their handlers run on server threads.
struct Run {
  std::mutex Lock;
  std::condition_variable Finished;
  pid_t Bridge = -1;
  long Polls = 0;
  long HostileFrom = 0, HostileTo = 0;  // polls [from, to) answer with hostile text
  long LastPoll = 0;
  MemoryFigures Before{}, After{};
  bool Done = false;
  bool hostile() const { return Polls >= HostileFrom && Polls < HostileTo; }
};

double mebibytes(long kib) { return static_cast<double>(kib) / 1024; }

std::string nullJobs(std::size_t size) {
  std::string body = "{\"jobs\":[null";
  const std::string tail = "]}";
  while (body.size() + 5 + tail.size() <= size) body += ",null";
  return body + tail;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string bridgeExe =
      argc > 2 && std::string_view(argv[1]) == "--bridge" ? argv[2] : QUORVEL_BRIDGE_EXE;
  const std::optional<Captured> answer = loadCaptured("mr-query-printing.json");
  if (!answer) {
    std::fprintf(stderr, "bench_hostile: cannot read the captured Moonraker answer\n");
    return 1;
  }
  const HostileCase cases[] = {
      {"printer answers 1 MiB of \"[\"", kPrinterAnswerCap, true,
       std::string(kPrinterAnswerCap, '['), 5},
      {"poll answer of 2 MiB of \"[\"", kPollAnswerCap, false, std::string(kPollAnswerCap, '['), 5},
      {"poll answer of 2 MiB of null jobs", kPollAnswerCap, false, nullJobs(kPollAnswerCap), 1},
  };
  std::printf(
      "Hostile answers: quorvel-bridge run, a fresh process per case, %ld ordinary polls "
      "before and %ld after; MiB\n",
      kOrdinaryBefore, kOrdinaryAfter);
  std::printf("  %-36s %8s %8s %10s %8s %8s\n", "case", "VmRSS", "RssAnon", "peak VmHWM", "/ cap",
              "RssAnon");
  std::printf("  %-36s %8s %8s %10s %8s %8s\n", "", "before", "before", "(growth)", "", "after");
  for (const HostileCase& c : cases) {
    Run run;
    run.HostileFrom = kOrdinaryBefore + 1;
    run.HostileTo = run.HostileFrom + c.Polls;
    run.LastPoll = run.HostileTo + kOrdinaryAfter;
    LoopbackServer printer;
    printer.Http.Get(
        "/printer/objects/query", [&](const httplib::Request&, httplib::Response& res) {
          std::lock_guard<std::mutex> hold(run.Lock);
          const bool hostile = c.FromPrinter && run.hostile();
          res.set_content(hostile ? c.Body : answer->Body, answer->ContentType.c_str());
        });
    if (!printer.start()) {
      std::fprintf(stderr, "bench_hostile: the fake printer did not start\n");
      return 1;
    }
    const std::string ordinary = moonrakerJobs(1, {printer.Port});
    LoopbackServer website;
    website.Http.Get("/api/printers/bridge", [&](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> hold(run.Lock);
      const long poll = ++run.Polls;
      // The bridge waits for this answer now, so its memory holds still while it is read.
      if (poll == run.HostileFrom) run.Before = readMemory(run.Bridge);
      if (poll == run.LastPoll) {
        run.After = readMemory(run.Bridge);
        run.Done = true;
        run.Finished.notify_all();
      }
      res.set_content(!c.FromPrinter && run.hostile() ? c.Body : ordinary, "application/json");
    });
    website.Http.Post("/api/printers/bridge", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    if (!website.start()) {
      std::fprintf(stderr, "bench_hostile: the fake website did not start\n");
      return 1;
    }
    TempFolder folder;
    if (MaybeError failed =
            saveConfigAt(folder.Path + "/quorvel/bridge.json",
                         config{website.baseURL(), "dev-hostile", "hostile-secret", "Hostile Shop"},
                         SaveFault::None)) {
      std::fprintf(stderr, "bench_hostile: %s\n", errorText(*failed).c_str());
      return 1;
    }
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    {
      // Under the lock: the first poll must not be answered before the process id is known.
      std::unique_lock<std::mutex> lock(run.Lock);
      run.Bridge =
          spawnQuiet({bridgeExe, "run"}, {"XDG_CONFIG_HOME=" + folder.Path, "HOME=" + folder.Path},
                     null, null);
      if (run.Bridge <= 0) {
        std::fprintf(stderr, "bench_hostile: quorvel-bridge did not start\n");
        return 1;
      }
      const auto deadline = BenchClock::now() + kPatience;
      while (!run.Done && BenchClock::now() < deadline) {
        run.Finished.wait_for(lock, std::chrono::seconds(1));
        int status = 0;
        if (!run.Done && waitpid(run.Bridge, &status, WNOHANG) == run.Bridge) break;
      }
    }
    kill(run.Bridge, SIGTERM);
    waitForChild(run.Bridge);
    close(null);
    std::lock_guard<std::mutex> hold(run.Lock);
    if (!run.Done) {
      std::printf("  %-36s the bridge stopped after %ld polls\n", c.Name, run.Polls);
      return 1;
    }
    const long growth = run.After.VmHWM - run.Before.VmRSS;
    std::printf("  %-36s %8.2f %8.2f %5.2f (%+.2f) %8.2f %8.2f\n", c.Name,
                mebibytes(run.Before.VmRSS), mebibytes(run.Before.RssAnon),
                mebibytes(run.After.VmHWM), mebibytes(growth),
                static_cast<double>(growth) * 1024 / static_cast<double>(c.Cap),
                mebibytes(run.After.RssAnon));
    std::fflush(stdout);
  }
  std::printf("  growth: peak VmHWM less VmRSS before; / cap: that growth over the answer's cap\n");
  return 0;
}
