// Runs a program as a child process for end-to-end tests: arguments, environment overrides and
// standard input in; standard output and standard error captured apart; every wait bounded, and
// a child that runs over is killed and reaped.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

// The command that starts a program of this build: the program itself, or, when the tests run
// under an emulator (a cross build run by qemu-user, which does not hand a program of its own
// architecture on to another emulator when binfmt_misc is not set up), the emulator command
// named in QUORVEL_TEST_EMULATOR (words apart by spaces) followed by the program.
inline std::vector<std::string> builtProgramCommand(const std::string& program) {
  std::vector<std::string> words;
  const char* emulator = std::getenv("QUORVEL_TEST_EMULATOR");
  const std::string_view text = emulator != nullptr ? emulator : "";
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find(' ', at), text.size());
    if (end > at) words.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  words.push_back(program);
  return words;
}

struct ChildOptions {
  std::string Program = QUORVEL_BRIDGE_EXE;
  // A program of this build (the bridge, the devsite): started through the test emulator, if
  // there is one. Programs of the machine itself (/bin/sh) set this to false.
  bool BuiltHere = true;
  std::vector<std::string> Args{};  // after the program name
  // Variables to set, or with std::nullopt to remove, on top of this process's environment.
  std::map<std::string, std::optional<std::string>> Env{};
  // Written to the child's standard input, which is then closed. Without it standard input is
  // closed from the start: the child's first read finds its end.
  std::optional<std::string> Stdin{};
  // Start the child with descriptors 0 to 2 closed, as a careless service manager might; then
  // nothing of its output is captured.
  bool ClosedStandardStreams = false;
};

struct ChildProcess {
  pid_t Pid = -1;
  std::string Stdout{};
  std::string Stderr{};
  bool Exited = false;    // reaped
  int ExitCode = -1;      // when it exited by itself
  int Signal = 0;         // the signal that ended it, if one did
  bool TimedOut = false;  // wait() ran out of time and killed it
  std::string StartError{};

  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { kill(); }

