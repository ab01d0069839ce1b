// Runs a call that might block for good in a child process, so that a test of it ends in any
// case: the child's exit status comes back, or -1 once the time is up (the child is killed).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

// The exit status of `job` run in a child process (its return value, 0 to 255); -1 when it had
// not ended after `limit`, -2 when there was no child, -3 when a signal ended it.
inline int exitStatusWithin(std::chrono::milliseconds limit, const std::function<int()>& job) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(job());
  if (child < 0) return -2;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int step = 0; step < 1000000; ++step) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return -1;
}
