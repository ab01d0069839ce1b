#!/usr/bin/env bash
# The sources' includes point down the layout, never up: each program's entry stands above the
# libraries it calls, and no library reaches into one that stands above it.
# Usage: layout_test.sh SRC_DIR
set -euo pipefail
src=$1
cd "$src"
failures=0
# may_include FOLDER ALLOWED...: the project headers that FOLDER's files include lie in FOLDER or
# in one of ALLOWED.
may_include() {
  local folder=$1 file header
  shift
  local allowed=" $folder $* "
  while IFS=: read -r file header; do
    if [[ "$allowed" != *" ${header%%/*} "* ]]; then
      echo "FAIL $file includes $header: $folder/ may include only $folder/ and $*"
      failures=$((failures + 1))
    fi
  done < <(grep -HoE '^#include "[^"]+"' "$folder"/*.h "$folder"/*.cpp |
             sed -E 's/:#include "/:/; s/"$//')
}
may_include common
may_include http common
may_include printers common http
# find and check are libraries that the set-up uses, never the other way round; the entry of
# quorvel-printers (printers_main.cpp) stands above both.
may_include assistant common http printers pairing log.h process_start.h
may_include setup assistant common http printers pairing service log.h process_start.h
# The entries are no library: nothing includes them.
if grep -lE '^#include "(main|printers_main)\.' -r . >/dev/null; then
  echo "FAIL an entry is included: $(grep -lE '^#include "(main|printers_main)\.' -r .)"
  failures=$((failures + 1))
fi
if [ "$failures" -ne 0 ]; then
  echo "$failures include(s) point the wrong way"
  exit 1
fi
echo "layout: every include points down"
