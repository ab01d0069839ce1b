// quorvel-devsite as a process: its start lines, its exit statuses and a clean stop on a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fakes/child_process.h"

namespace {

using std::chrono::steady_clock;

// Each wait measures this from its own start. waitForExit waits once for the output to end and
// once more for the process to end, so it can take up to about twice this long before it kills the
// child.
constexpr auto kPatience = std::chrono::seconds(20);

// Seen keeps growing over the child's whole life, so a search finds text that an earlier read
// brought in. waitForExit closes Output and reaps Pid, so call it once per child and read nothing
// from the pipe afterwards.
struct Child {
  pid_t Pid = -1;
  int Output = -1;  // standard output and standard error together
  std::string Seen{};
};

bool spawnDevsite(Child& child, const std::vector<std::string>& args) {
  int pipeEnds[2];
  // With O_CLOEXEC neither original pipe end survives the exec in the child. The copies that dup2
  // makes on standard output and standard error don't carry the flag, so those two stay open.
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
  std::vector<std::string> words = builtProgramCommand(QUORVEL_DEVSITE_EXE);
  words.insert(words.end(), args.begin(), args.end());
  // These pointers lead into the strings of `words`, so `words` must not change or go away before
  // the spawn below.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // posix_spawnp returns the error number itself and 0 on success; it does not return -1.
  const int failed =
      posix_spawnp(&child.Pid, argv.front(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to give up its write end, or the pipe would never report its end after the
  // child exits.
  close(pipeEnds[1]);
  child.Output = pipeEnds[0];
  return failed == 0;
}

// Reads the child's output until it holds `text`, the output ends or the patience runs out.
bool readUntil(Child& child, const std::string& text) {
  const auto deadline = steady_clock::now() + kPatience;
  while (child.Seen.find(text) == std::string::npos && steady_clock::now() < deadline) {
    pollfd ready{child.Output, POLLIN, 0};
    // Waiting in slices of 100 ms lets the loop look at the deadline again even when a child stays
    // silent.
    if (poll(&ready, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t got = read(child.Output, buffer, sizeof buffer);
    if (got <= 0) break;
    child.Seen.append(buffer, static_cast<std::size_t>(got));
  }
  // The loop also ends at the deadline or at the end of the output, so only a fresh search tells
  // whether the text came.
  return child.Seen.find(text) != std::string::npos;
}

// The child's exit status, or -1 when it did not end in time (it is then killed).
int waitForExit(Child& child) {
  // The argument is a string of one NUL character, which the program's text output isn't expected
  // to hold, so reading goes on to the end. An empty string would be found at once and nothing
  // would be read.
  readUntil(child, std::string(1, '\0'));  // the rest of the output, up to its end
  const auto deadline = steady_clock::now() + kPatience;
  int status = 0;
  while (steady_clock::now() < deadline) {
    if (waitpid(child.Pid, &status, WNOHANG) == child.Pid) {
      close(child.Output);
      // Death by a signal becomes 128 plus its number, for example 143 for SIGTERM (15), so it
      // can't pass for a clean exit with 0.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(child.Pid, SIGKILL);
  // SIGKILL can't be caught, so this blocking wait ends and leaves no zombie behind.
  waitpid(child.Pid, &status, 0);
  close(child.Output);
  return -1;
}

}  // namespace

TEST(DevsiteProgram, PrintsTheCodeAndPairCommandAndStopsCleanlyOnASignal) {
  struct Case {
    const char* Name;
    int Signal;
  };
  const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Child child;
    ASSERT_TRUE(spawnDevsite(child, {"--port", "0", "--hold-ms", "10", "--code", "ABCD-2345"}));
    // The signal must wait for this line: the checks below expect the whole start text to be in
    // Seen by then.
    const bool started = readUntil(child, "Stop with Ctrl-C.");
    EXPECT_TRUE(started) << child.Seen;
    EXPECT_NE(child.Seen.find("Pairing code: ABCD-2345\n"), std::string::npos);
    // Port 0 was asked for, so the number in the URL isn't known here and the expected text stops
    // at the colon.
    EXPECT_NE(child.Seen.find("  quorvel-bridge pair -url http://127.0.0.1:"), std::string::npos);
    EXPECT_NE(child.Seen.find("printer \"Bench OctoPrint\" (octoprint): simulated at "
                              "http://127.0.0.1:"),
              std::string::npos);
    kill(child.Pid, c.Signal);
    EXPECT_EQ(waitForExit(child), 0) << child.Seen;
    // This line is printed after the signal, so it is in Seen only because waitForExit read the
    // rest of the output.
    EXPECT_NE(child.Seen.find("quorvel-devsite: stopping"), std::string::npos);
  }
}

TEST(DevsiteProgram, HelpAndBadOptionsEndWithTheirStatus) {
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    int Status;
    const char* Text;
  };
  const Case cases[] = {
      {"help", {"--help"}, 0, "Usage: quorvel-devsite [options]"},
      {"unknown option", {"--bogus"}, 2, "quorvel-devsite: unknown option \"--bogus\""},
      {"missing printers file",
       {"--printers", "/nonexistent/devsite.json"},
       2,
       "quorvel-devsite: printers file \"/nonexistent/devsite.json\": No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Child child;
    ASSERT_TRUE(spawnDevsite(child, c.Args));
    // No readUntil is needed first, as these runs end by themselves and waitForExit collects all
    // they print.
    EXPECT_EQ(waitForExit(child), c.Status);
    EXPECT_NE(child.Seen.find(c.Text), std::string::npos) << child.Seen;
  }
}
