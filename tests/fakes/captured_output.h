// Catches what the code under test writes to standard output or standard error, in-process.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

// Points descriptor `target` (1 or 2) at a pipe until restore() or the end of the scope. The
// pipe holds 64 KiB: take() what the code writes before it writes more than that. Restore before
// asserting, or a failure message lands in the pipe instead of on the console.
struct CapturedOutput {
  int Target;
  int Saved = -1;
  int ReadEnd = -1;
  std::string Text{};

  explicit CapturedOutput(int target) : Target(target) {
    std::fflush(stdout);
    std::fflush(stderr);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
    Saved = ::dup(Target);
    ::dup2(ends[1], Target);
    ::close(ends[1]);
    ReadEnd = ends[0];
  }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  ~CapturedOutput() { restore(); }

  // Everything written so far, without waiting: whatever is not in the pipe yet was not written.
  const std::string& take() {
    if (ReadEnd < 0) return Text;
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(ReadEnd, buffer, sizeof buffer);
      if (got <= 0) break;
      Text.append(buffer, static_cast<std::size_t>(got));
    }
    return Text;
  }

  const std::string& restore() {
    if (Saved >= 0) {
      ::dup2(Saved, Target);
      ::close(Saved);
      Saved = -1;
    }
    take();
    if (ReadEnd >= 0) ::close(ReadEnd);
    ReadEnd = -1;
    return Text;
  }
};
