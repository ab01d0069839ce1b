// Poll cycle: the real `quorvel-bridge run` with 100 Moonraker jobs over 10 printer ports, beside
// its floor, bench_floor: a plain libcurl loop that makes the same exchanges and writes the
// same activity line per job. Website and printers are faked on loopback in this process; the
// bridge and the floor are processes of their own, so that each one's CPU time (user + system,
// from its process clock) is its own. Each fake website holds every poll until this program
// lets it through, so one cycle runs at a time: the two take turns, cycle by cycle.
//   bench_poll_cycle [CYCLES] [--cpu N] [--bridge PATH] [--floor PATH]
//     cycles of each (default 200); --cpu N runs everything, fakes included, on CPU N only;
//     --bridge PATH measures another build of quorvel-bridge, --floor PATH another floor (a
//     wrapper that runs either under a profiler, say)
#include <sched.h>
#include <time.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bench_common.h"
#include "pairing/pairing_file.h"

namespace {

constexpr int kJobs = 100;
constexpr int kPrinters = 10;
constexpr int kWarmUpCycles = 5;
constexpr auto kPatience = std::chrono::seconds(60);  // for one cycle

// One client's polls as its fake website sees them. Handlers run on server threads.
struct Gate {
  std::mutex Lock;
  std::condition_variable Changed;
  clockid_t ClientClock{};
  bool HasClock = false;
  long Arrived = 0;         // polls that reached the website
  long Released = 0;        // polls that may be answered
  double CPUAtArrival = 0;  // the client's CPU time when its latest poll arrived, ms
  BenchClock::time_point WallAtArrival{};
  long Reports = 0;
  std::string LastReport{};
};

void serveWebsite(LoopbackServer& website, Gate& gate, const std::string& poll) {
  website.Http.Get(
      "/api/printers/bridge", [&gate, &poll](const httplib::Request&, httplib::Response& res) {
        std::unique_lock<std::mutex> lock(gate.Lock);
        const long mine = ++gate.Arrived;
        // The client waits for this answer now: its CPU clock holds still while it is read.
        gate.CPUAtArrival = gate.HasClock ? clockMilliseconds(gate.ClientClock) : 0;
        gate.WallAtArrival = BenchClock::now();
        gate.Changed.notify_all();
        if (!gate.Changed.wait_for(lock, kPatience, [&] { return gate.Released >= mine; })) {
          res.status = 503;
          return;
        }
        res.set_content(poll, "application/json");
      });
  website.Http.Post("/api/printers/bridge",
                    [&gate](const httplib::Request& req, httplib::Response& res) {
                      {
                        std::lock_guard<std::mutex> hold(gate.Lock);
                        ++gate.Reports;
                        gate.LastReport = req.body;
                      }
                      res.set_content("{}", "application/json");
                    });
}

struct Sample {
  double WallMs = 0;
  double CPUMs = 0;
};

// Lets the client's waiting poll through and measures until its next poll arrives; nothing
// when the client did not come back in time.
std::optional<Sample> runCycle(Gate& gate) {
  std::unique_lock<std::mutex> lock(gate.Lock);
  if (!gate.Changed.wait_for(lock, kPatience, [&] { return gate.Arrived == gate.Released + 1; })) {
    return std::nullopt;
  }
  const double cpuBefore = gate.CPUAtArrival;
  const auto start = BenchClock::now();
  ++gate.Released;
  gate.Changed.notify_all();
  if (!gate.Changed.wait_for(lock, kPatience, [&] { return gate.Arrived == gate.Released + 1; })) {
    return std::nullopt;
  }
  const double wall = std::chrono::duration<double, std::milli>(gate.WallAtArrival - start).count();
  return Sample{wall, gate.CPUAtArrival - cpuBefore};
}

void setClock(Gate& gate, pid_t pid) {
  std::lock_guard<std::mutex> hold(gate.Lock);
  gate.HasClock = clock_getcpuclockid(pid, &gate.ClientClock) == 0;
}

// User and system time of a process so far, in ms, from /proc/PID/stat.
std::pair<double, double> userAndSystem(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text{std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>()};
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return {0, 0};
  std::vector<std::string> fields;
  std::size_t at = close + 2;
  while (at < text.size() && fields.size() < 13) {
    const std::size_t space = text.find(' ', at);
    fields.push_back(text.substr(at, space - at));
    at = space == std::string::npos ? text.size() : space + 1;
  }
  if (fields.size() < 13) return {0, 0};
  const double tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  return {std::atof(fields[11].c_str()) * tick, std::atof(fields[12].c_str()) * tick};
}

}  // namespace

