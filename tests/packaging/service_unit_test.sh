#!/usr/bin/env bash
# The packages' systemd units, filled in as an install fills them in: systemd-analyze verify
# finds nothing to say about either, and the system unit's security exposure is at most 1.5
# (the user unit's, which a user manager cannot sandbox as far, is printed for the record).
# Usage: service_unit_test.sh USER_UNIT_TEMPLATE SYSTEM_UNIT_TEMPLATE BRIDGE_PROGRAM
set -euo pipefail
user_template=$1
system_template=$2
program=$3
command -v systemd-analyze >/dev/null || { echo "FAIL: systemd-analyze is not installed"; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -m 700 "$dir/runtime" "$dir/user" "$dir/system"
export XDG_RUNTIME_DIR=$dir/runtime  # the user manager's folder, which verify --user looks up
failures=0

# check SCOPE TEMPLATE: fills the template in and verifies it; prints its exposure.
check() {
  local scope=$1 unit=$dir/$1/quorvel-bridge.service status=0
  sed "s|@QUORVEL_BRIDGE_PATH@|$program|g" "$2" >"$dir/$scope.installed"
  if grep -n '@[A-Z_]*@' "$dir/$scope.installed"; then
    echo "FAIL: the $scope template has a placeholder the install does not fill in"
    failures=$((failures + 1))
  fi
  # verify looks up man: pages with man(1), which needs them installed; the pages have a test of
  # their own, so verify reads the unit without that line.
  sed '/^Documentation=man:/d' "$dir/$scope.installed" >"$unit"
  systemd-analyze verify "--$scope" "$unit" >"$dir/verify" 2>&1 || status=$?
  if [ "$status" -ne 0 ] || [ -s "$dir/verify" ]; then
    cat "$dir/verify"
    echo "FAIL systemd-analyze verify --$scope ended with status $status"
    failures=$((failures + 1))
  else
    echo "ok   systemd-analyze verify --$scope: no findings"
  fi
  systemd-analyze security --offline=true "--$scope" "$unit" 2>&1 |
    sed -n 's/^→ Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' >"$dir/$scope.exposure"
  echo "     $scope unit's exposure: $(cat "$dir/$scope.exposure")"
}
check user "$user_template"
check system "$system_template"

exposure=$(cat "$dir/system.exposure")
if [ -n "$exposure" ] && awk -v e="$exposure" 'BEGIN { exit !(e <= 1.5) }'; then
  echo "ok   the system unit's exposure $exposure is at most 1.5"
else
  echo "FAIL the system unit's exposure is '$exposure', above 1.5 (systemd-analyze security)"
  failures=$((failures + 1))
fi
# The system service runs paired only, as its own account, with its state where setup puts it.
# Its description, which systemctl status shows also before the first set-up, names that; and
# it may never crowd out Klipper on the printer's own computer.
for line in 'ConditionPathExists=/var/lib/quorvel/bridge.json' 'User=_quorvel' \
  'StateDirectory=quorvel' 'Environment=XDG_CONFIG_HOME=%S' 'NotifyAccess=main' \
  'Description=Quorvel printer bridge (pair it with: sudo quorvel-printers setup)' \
  'MemoryMax=128M' 'MemorySwapMax=0' 'CPUWeight=20' 'Nice=10'; do
  grep -qxF "$line" "$dir/system.installed" ||
    { echo "FAIL the system unit lacks $line"; failures=$((failures + 1)); }
done
[ "$failures" -eq 0 ] || exit 1
