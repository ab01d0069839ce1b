#include "setup/setup_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "assistant/command_line.h"
#include "assistant/find.h"
#include "common/console_input.h"
#include "common/host_name.h"
#include "common/options.h"
#include "common/text.h"
#include "log.h"
#include "pairing/claim.h"
#include "service/service_manager.h"
#include "service/service_status.h"
#include "setup/service_account.h"

namespace {

constexpr OptionSpec kSetupOptions[] = {{.Name = "code"}, {.Name = "name"}, {.Name = "url"}};

struct ProgramRun {
  int ExitStatus = -1;  // -1: it could not be run, or was killed
  std::string Output{};  // standard output and error, as they came
};

// Runs a program by its path with the given arguments, no shell and no input, and collects
// what it prints.
ProgramRun runProgram(const std::vector<std::string>& argv) {
  ProgramRun run;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return run;
  std::vector<char*> pointers;
  // The pointers borrow argv's strings and are built before the fork, so the child only has to
  // open, redirect and exec. execv wants char* but leaves the text alone.
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // dup2's copies lose the close-on-exec flag, so descriptors 0, 1 and 2 survive execv while the
    // pipe's own ends close. Output and errors share one pipe.
    if (nothing < 0 || dup2(nothing, STDIN_FILENO) < 0 || dup2(ends[1], STDOUT_FILENO) < 0 ||
        dup2(ends[1], STDERR_FILENO) < 0) {
      _exit(127);
    }
    execv(pointers[0], pointers.data());
    _exit(127);
  }
  close(ends[1]);
  if (child < 0) {
    close(ends[0]);
    return run;
  }
  const ChildEnd ended = collectChild(ends[0], child);
  run.Output = ended.Output;
  if (ended.Exited) run.ExitStatus = ended.ExitStatus;
  return run;
}

// The value of KEY in `systemctl show` output ("KEY=value" lines).
std::string shownValue(const std::string& shown, std::string_view key) {
  const std::string prefix = std::string(key) + "=";
  for (std::size_t at = 0; at < shown.size();) {
    std::size_t end = shown.find('\n', at);
    if (end == std::string::npos) end = shown.size();
    const std::string_view line(shown.data() + at, end - at);
    // The prefix ends in '=', so a key does not match a longer one that begins with it: "Status"
    // skips "StatusText=Not paired". The value may hold further '=' signs.
    if (line.substr(0, prefix.size()) == prefix) return std::string(line.substr(prefix.size()));
    at = end + 1;
  }
  return std::string();
}

// systemctl's own words, on one line and safe for a terminal.
std::string programSaid(const ProgramRun& run) {
  std::string said = trimSpace(run.Output);
  if (said.empty()) said = "exit status " + std::to_string(run.ExitStatus);
  return escapeControls(said);
}

struct Console {
  int Out;
  int Err;
  void out(const std::string& text) const { writeConsole(Out, text); }
  void err(const std::string& text) const { writeConsole(Err, text); }
};