int main(int argc, char** argv) {
  int cycles = 200;
  int cpu = -1;
  std::string bridgeExe = QUORVEL_BRIDGE_EXE;
  std::string floorExe = QUORVEL_FLOOR_EXE;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--cpu" && i + 1 < argc) {
      cpu = std::atoi(argv[++i]);
    } else if (arg == "--bridge" && i + 1 < argc) {
      bridgeExe = argv[++i];
    } else if (arg == "--floor" && i + 1 < argc) {
      floorExe = argv[++i];
    } else {
      cycles = std::atoi(argv[i]);
    }
  }
  if (cycles < 1) {
    std::fprintf(stderr,
                 "usage: bench_poll_cycle [CYCLES] [--cpu N] [--bridge PATH] [--floor PATH]\n");
    return 2;
  }
  if (cpu >= 0) {
    // Before any thread or child exists: all of them inherit it.
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
      std::fprintf(stderr, "bench_poll_cycle: cannot run on CPU %d: %s\n", cpu,
                   std::strerror(errno));
      return 1;
    }
  }
  const std::optional<Captured> answer = loadCaptured("mr-query-printing.json");
  if (!answer) {
    std::fprintf(stderr, "bench_poll_cycle: cannot read the captured Moonraker answer\n");
    return 1;
  }
  std::vector<std::unique_ptr<LoopbackServer>> printers;
  std::vector<int> ports;
  std::vector<std::string> printerURLs;
  for (int i = 0; i < kPrinters; ++i) {
    printers.push_back(std::make_unique<LoopbackServer>());
    if (!serveMoonraker(*printers.back(), *answer)) {
      std::fprintf(stderr, "bench_poll_cycle: a fake printer did not start\n");
      return 1;
    }
    ports.push_back(printers.back()->Port);
    printerURLs.push_back(printers.back()->baseURL() + kMoonrakerQuery);
  }
  const std::string poll = moonrakerJobs(kJobs, ports);
  Gate bridgeGate, floorGate;
  LoopbackServer bridgeSite, floorSite;
  serveWebsite(bridgeSite, bridgeGate, poll);
  serveWebsite(floorSite, floorGate, poll);
  if (!bridgeSite.start() || !floorSite.start()) {
    std::fprintf(stderr, "bench_poll_cycle: a fake website did not start\n");
    return 1;
  }

  TempFolder folder;
  if (MaybeError failed =
          saveConfigAt(folder.Path + "/quorvel/bridge.json",
                       config{bridgeSite.baseURL(), "dev-bench", "bench-secret", "Bench Shop"},
                       SaveFault::None)) {
    std::fprintf(stderr, "bench_poll_cycle: %s\n", errorText(*failed).c_str());
    return 1;
  }
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t bridge = spawnQuiet(
      {bridgeExe, "run"}, {"XDG_CONFIG_HOME=" + folder.Path, "HOME=" + folder.Path}, null, null);
  pid_t floor = -1;
  const auto stop = [&] {
    for (const pid_t child : {bridge, floor}) {
      if (child > 0) {
        kill(child, SIGTERM);
        waitForChild(child);
      }
    }
    close(null);
    // The poll each client sent last still waits at its gate: let it go, or the fake websites
    // would wait out their patience before they can stop.
    for (Gate* gate : {&bridgeGate, &floorGate}) {
      std::lock_guard<std::mutex> hold(gate->Lock);
      gate->Released = gate->Arrived;
      gate->Changed.notify_all();
    }
  };
  if (bridge <= 0) {
    std::fprintf(stderr, "bench_poll_cycle: quorvel-bridge did not start\n");
    return 1;
  }
  setClock(bridgeGate, bridge);
  bool ok = true;
  for (int i = 0; i < kWarmUpCycles && ok; ++i) ok = runCycle(bridgeGate).has_value();
  std::string reportBody;
  {
    std::lock_guard<std::mutex> hold(bridgeGate.Lock);
    reportBody = bridgeGate.LastReport;  // the floor sends what the bridge sent
  }
  if (ok) {
    std::vector<std::string> floorArgs = {floorExe, floorSite.baseURL(),
                                          "Bearer dev-bench.bench-secret",
                                          folder.Path + "/floor.log", reportBody};
    floorArgs.insert(floorArgs.end(), printerURLs.begin(), printerURLs.end());
    floor = spawnQuiet(floorArgs, {}, null, null);
    ok = floor > 0;
  }
  if (ok) setClock(floorGate, floor);
  for (int i = 0; i < kWarmUpCycles && ok; ++i) ok = runCycle(floorGate).has_value();

  std::vector<Sample> bridgeSamples, floorSamples;
  const auto bridgeStart = userAndSystem(bridge);
  const auto floorStart = userAndSystem(floor);
  for (int i = 0; i < cycles && ok; ++i) {
    // Turns alternate, so that neither always runs on the other's leftovers.
    for (int turn = 0; turn < 2 && ok; ++turn) {
      const bool bridgeTurn = (i + turn) % 2 == 0;
      const std::optional<Sample> sample = runCycle(bridgeTurn ? bridgeGate : floorGate);
      ok = sample.has_value();
      if (ok) (bridgeTurn ? bridgeSamples : floorSamples).push_back(*sample);
    }
  }
  const auto bridgeEnd = userAndSystem(bridge);
  const auto floorEnd = userAndSystem(floor);
  stop();

  const long expected = static_cast<long>(cycles + kWarmUpCycles) * kJobs;
  if (!ok || bridgeGate.Reports < expected || floorGate.Reports < expected) {
    std::printf("Poll cycle: a client did not come back (bridge %ld, floor %ld of %ld reports)\n",
                bridgeGate.Reports, floorGate.Reports, expected);
    return 1;
  }
  const auto column = [](const std::vector<Sample>& samples, double Sample::*field) {
    std::vector<double> values;
    for (const Sample& sample : samples) values.push_back(sample.*field);
    return values;
  };
  const double bridgeWall = median(column(bridgeSamples, &Sample::WallMs));
  const double floorWall = median(column(floorSamples, &Sample::WallMs));
  const double bridgeCPU = median(column(bridgeSamples, &Sample::CPUMs));
  const double floorCPU = median(column(floorSamples, &Sample::CPUMs));
  std::vector<double> rounds;
  for (int i = 0; i < cycles; ++i) rounds.push_back(bridgeSamples[i].CPUMs / floorSamples[i].CPUMs);
  const double n = cycles;

  std::printf(
      "Poll cycle: %d Moonraker jobs over %d printer ports on loopback, %d cycles each, "
      "medians%s\n",
      kJobs, kPrinters, cycles, cpu >= 0 ? (", all on CPU " + std::to_string(cpu)).c_str() : "");
  std::printf("  per cycle, ms                       wall      CPU   (user + system)\n");
  std::printf("  bridge, quorvel-bridge run      %8.2f %8.2f   (%.2f + %.2f)\n", bridgeWall,
              bridgeCPU, (bridgeEnd.first - bridgeStart.first) / n,
              (bridgeEnd.second - bridgeStart.second) / n);
  std::printf("  floor, libcurl loop + log line  %8.2f %8.2f   (%.2f + %.2f)\n", floorWall,
              floorCPU, (floorEnd.first - floorStart.first) / n,
              (floorEnd.second - floorStart.second) / n);
  std::printf("  ratio bridge / floor            %8.3f %8.3f   (CPU target at most 1.10)\n",
              bridgeWall / floorWall, bridgeCPU / floorCPU);
  // How much the machine moved the figure: the CPU ratio of the two cycles of each round.
  std::printf("  per-round CPU ratios            %8.3f to %.3f (10th to 90th percentile)\n",
              percentile(rounds, 0.1), percentile(rounds, 0.9));
  return 0;
}
