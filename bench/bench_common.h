// What the benchmark programs share: loopback fakes of the website and of Moonraker, a
// throw-away configuration folder, quiet child processes, medians, CPU clocks and /proc memory
// figures.
// Benchmarks print figures; none of them judges a time by its exit status.
#pragma once

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/json_read.h"

extern char** environ;

using BenchClock = std::chrono::steady_clock;

inline double millisecondsSince(BenchClock::time_point start) {
  return std::chrono::duration<double, std::milli>(BenchClock::now() - start).count();
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The value at `share` (0 to 1) of the sorted values, nearest rank below; 0 for none.
inline double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

// A CPU-time clock (clock_getcpuclockid) in ms, or -1 when it cannot be read.
inline double clockMilliseconds(clockid_t clock) {
  timespec now{};
  if (clock_gettime(clock, &now) != 0) return -1;
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// An HTTP server on 127.0.0.1 on a thread of its own: add routes to Http, then start().
struct LoopbackServer {
  httplib::Server Http;
  std::thread Listener;
  int Port = -1;

  bool start() {
    // Real printer servers keep a connection open for as long as the client likes; the
    // library's default closes it after five requests.
    Http.set_keep_alive_max_count(1000000);
    // Headers and body leave in separate writes: with Nagle's algorithm the body would wait for
    // the client's delayed acknowledgement, some 40 ms per answer.
    Http.set_tcp_nodelay(true);
    Port = Http.bind_to_any_port("127.0.0.1");
    if (Port <= 0) return false;
    Listener = std::thread([this] { Http.listen_after_bind(); });
    // A stop() before the listener runs is lost and join() would hang: wait, bounded.
    for (int i = 0; i < 5000 && !Http.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Http.is_running();
  }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(Port); }
  ~LoopbackServer() {
    Http.stop();
    if (Listener.joinable()) Listener.join();
  }
};

inline constexpr const char* kMoonrakerQuery =
    "/printer/objects/query?webhooks&print_stats&virtual_sdcard&extruder&heater_bed&"
    "display_status";

// The body and content type of a captured printer answer (tests/fixtures/printer-answers).
struct Captured {
  std::string Body{};
  std::string ContentType{};
};

inline std::optional<Captured> loadCaptured(const std::string& name) {
  std::ifstream file(std::string(QUORVEL_FIXTURES_DIR) + "/printer-answers/" + name,
                     std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  Captured captured;
  const JsonField headers[] = {{"Content-Type", &captured.ContentType}};
  const JsonField fields[] = {{"body", &captured.Body}, {"headers", JsonObject{headers}}};
  if (decodeJson(text, "capture", fields).Error || captured.Body.empty()) return std::nullopt;
  return captured;
}

// A fake Moonraker that answers every object query with the captured answer of a printer in
// the middle of a print. Its content type is the real server's, so the answer is never
// compressed.
inline bool serveMoonraker(LoopbackServer& printer, const Captured& answer) {
  printer.Http.Get("/printer/objects/query",
                   [answer](const httplib::Request&, httplib::Response& res) {
                     res.set_content(answer.Body, answer.ContentType.c_str());
                   });
  return printer.start();
}

// A poll answer with `count` jobs, each naming a Klipper printer at 127.0.0.1, on the ports in
// turn.
inline std::string moonrakerJobs(int count, const std::vector<int>& ports) {
  std::string body = "{\"jobs\":[";
  for (int i = 1; i <= count; ++i) {
    const std::string n = std::to_string(i);
    const int port = ports[static_cast<std::size_t>(i - 1) % ports.size()];
    if (i > 1) body += ",";
    body += "{\"id\":\"job-" + n + "\",\"printer\":{\"id\":\"printer-" + n +
            "\",\"name\":\"Bench " + n + "\",\"kind\":\"klipper\",\"host\":\"127.0.0.1\"," +
            "\"port\":" + std::to_string(port) + ",\"apiKey\":\"\"}}";
  }
  return body + "]}";
}

// A fresh folder under $TMPDIR or /tmp, removed with its content at the end.
struct TempFolder {
  std::string Path;
  TempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quorvel-bench-XXXXXX";
    Path = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ignored;
    if (!Path.empty()) std::filesystem::remove_all(Path, ignored);
  }
};

// Starts `argv` with this environment plus `extraEnv` ("NAME=value" entries that replace any
// of the same name), standard input from `inFd` and both output streams to `outFd`. Returns the
// process id, or -1.
inline pid_t spawnQuiet(const std::vector<std::string>& argv,
                        const std::vector<std::string>& extraEnv, int inFd, int outFd) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::string name = text.substr(0, text.find('=') + 1);
    const bool replaced = std::any_of(extraEnv.begin(), extraEnv.end(),
                                      [&](const auto& extra) { return extra.rfind(name, 0) == 0; });
    if (!replaced) env.push_back(text);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  const auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
  };
  std::vector<std::string> args = argv;
  std::vector<char*> argp = pointers(args);
  std::vector<char*> envp = pointers(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inFd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outFd, STDERR_FILENO);
  pid_t pid = -1;
  const int failed =
      posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

// The exit status of a child that ends by itself, or -1 when it ended by a signal.
inline int waitForChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Resident memory of a process from /proc/PID/status, in KiB.
struct MemoryFigures {
  long VmRSS = -1;
  long RssAnon = -1;
  long VmHWM = -1;
};

inline MemoryFigures readMemory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  MemoryFigures figures;
  std::string line;
  while (std::getline(status, line)) {
    long* into = line.rfind("VmRSS:", 0) == 0     ? &figures.VmRSS
                 : line.rfind("RssAnon:", 0) == 0 ? &figures.RssAnon
                 : line.rfind("VmHWM:", 0) == 0   ? &figures.VmHWM
                                                  : nullptr;
    if (into != nullptr) *into = std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
  }
  return figures;
}