bool isFolder(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The service's state as systemctl shows it: ActiveState and StatusText.
struct ServiceState {
  std::string Active{}, Status{};
};

ServiceState serviceState(const ServicePlace& place) {
  // One call fetches both properties, so they belong to the same look at the unit; "--" keeps a
  // unit name from being read as an option.
  const ProgramRun shown = runProgram(
      {place.Systemctl, "show", "--property=ActiveState,StatusText", "--", place.Unit});
  return {shownValue(shown.Output, "ActiveState"), shownValue(shown.Output, "StatusText")};
}

// Waits for the service's word that a poll succeeded; false with the last state seen when the
// time is up, the service failed, or the website disconnected it (it then polls no more until
// it is paired again). A restart clears the state systemd keeps, so the word is the new run's.
bool awaitFirstPoll(const ServicePlace& place, ServiceState& last) {
  const auto deadline = std::chrono::steady_clock::now() + place.FirstPollWait;
  for (;;) {
    last = serviceState(place);
    if (isReportingStatus(last.Status)) return true;
    if (last.Active == "failed" || isDisconnectedStatus(last.Status) ||
        std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(place.StatusInterval);
  }
}

// The command to run as root: with the -url and -name the user gave, each one shell word that
// gives back exactly what was typed. Never the code: a pairing code pairs any computer with
// the shop's account until it is used, and this line is the kind that gets pasted into a
// message to someone else; setup asks for the code instead.
std::string rootCommand(const ParsedOptions& parsed) {
  std::string command = "sudo quorvel-printers setup";
  for (const char* name : {"url", "name"}) {
    const auto given = parsed.Values.find(name);
    if (given == parsed.Values.end()) continue;
    command.append(" -").append(name).append(" ").append(shellWord(given->second));
  }
  return command;
}

}  // namespace

int runSetup(const std::vector<std::string>& args, int inputFD, int outFD, int errFD,
             const ServicePlace& place) {
  const Console console{outFD, errFD};
  const ParsedOptions parsed = parseOptions(args, kSetupOptions, WordPlace::AmongOptions);
  if (!parsed.Problem.empty() || (!parsed.Help && !parsed.Words.empty())) {
    const CommandRun usage = usageError(
        !parsed.Problem.empty() ? parsed.Problem
                                : "setup takes no words: " + quoteText(parsed.Words.front()));
    console.err(usage.Err);
    return usage.ExitStatus;
  }
  if (parsed.Help) {
    console.out(printersUsage());
    return 0;
  }
  const auto option = [&](const char* name, std::string fallback) {
    const auto found = parsed.Values.find(name);
    return found == parsed.Values.end() ? fallback : found->second;
  };
  const std::string url = option("url", std::string(kDefaultOrigin));
  std::string code = option("code", std::string());
  const std::string name = option("name", hostname());
  const std::string folder = place.StateParent + "/" + place.StateName;

  if (geteuid() != 0) {
    console.err(
        "setup makes the bridge a system service and needs root: run " + rootCommand(parsed) +
        (parsed.Values.count("code") != 0 ? " and give the pairing code when it asks\n" : "\n"));
    return 1;
  }
  if (!isFolder(place.SystemdRuntime)) {
    console.err("This computer is not run by systemd (" + place.SystemdRuntime +
                " is missing), so the bridge cannot run as its service: pair it in a terminal "
                "with quorvel-bridge pair and keep that running instead.\n");
    return 1;
  }
  const std::string loaded = shownValue(
      runProgram({place.Systemctl, "show", "--property=LoadState", "--", place.Unit}).Output,
      "LoadState");
  if (loaded != "loaded") {
    console.err("The system service " + place.Unit +
                " is not installed: install or reinstall the quorvel-bridge package.\n");
    return 1;
  }
  Result<ServiceAccount> account = lookUpServiceAccount(place.Account);
  if (!account.ok()) {
    console.err("The bridge's service account is missing (" + errorText(account.error()) +
                "): install or reinstall the quorvel-bridge package.\n");
    return 1;
  }
  if (trimSpace(code).empty()) {
    console.out("Pairing code from Printers: ");
    if (std::optional<std::string> line = readLine(inputFD)) code = trimSpace(*line);
  }
  if (MaybeError unsafe = prepareStateFolder(place.StateParent, place.StateName, account.value())) {
    console.err(escapeControls(errorText(*unsafe)) + "\n");
    return 1;
  }

  // The claim runs as the service's account: it writes the pairing file into the account's own
  // folder with the account's rights alone, so no link planted there can redirect root's write.
  Result<AccountRun> claimed = runAsAccount(account.value(), [&](std::string& output) {
    setenv("XDG_CONFIG_HOME", place.StateParent.c_str(), 1);
    Result<config> paired = claimPairing(url, code, name);
    output = paired.ok() ? paired.value().QuorvelName : errorText(paired.error());
    return paired.ok();
  });
  if (!claimed.ok() || claimed.value().ExitStatus != 0) {
    console.err(escapeControls(claimed.ok() ? claimed.value().Output
                                            : errorText(claimed.error())) + "\n");
    return 1;
  }
  console.out("Paired with " + escapeControls(claimed.value().Output) +
              ". Credentials stored in " + folder + "/bridge.json\n");

  for (const char* verb : {"enable", "restart"}) {
    const ProgramRun run = runProgram({place.Systemctl, verb, "--", place.Unit});
    if (run.ExitStatus != 0) {
      console.err("systemctl " + std::string(verb) + " " + place.Unit + " failed: " +
                  programSaid(run) + "\n");
      return 1;
    }
  }
  console.out("Started the system service " + place.Unit +
              "; waiting for its first poll of the website...\n");
  ServiceState last;
  if (!awaitFirstPoll(place, last)) {
    if (isDisconnectedStatus(last.Status)) {
      console.err(
          "The website disconnected this computer right after the pairing: make a "
          "new pairing code on its Printers page and run " +
          rootCommand(parsed) + " -code CODE again.\n");
      return 1;
    }
    console.err("The bridge has not completed a poll of the website yet (service " +
                (last.Active.empty() ? std::string("state unknown") : last.Active) +
                (last.Status.empty() ? std::string() : ": " + escapeControls(last.Status)) +
                "). It keeps trying; follow it with: journalctl -u " + place.Unit + " -f\n");
    return 1;
  }
  console.out(
      "The bridge reached the website and reports from now on, also after this computer "
      "restarts.\nIts first poll: " +
      escapeControls(last.Status) + " (systemctl status " + place.Unit + " shows the latest)\n");
  if (!place.ListPrinters) return 0;
  console.out("\n");

  // Finding printers needs no privilege: it runs as the service's account too.
  Result<AccountRun> found = runAsAccount(account.value(), [&](std::string& output) {
    const CommandRun run = runFind({});
    output = run.Out;
    output.push_back('\0');
    output.append(run.Err);
    return run.ExitStatus == 0;
  });
  if (!found.ok()) {
    console.err("Could not look for printers: " + escapeControls(errorText(found.error())) + "\n");
    return 1;
  }
  const std::string& listing = found.value().Output;
  const std::size_t split = std::min(listing.find('\0'), listing.size());
  console.out(listing.substr(0, split));
  if (split < listing.size()) console.err(listing.substr(split + 1));
  return 0;
}
