// The child process helper itself, on /bin/sh: streams apart, input, environment, time limits.
#include "fakes/child_process.h"

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"

using namespace std::chrono_literals;

namespace {

// Runs short shell scripts, and at the end the built program, to check what the helper reports
// about a child. Most tests make one runChild call and compare the finished run; those that need
// the child while it is alive drive a ChildProcess directly. The shell() helper turns off
// BuiltHere because /bin/sh belongs to the machine and must not go through the emulator.
ChildOptions shell(const std::string& script) {
  ChildOptions options;
  options.Program = "/bin/sh";
  options.BuiltHere = false;
  options.Args = {"-c", script};
  return options;
}

}  // namespace

TEST(ChildProcess, KeepsStreamsApartAndReportsTheExitStatus) {
  const ChildRun run = runChild(shell("printf out; printf err >&2; exit 3"));
  ASSERT_TRUE(run.Started) << run.StartError;
  EXPECT_EQ(run.Stdout, "out");
  EXPECT_EQ(run.Stderr, "err");
  EXPECT_EQ(run.ExitCode, 3);
  EXPECT_EQ(run.Signal, 0);
  EXPECT_FALSE(run.TimedOut);
}

TEST(ChildProcess, SetsAndRemovesEnvironmentVariables) {
  ScopedEnv inherited("QUORVEL_TEST_KEPT", "kept");
  ScopedEnv removed("QUORVEL_TEST_GONE", "present");
  // ${NAME-unset} prints "unset" only when the variable does not exist; one left behind with an
  // empty value would print nothing and fail the comparison.
  ChildOptions options = shell(
      R"(printf '%s|%s|%s' "$QUORVEL_TEST_SET" "${QUORVEL_TEST_GONE-unset}" "$QUORVEL_TEST_KEPT")");
  options.Env = {{"QUORVEL_TEST_SET", "a b=c"}, {"QUORVEL_TEST_GONE", std::nullopt}};
  const ChildRun run = runChild(options);
  EXPECT_EQ(run.Stdout, "a b=c|unset|kept");
  EXPECT_EQ(run.ExitCode, 0);
}

TEST(ChildProcess, FeedsLargeInputWhileBothStreamsFill) {
  // Far beyond a pipe's buffer on every stream: reading one stream at a time would deadlock.
  const std::string input(300000, 'i');
  // The child fills standard error before cat reads any input, so the parent must drain one stream
  // while its own writes are held up. The final "end" appears only after cat has met the end of
  // its input, which shows that standard input was closed after the last byte.
  ChildOptions options = shell("head -c 300000 /dev/zero | tr '\\0' e >&2; cat; echo end >&2");
  options.Stdin = input;
  const ChildRun run = runChild(options);
  EXPECT_EQ(run.Stdout, input);
  EXPECT_EQ(run.Stderr, std::string(300000, 'e') + "end\n");
  EXPECT_EQ(run.ExitCode, 0);
}

TEST(ChildProcess, ClosedInputEndsAtOnce) {
  const ChildRun run = runChild(shell("cat; echo done"));
  EXPECT_EQ(run.Stdout, "done\n");
  EXPECT_EQ(run.ExitCode, 0);

  ChildOptions stopsReading = shell("exit 0");  // input nobody reads must not stop the test
  // More than the pipe holds, so part is still pending when the shell exits. The next write then
  // fails and feed() drops the rest.
  stopsReading.Stdin = std::string(300000, 'x');
  EXPECT_EQ(runChild(stopsReading).ExitCode, 0);
}

TEST(ChildProcess, KillsAndReapsAChildThatRunsOver) {
  // With exec, sleep takes over the shell's process, so SIGKILL hits it directly instead of
  // possibly leaving it running as an orphan.
  const ChildRun run = runChild(shell("exec sleep 60"), 100ms);
  EXPECT_TRUE(run.TimedOut);
  EXPECT_EQ(run.Signal, SIGKILL);
  EXPECT_EQ(run.ExitCode, -1);

  ChildProcess child;
  ASSERT_TRUE(child.start(shell("echo started; exec sleep 60"))) << child.StartError;
  // Waiting for the text first keeps a slow start from using up the 100 ms below.
  ASSERT_TRUE(child.waitForStdout("started", 30s));
  EXPECT_FALSE(child.wait(100ms));
  EXPECT_TRUE(child.TimedOut);
  EXPECT_TRUE(child.Exited);
  EXPECT_EQ(child.Signal, SIGKILL);
  EXPECT_EQ(child.Stdout, "started\n");
  EXPECT_EQ(::waitpid(child.Pid, nullptr, WNOHANG), -1);  // reaped: no such child any more
}

TEST(ChildProcess, WaitsForOutputThenKills) {
  ChildProcess child;
  // The pause makes the two words likely to arrive in separate reads, so the wait has to search
  // the collected text.
  ASSERT_TRUE(child.start(shell("echo starting; sleep 0.1; echo ready; exec sleep 60")))
      << child.StartError;
  ASSERT_TRUE(child.waitForStdout("ready", 30s)) << child.Stdout;
  EXPECT_EQ(child.Stdout, "starting\nready\n");
  EXPECT_FALSE(child.Exited);
  EXPECT_EQ(::kill(child.Pid, 0), 0);  // still running
  child.kill();
  EXPECT_TRUE(child.Exited);
  EXPECT_EQ(child.Signal, SIGKILL);
  EXPECT_FALSE(child.waitForStdout("never", 30s));  // ends at once: the stream is closed
}

TEST(ChildProcess, ReportsAProgramThatCannotStart) {
  // BuiltHere stays true, yet the access() check in start() fails before any emulator is involved.
  ChildOptions options;
  options.Program = "/nonexistent/quorvel-bridge";
  const ChildRun run = runChild(options);
  EXPECT_FALSE(run.Started);
  EXPECT_NE(run.StartError.find("No such file or directory"), std::string::npos) << run.StartError;
}

TEST(ChildProcess, RunsTheBuiltProgram) {
  ChildOptions options;  // QUORVEL_BRIDGE_EXE by default
  options.Args = {"run"};
  TempDir dir;
  options.Env = {{"XDG_CONFIG_HOME", dir.Path}};
  const ChildRun run = runChild(options);
  ASSERT_TRUE(run.Started) << run.StartError;
  // Also rules out a signal or a timeout, which would leave -1.
  EXPECT_EQ(run.ExitCode, 1);
}
