// Start-up: `quorvel-bridge run` on a computer that is not paired (an empty configuration
// folder: it prints the two not-paired lines and exits 1), timed as a whole process from spawn
// to exit, beside the do-nothing program linked with the same libraries. The two take turns.
//   bench_startup [RUNS]   runs of each (default 200)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_common.h"

namespace {

constexpr int kWarmUpRuns = 10;

// Milliseconds from spawn to exit, or a negative value when it did not end with `status`.
double timeRun(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               int null, int status) {
  const auto start = BenchClock::now();
  const pid_t pid = spawnQuiet(argv, env, null, null);
  if (pid <= 0 || waitForChild(pid) != status) return -1;
  return millisecondsSince(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  if (runs < 1) {
    std::fprintf(stderr, "usage: bench_startup [RUNS]\n");
    return 2;
  }
  TempFolder folder;  // stays empty: the bridge only reads there
  const std::vector<std::string> env = {"XDG_CONFIG_HOME=" + folder.Path, "HOME=" + folder.Path};
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  const std::vector<std::string> bridgeRun = {QUORVEL_BRIDGE_EXE, "run"};
  const std::vector<std::string> idle = {QUORVEL_IDLE_EXE};

  std::vector<double> bridgeTimes, idleTimes;
  bool ok = true;
  for (int i = 0; i < kWarmUpRuns + runs; ++i) {
    // Turns alternate, so that neither always runs on the other's leftovers.
    for (int turn = 0; turn < 2; ++turn) {
      const bool bridge = (i + turn) % 2 == 0;
      const double took = bridge ? timeRun(bridgeRun, env, null, 1) : timeRun(idle, env, null, 0);
      ok = ok && took >= 0;
      if (i >= kWarmUpRuns) (bridge ? bridgeTimes : idleTimes).push_back(took);
    }
  }
  close(null);
  if (!ok) {
    std::printf("Start-up: a run did not end as expected (bridge status 1, do-nothing 0)\n");
    return 1;
  }
  const double bridge = median(bridgeTimes);
  const double nothing = median(idleTimes);
  std::printf("Start-up: whole process, spawn to exit, %d runs each, medians\n", runs);
  std::printf("  quorvel-bridge run, unpaired  %7.3f ms\n", bridge);
  std::printf("  do-nothing program            %7.3f ms\n", nothing);
  std::printf("  ratio bridge / do-nothing     %7.3f    (target at most 1.1)\n", bridge / nothing);
  return 0;
}
