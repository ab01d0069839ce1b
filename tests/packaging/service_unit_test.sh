#!/usr/bin/env bash
# The packages' systemd units, filled in as an install fills them in: systemd-analyze verify
# finds nothing to say about any of them, and the system unit's security exposure is at most 1.5
# (the user unit's, which a user manager cannot sandbox as far, is printed for the record). The
# user units that rotate a user's log come with the user unit: enabling it enables their timer.
# Usage: service_unit_test.sh USER_UNIT_TEMPLATE SYSTEM_UNIT_TEMPLATE BRIDGE_PROGRAM
#          ROTATION_SERVICE_TEMPLATE ROTATION_TIMER ROTATION_RULE
set -euo pipefail
user_template=$1
system_template=$2
program=$3
rotation_template=$4
rotation_timer=$5
rotation_rule=$6
command -v systemd-analyze >/dev/null || { echo "FAIL: systemd-analyze is not installed"; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -m 700 "$dir/runtime" "$dir/user" "$dir/system"
export XDG_RUNTIME_DIR=$dir/runtime  # the user manager's folder, which verify --user looks up
failures=0

# install SCOPE NAME TEMPLATE: fills the template in as an install does, into
# $dir/SCOPE.NAME.installed, and puts it, less its man: references, into $dir/SCOPE/NAME.
install_unit() {
  local installed=$dir/$1.$2.installed
  sed -e "s|@QUORVEL_BRIDGE_PATH@|$program|g" \
    -e "s|@QUORVEL_USER_LOGROTATE_RULE@|$rotation_rule|g" "$3" >"$installed"
  if grep -n '@[A-Z_]*@' "$installed"; then
    echo "FAIL: the template of $1 unit $2 has a placeholder the install does not fill in"
    failures=$((failures + 1))
  fi
  # verify looks up man: pages with man(1), which needs them installed; the pages have a test of
  # their own, so verify reads the unit without those lines.
  sed '/^Documentation=man:/d' "$installed" >"$dir/$1/$2"
}

# check SCOPE UNIT...: verifies the units together (each may name the others); prints the
# first one's exposure.
check() {
  local scope=$1 status=0
  shift
  (cd "$dir/$scope" && systemd-analyze verify "--$scope" "$@") >"$dir/verify" 2>&1 || status=$?
  if [ "$status" -ne 0 ] || [ -s "$dir/verify" ]; then
    cat "$dir/verify"
    echo "FAIL systemd-analyze verify --$scope $* ended with status $status"
    failures=$((failures + 1))
  else
    echo "ok   systemd-analyze verify --$scope $*: no findings"
  fi
  systemd-analyze security --offline=true "--$scope" "$1" 2>&1 |
    sed -n 's/^→ Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' >"$dir/$scope.exposure"
  echo "     $scope unit's exposure: $(cat "$dir/$scope.exposure")"
}
install_unit user quorvel-bridge.service "$user_template"
install_unit user quorvel-bridge-logrotate.service "$rotation_template"
install_unit user quorvel-bridge-logrotate.timer "$rotation_timer"
install_unit system quorvel-bridge.service "$system_template"
check user "$dir/user/quorvel-bridge.service" "$dir/user/quorvel-bridge-logrotate.service" \
  "$dir/user/quorvel-bridge-logrotate.timer"
check system "$dir/system/quorvel-bridge.service"

exposure=$(cat "$dir/system.exposure")
if [ -n "$exposure" ] && awk -v e="$exposure" 'BEGIN { exit !(e <= 1.5) }'; then
  echo "ok   the system unit's exposure $exposure is at most 1.5"
else
  echo "FAIL the system unit's exposure is '$exposure', above 1.5 (systemd-analyze security)"
  failures=$((failures + 1))
fi
# has SCOPE.NAME LINE...: the installed unit holds each line as it stands.
has() {
  local unit=$1 line
  shift
  for line in "$@"; do
    grep -qxF -- "$line" "$dir/$unit.installed" ||
      { echo "FAIL the $unit unit lacks $line"; failures=$((failures + 1)); }
  done
}
# The system service runs paired only, as its own account, with its state where setup puts it.
# Its description, which systemctl status shows also before the first set-up, names that; and
# it may never crowd out Klipper on the printer's own computer.
has system.quorvel-bridge.service 'ConditionPathExists=/var/lib/quorvel/bridge.json' \
  'User=_quorvel' 'StateDirectory=quorvel' 'Environment=XDG_CONFIG_HOME=%S' 'NotifyAccess=main' \
  'Description=Quorvel printer bridge (pair it with: sudo quorvel-printers setup)' \
  'MemoryMax=128M' 'MemorySwapMax=0' 'CPUWeight=20' 'Nice=10'
# A user's bridge has its log rotated as that user: enabling (and starting) the bridge's unit
# does the same to the timer, which starts logrotate daily in the bridge's folder (where the
# user manager's bridge keeps it: %E is its XDG_CONFIG_HOME, by default ~/.config) with the
# installed rule and a state file in the user's own state folder.
has user.quorvel-bridge.service 'Also=quorvel-bridge-logrotate.timer' \
  'Wants=quorvel-bridge-logrotate.timer'
has user.quorvel-bridge-logrotate.timer 'WantedBy=timers.target' 'OnCalendar=daily' \
  'Persistent=true'
has user.quorvel-bridge-logrotate.service 'Type=oneshot' 'WorkingDirectory=%E/quorvel' \
  'StateDirectory=quorvel-bridge' \
  "ExecStart=/usr/sbin/logrotate --state %S/quorvel-bridge/logrotate.state $rotation_rule"
if grep -q '^User=\|^Group=' "$dir/user.quorvel-bridge-logrotate.service.installed"; then
  echo "FAIL the user's rotation names an account: a user manager runs it as its user"
  failures=$((failures + 1))
fi
# Enabled as a user enables it (here for every user, in a root of the test's own, which systemctl
# handles without a manager), the bridge's unit brings the timer with it, and takes it away again.
units=$dir/root/usr/lib/systemd/user
wants=$dir/root/etc/systemd/user
mkdir -p "$units"
cp "$dir/user/"* "$units/"
if systemctl --root="$dir/root" --global enable quorvel-bridge.service >"$dir/enable" 2>&1 &&
  [ -L "$wants/default.target.wants/quorvel-bridge.service" ] &&
  [ -L "$wants/timers.target.wants/quorvel-bridge-logrotate.timer" ]; then
  echo "ok   enabling the user unit enables the timer of its log's rotation"
else
  cat "$dir/enable"
  echo "FAIL enabling the user unit does not enable quorvel-bridge-logrotate.timer"
  failures=$((failures + 1))
fi
if systemctl --root="$dir/root" --global disable quorvel-bridge.service >"$dir/disable" 2>&1 &&
  [ ! -e "$wants/timers.target.wants/quorvel-bridge-logrotate.timer" ]; then
  echo "ok   disabling the user unit disables the timer too"
else
  cat "$dir/disable"
  echo "FAIL disabling the user unit leaves quorvel-bridge-logrotate.timer enabled"
  failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] || exit 1
