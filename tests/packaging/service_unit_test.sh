#!/usr/bin/env bash
# The packages' systemd user unit, filled in as an install fills it in: systemd-analyze verify
# finds nothing to say about it, and its security exposure is printed for the record.
# Usage: service_unit_test.sh UNIT_TEMPLATE BRIDGE_PROGRAM
set -euo pipefail
template=$1
program=$2
command -v systemd-analyze >/dev/null || { echo "FAIL: systemd-analyze is not installed"; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -m 700 "$dir/runtime"
export XDG_RUNTIME_DIR=$dir/runtime  # the user manager's folder, which verify --user looks up
unit=$dir/quorvel-bridge.service
sed "s|@QUORVEL_BRIDGE_PATH@|$program|g" "$template" >"$unit"
if grep -n '@[A-Z_]*@' "$unit"; then
  echo "FAIL: the template has a placeholder the install does not fill in"
  exit 1
fi

status=0
systemd-analyze verify --user "$unit" >"$dir/verify" 2>&1 || status=$?
if [ "$status" -ne 0 ] || [ -s "$dir/verify" ]; then
  cat "$dir/verify"
  echo "FAIL: systemd-analyze verify ended with status $status"
  exit 1
fi
echo "ok   systemd-analyze verify --user: no findings"
systemd-analyze security --offline=true --user "$unit" 2>&1 | grep 'Overall exposure level'