  // Spawns the program. False, with StartError set, when it could not be started.
  bool start(const ChildOptions& options) {
    // Writing to a child that stopped reading must fail with EPIPE, not end the test binary.
    ::signal(SIGPIPE, SIG_IGN);
    // Under an emulator the spawn cannot report a program that fails to start (qemu-user runs
    // the spawn's vfork as a fork), so a missing program is found out before it is spawned.
    if (::access(options.Program.c_str(), X_OK) != 0) {
      StartError = "posix_spawn " + options.Program + ": " + std::strerror(errno);
      return false;
    }
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      StartError = std::string("pipe: ") + std::strerror(errno);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) closeFd(fd);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.ClosedStandardStreams) {
      for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        posix_spawn_file_actions_addclose(&actions, fd);
      }
    } else {
      posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
      posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // The child starts with default signal handling, whatever this process ignores or blocks.
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argStrings = options.BuiltHere
                                              ? builtProgramCommand(options.Program)
                                              : std::vector<std::string>{options.Program};
    argStrings.insert(argStrings.end(), options.Args.begin(), options.Args.end());
    std::vector<std::string> envStrings;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const std::string name(text.substr(0, text.find('=')));
      if (options.Env.count(name) == 0) envStrings.emplace_back(text);
    }
    for (const auto& [name, value] : options.Env) {
      if (value) envStrings.push_back(name + "=" + *value);
    }
    std::vector<char*> argv = pointers(argStrings);
    std::vector<char*> envp = pointers(envStrings);

    // posix_spawnp: an emulator command is looked up in PATH like any command.
    const int failed = ::posix_spawnp(&Pid, argStrings.front().c_str(), &actions, &attributes,
                                      argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    closeFd(in[0]);
    closeFd(out[1]);
    closeFd(err[1]);
    InFd = in[1];
    OutFd = out[0];
    ErrFd = err[0];
    if (failed != 0) {
      Pid = -1;
      StartError = "posix_spawn " + options.Program + ": " + std::strerror(failed);
      closeFd(InFd);
      closeFd(OutFd);
      closeFd(ErrFd);
      return false;
    }
    for (int fd : {InFd, OutFd, ErrFd}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    PendingInput = options.Stdin.value_or("");
    if (PendingInput.empty()) closeFd(InFd);
    return true;
  }

  // Takes in whatever output has arrived, waiting up to `limit` for some to come.
  void readOutput(std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
    pollfd fds[3];
    nfds_t count = 0;
    if (OutFd >= 0) fds[count++] = {OutFd, POLLIN, 0};
    if (ErrFd >= 0) fds[count++] = {ErrFd, POLLIN, 0};
    if (InFd >= 0) fds[count++] = {InFd, POLLOUT, 0};
    if (count == 0) {
      // Only the exit itself is left to wait for, and it follows the streams' end closely.
      if (limit.count() > 0) std::this_thread::sleep_for(std::min(limit, kReapStep));
      return;
    }
    if (::poll(fds, count, static_cast<int>(limit.count())) <= 0) return;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == OutFd) drain(OutFd, Stdout);
      if (fds[i].fd == ErrFd) drain(ErrFd, Stderr);
      if (fds[i].fd == InFd) feed();
    }
  }

  // Reads output until standard output holds `text`: true when it does within `limit`.
  bool waitForStdout(std::string_view text, std::chrono::milliseconds limit) {
    return waitForText(Stdout, text, limit);
  }
  bool waitForStderr(std::string_view text, std::chrono::milliseconds limit) {
    return waitForText(Stderr, text, limit);
  }

  // Reads output until the child has ended and both its streams are closed. True when that
  // happened within `limit`; otherwise the child is killed and reaped, and TimedOut is set.
  bool wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      reap(false);
      if (Exited && OutFd < 0 && ErrFd < 0) return true;
      const auto left = remaining(deadline);
      if (left.count() <= 0) break;
      readOutput(std::min(left, kStep));
    }
    TimedOut = !Exited;
    kill();
    return false;
  }

  // Ends the child with SIGKILL if it still runs, reaps it and takes in its last output.
  void kill() {
    if (Pid > 0 && !Exited) {
      ::kill(Pid, SIGKILL);
      reap(true);
    }
    closeFd(InFd);
    // The child is gone, so what is left in the pipes is all there will be (unless it handed a
    // stream on to a process of its own: then only what is there now).
    if (OutFd >= 0) drain(OutFd, Stdout);
    if (ErrFd >= 0) drain(ErrFd, Stderr);
    closeFd(OutFd);
    closeFd(ErrFd);
  }

 private:
  static constexpr std::chrono::milliseconds kStep{50};
  static constexpr std::chrono::milliseconds kReapStep{1};
  int InFd = -1;
  int OutFd = -1;
  int ErrFd = -1;
  std::string PendingInput{};

  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  static std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& text : strings) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
  }

  static std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
  }

  // Reads what is there; closes the descriptor at the end of the stream or on an error.
  static void drain(int& fd, std::string& into) {
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        into.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) return;
      closeFd(fd);
      return;
    }
  }

  void feed() {
    while (!PendingInput.empty()) {
      const ssize_t put = ::write(InFd, PendingInput.data(), PendingInput.size());
      if (put > 0) {
        PendingInput.erase(0, static_cast<std::size_t>(put));
        continue;
      }
      if (put < 0 && errno == EINTR) continue;
      if (put < 0 && errno == EAGAIN) return;
      PendingInput.clear();  // the child stopped reading
    }
    closeFd(InFd);
  }

  void reap(bool block) {
    if (Pid <= 0 || Exited) return;
    int status = 0;
    pid_t done;
    do {
      done = ::waitpid(Pid, &status, block ? 0 : WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done != Pid) return;
    Exited = true;
    if (WIFEXITED(status)) ExitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) Signal = WTERMSIG(status);
  }

  bool waitForText(const std::string& stream, std::string_view text,
                   std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (stream.find(text) != std::string::npos) return true;
      const auto left = remaining(deadline);
      if (left.count() <= 0 || (OutFd < 0 && ErrFd < 0)) return false;
      readOutput(std::min(left, kStep));
    }
  }
};

// What one run of a child process gave.
struct ChildRun {
  bool Started = false;
  std::string StartError{};
  std::string Stdout{};
  std::string Stderr{};
  int ExitCode = -1;  // -1 when a signal ended it
  int Signal = 0;
  bool TimedOut = false;
};

// Runs the program to its end, killing it when it takes longer than `limit`.
inline ChildRun runChild(const ChildOptions& options,
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  ChildProcess child;
  ChildRun run;
  run.Started = child.start(options);
  run.StartError = child.StartError;
  if (run.Started) child.wait(limit);
  run.Stdout = child.Stdout;
  run.Stderr = child.Stderr;
  run.ExitCode = child.ExitCode;
  run.Signal = child.Signal;
  run.TimedOut = child.TimedOut;
  return run;
}
