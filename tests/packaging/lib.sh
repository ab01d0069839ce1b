# What the packaging tests share: their checks, skipping, step times and the summary they end
# with. Sourced by a test (after `set -euo pipefail`), not run.

# How many checks failed so far.
failures=0

# show_log LOG: the last 40 lines of LOG, indented; nothing when LOG is "" or no file.
show_log() {
  [ -z "$1" ] || [ ! -f "$1" ] || tail -n 40 "$1" | sed 's/^/    | /'
}

# expect WHAT [--show LOG] CONDITION...: runs CONDITION and prints "ok" or "FAIL" with WHAT; on
# failure it is counted and LOG is shown.
expect() {
  local what=$1 log=""
  shift
  if [ "$1" = --show ]; then
    log=$2
    shift 2
  fi
  if "$@"; then
    echo "ok   $what"
  else
    echo "FAIL $what"
    failures=$((failures + 1))
    show_log "$log"
  fi
}

# fatal WHAT [LOG]: a step that the ones after it need failed: says so, shows LOG and ends the
# test.
fatal() {
  echo "FAIL $1"
  show_log "${2:-}"
  echo "$((failures + 1)) check(s) failed"
  exit 1
}

# skip REASON...: the test cannot run on this machine: ends it with status 77 (CTest's
# SKIP_RETURN_CODE) and the reason.
skip() {
  echo "SKIP: $*"
  exit 77
}

# skip_without TOOL...: skips unless every TOOL is a command here.
skip_without() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || skip "$tool is not installed."
  done
}

# step_done NAME: prints how long the step took since the one before, or since the test set
# step_start=$SECONDS where its steps begin.
step_done() {
  echo "time $1: $((SECONDS - step_start)) s"
  step_start=$SECONDS
}

# finish NAME: ends the test: status 1 when a check failed, else 0 with "NAME: all checks
# passed".
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "$1: all checks passed"
}
