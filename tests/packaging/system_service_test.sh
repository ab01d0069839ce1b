#!/usr/bin/env bash
# The bridge as a system service, end to end, in a Debian root booted with systemd
# (systemd-nspawn -b, always with a private network): the build's own program packed with
# packaging/make-packages is installed there with dpkg, set up with a pairing code from the
# stand-in website quorvel-devsite, and must then report to the website as a service; after a
# reboot of the container it must report again without any command; paired again with a new
# code, it must report as the new device.
#
# The website runs from this machine's files in a network namespace of the test's own, with
# its two simulated printers on 127.0.0.1 there (the usual ports 7125 and 5000, which nothing
# else can hold). Each boot of the container has a network namespace of its own (nspawn's
# --private-network), and the bridge in it may talk plain HTTP only to a website on 127.0.0.1:
# so each boot gets systemd's socket proxies, listening on 127.0.0.1 in the container and
# connecting to 127.0.0.1 in the website's namespace. The website and its pairing outlive the
# reboot that way. No packet leaves these namespaces' loopbacks.
#
# Usage: system_service_test.sh SOURCE_DIR BUILD_DIR
# Needs root, systemd-nspawn, and the root that ./run-tests prepares
# (build/roots/RELEASE-ARCH-service.tar, scripts/roots.sh); without them, or when this machine
# cannot boot a container, it is skipped with status 77 and the reason.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

[ "$(id -u)" -eq 0 ] || skip "booting a container needs root, and this user ($(id -un)) is not."
skip_without systemd-nspawn nsenter unshare ip systemd-socket-activate dpkg-deb
proxyd=/lib/systemd/systemd-socket-proxyd
[ -x "$proxyd" ] || proxyd=/usr/lib/systemd/systemd-socket-proxyd
[ -x "$proxyd" ] || skip "systemd-socket-proxyd is not installed."
# shellcheck source=scripts/common.sh
source "$source_dir/scripts/common.sh"
# shellcheck source=scripts/roots.sh
source "$source_dir/scripts/roots.sh"
release=$(quorvel_release)
service_root=$source_dir/build/roots/$release-$(dpkg --print-architecture)-service.tar
[ -f "$service_root" ] || skip "no root to boot: $service_root is made by ./run-tests."
devsite=$build/tools/devsite/quorvel-devsite
[ -x "$devsite" ] || { echo "FAIL: $devsite is not built"; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-service-XXXXXX")
root=$tmp/root
# A name of this run's own: nspawn keeps a folder by that name on this machine while it runs.
machine=quorvel-test-${tmp##*-}
site_pid=
nspawn_pid=
leader=
proxy_pids=()
boots=0
# What a command in the container starts with: no variable of this machine's environment.
container_env=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
               SYSTEMD_COLORS=0 SYSTEMD_PAGER=)

# in_container COMMAND...: runs a command in the container, as its root, for at most 2 minutes.
in_container() {
  timeout 120 nsenter -t "$leader" -a "${container_env[@]}" "$@"
}
# alive PID: the process exists and is no zombie.
alive() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
  [ -n "$state" ] && [ "$state" != Z ]
}

stop_proxies() {
  local pid
  for pid in "${proxy_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  proxy_pids=()
}
# stop_container: asks systemd in the container to power off, and kills what still runs after
# 30 s; nspawn's status stays in nspawn_status.
nspawn_status=
stop_container() {
  [ -n "$nspawn_pid" ] || return 0
  if [ -n "$leader" ] && alive "$leader"; then
    timeout 10 nsenter -t "$leader" -a "${container_env[@]}" systemctl poweroff \
      >/dev/null 2>&1 || true
  fi
  local deadline=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$deadline" ] && alive "$nspawn_pid"; do
    sleep 0.1
  done
  if alive "$nspawn_pid"; then
    echo "   the container did not power off within 30 s: killed"
    # Killing a PID namespace's first process ends every process in it.
    [ -z "$leader" ] || kill -KILL "$leader" 2>/dev/null || true
    kill -KILL "$nspawn_pid" 2>/dev/null || true
  fi
  nspawn_status=0
  wait "$nspawn_pid" 2>/dev/null || nspawn_status=$?
  nspawn_pid=
  leader=
  stop_proxies
}
cleanup() {
  stop_container
  stop_proxies
  if [ -n "$site_pid" ]; then
    kill "$site_pid" 2>/dev/null || true
    wait "$site_pid" 2>/dev/null || true
  fi
  # nspawn mounts in a mount namespace of its own; whatever still shows inside the folder is
  # unmounted first, and a folder that stays mounted is left in place rather than emptied.
  quorvel_remove_root "$tmp" || true
}
trap cleanup EXIT
step_start=$SECONDS

# -- The package and a fresh root.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(date +%s)}
bash "$source_dir/packaging/make-packages" "$build" "$tmp/packages" >"$tmp/make-packages.log" 2>&1 ||
  fatal "make-packages" "$tmp/make-packages.log"
deb=$(ls "$tmp"/packages/quorvel-bridge_*.deb)
mkdir "$root"
tar -C "$root" -xf "$service_root"
# Not /tmp: a container may mount a tmpfs there.
cp "$deb" "$root/root/quorvel-bridge.deb"
step_done "package and fresh root"

# -- The stand-in website, in a network namespace of its own.
site_log=$tmp/devsite.log
site_port=8780
# Its two simulated printers on the usual ports, and a third at a port that nothing in the
# container listens on: the service's state line must name it as failing.
cat >"$tmp/printers.json" <<'JSON'
{"printers": [
  {"id": "bench-klipper", "name": "Bench Klipper", "kind": "klipper", "port": 7125},
  {"id": "bench-octoprint", "name": "Bench OctoPrint", "kind": "octoprint", "port": 5000,
   "apiKey": "DEVSITE-OCTOPRINT-KEY", "offsetSeconds": 48},
  {"id": "bench-2", "name": "Bench 2", "kind": "klipper", "host": "127.0.0.1", "port": 7126}
]}
JSON
unshare --net bash -c 'ip link set lo up && exec "$@"' devsite "$devsite" --port "$site_port" \
  --printers "$tmp/printers.json" --hold-ms 200 >"$site_log" 2>&1 &
site_pid=$!
site_url=http://127.0.0.1:$site_port
deadline=$((SECONDS + 10))
while [ "$SECONDS" -lt "$deadline" ] && ! grep -q '^Pairing code: ' "$site_log"; do
  alive "$site_pid" || fatal "quorvel-devsite did not start" "$site_log"
  sleep 0.1
done
grep -q '^Pairing code: ' "$site_log" || fatal "quorvel-devsite printed no pairing code in 10 s" \
  "$site_log"
# pairing_code: the code the website offers now (its latest "Pairing code: " in the log).
pairing_code() {
  grep -o 'Pairing code: [A-Za-z0-9_-]*' "$site_log" | tail -n 1 | cut -d' ' -f3
}
# site_post PATH: a POST without a body to the website, from its own namespace.
site_post() {
  # shellcheck disable=SC2016 # expanded by the inner bash
  nsenter --net="/proc/$site_pid/ns/net" timeout 10 bash -c \
    'exec 3<>"/dev/tcp/127.0.0.1/$0" && printf "POST %s HTTP/1.0\r\nContent-Length: 0\r\n\r\n" \
       "$1" >&3 && head -n 1 <&3' "$site_port" "$1"
}

# -- The container.
# forward_ports: in the container's network namespace, 127.0.0.1 on the website's and the
# printers' ports leads to the same ports in the website's namespace. systemd-socket-activate
# makes the listening socket in the container's namespace and hands it on through nsenter, which
# moves only the proxy's own connections into the website's namespace.
forward_ports() {
  local port
  for port in "$site_port" 7125 5000; do
    nsenter --net="/proc/$leader/ns/net" systemd-socket-activate -l "127.0.0.1:$port" \
      nsenter --net="/proc/$site_pid/ns/net" "$proxyd" "127.0.0.1:$port" \
      >>"$tmp/proxies.log" 2>&1 &
    proxy_pids+=($!)
  done
}
# find_leader: the container's first process as this machine sees it: a descendant of nspawn that
# is process 1 of its own PID namespace and already runs systemd.
find_leader() {
  local pid
  pid=$(awk -v top="$nspawn_pid" '
    FNR == 1 { split(FILENAME, part, "/"); pid = part[3] }
    $1 == "PPid:" { parent[pid] = $2 }
    $1 == "NSpid:" { inner[pid] = $NF }
    END {
      below[top] = 1
      for (grown = 1; grown;) {
        grown = 0
        for (p in parent) if (!(p in below) && (parent[p] in below)) { below[p] = 1; grown = 1 }
      }
      for (p in below) if (p != top && inner[p] == 1) print p
    }' /proc/[0-9]*/status 2>/dev/null | head -n 1)
  [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd ] && echo "$pid"
}
# boot: starts the container and waits, at most 60 s, until systemd in it says the system runs
# (or runs degraded: a unit failed, listed for the record). Fails with the reason in boot_fault.
boot_fault=
# last_word LOG: nspawn's last two lines that tell something, on one line (it ends with a
# warning about the propagation folder it cannot remove, which is no fault of the boot).
last_word() {
  grep -v 'Attempted to remove disk file system' "$1" | tail -n 2 | paste -sd ' ' -
}
boot() {
  local log=$tmp/boot-$((++boots)).log deadline=$((SECONDS + 60)) state=
  systemd-nspawn -b --register=no --keep-unit --private-network --console=read-only \
    -M "$machine" -D "$root" </dev/null >"$log" 2>&1 &
  nspawn_pid=$!
  leader=
  while [ -z "$leader" ] && [ "$SECONDS" -lt "$deadline" ]; do
    alive "$nspawn_pid" || { boot_fault="systemd-nspawn ended: $(last_word "$log")"; return 1; }
    leader=$(find_leader) || sleep 0.2
  done
  [ -n "$leader" ] || { boot_fault="no systemd in the container after 60 s"; return 1; }
  forward_ports
  while [ "$SECONDS" -lt "$deadline" ]; do
    # timeout takes 0 for no limit: the loop's condition keeps the limit at 1 s or more.
    state=$(timeout $((deadline - SECONDS)) nsenter -t "$leader" -a "${container_env[@]}" \
      systemctl is-system-running --wait 2>/dev/null) || true
    case "$state" in
      running) return 0 ;;
      degraded)
        echo "   the container runs degraded; failed units:" \
          "$(in_container systemctl --failed --no-legend --plain | awk '{ printf " %s", $1 }')"
        return 0
        ;;
    esac
    alive "$leader" || break
    sleep 0.5
  done
  boot_fault="systemd in the container says \"$state\" after 60 s ($(last_word "$log"))"
  return 1
}

# -- Setting the service up.
# set_up CODE NAME LOG: the package's own set-up command.
set_up() {
  timeout 120 nsenter -t "$leader" -a "${container_env[@]}" \
    quorvel-printers setup -code "$1" -url "$site_url" -name "$2" >"$3" 2>&1
}
# check_install: what the package's install leaves: the account, and the service enabled
# but not running, since nothing is paired yet.
check_install() {
  expect "the package made the system account _quorvel" eval 'in_container id -u _quorvel >/dev/null'
  expect "the package enabled the service" \
    test "$(in_container systemctl is-enabled quorvel-bridge 2>/dev/null)" = enabled
  expect "unpaired, the service does not run" test "$(service_state)" != active
}
# exposure_check EXPOSURE: the unit must score 1.5 at most.
exposure_check() {
  awk -v e="$1" 'BEGIN { exit !(e + 0 <= 1.5) }'
}

# device_in_pairing_file: the device id in the service's pairing file, "" without one.
device_in_pairing_file() {
  sed -n 's/.*"deviceId": *"\([^"]*\)".*/\1/p' "$root/var/lib/quorvel/bridge.json" 2>/dev/null |
    head -n 1
}
# paired_device: the device the website paired last (from its log).
paired_device() {
  sed -n 's/.*paired with .*(device \([A-Za-z0-9_]*\),.*/\1/p' "$site_log" | tail -n 1
}
# status_reports_since LINE PRINTER: how many report lines of PRINTER after line LINE of the
# website's log carry a status, not an error.
status_reports_since() {
  tail -n +"$(($1 + 1))" "$site_log" | grep "  report $2 (" | grep -vc '): error ' || true
}
# wait_for_reports LINE: waits, at most 60 s, until the website has a status report of each
# simulated printer after line LINE of its log.
wait_for_reports() {
  local deadline=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if [ "$(status_reports_since "$1" "Bench Klipper")" -gt 0 ] &&
      [ "$(status_reports_since "$1" "Bench OctoPrint")" -gt 0 ]; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}
log_lines() { wc -l <"$site_log"; }
owner_and_mode() {  # owner_and_mode [FILE]: of the pairing file by default
  in_container stat -c '%U %a' "${1:-/var/lib/quorvel/bridge.json}" 2>/dev/null || true
}
service_state() {
  in_container systemctl is-active quorvel-bridge 2>/dev/null || true
}
# state_line: the service's one-line state, as `systemctl status` shows it.
state_line() {
  in_container systemctl show --property=StatusText --value quorvel-bridge 2>/dev/null || true
}
# wait_for_state_line TEXT: waits, at most 40 s, until the state line is TEXT.
wait_for_state_line() {
  local deadline=$((SECONDS + 40))
  while [ "$SECONDS" -lt "$deadline" ]; do
    [ "$(state_line)" = "$1" ] && return 0
    sleep 0.2
  done
  return 1
}
# status_heading: the first line of `systemctl status` (the unit's name and description).
status_heading() {
  in_container systemctl status --no-pager --lines=0 quorvel-bridge 2>/dev/null | head -n 1 || true
}
journal_log=$tmp/journal.log
show_journal() {
  in_container journalctl -b --no-pager -u quorvel-bridge >"$journal_log" 2>&1 || true
  echo "$journal_log"
}

# -- First boot.
if ! boot; then
  echo "SKIP: this machine cannot boot a container: $boot_fault"
  exit 77
fi
step_done "boot"

install_log=$tmp/dpkg.log
in_container dpkg -i /root/quorvel-bridge.deb >"$install_log" 2>&1 ||
  fatal "dpkg -i $(basename "$deb") in the container" "$install_log"
echo "ok   dpkg installs $(basename "$deb") in the container"
check_install
# Before the first set-up systemctl status shows the unit's description and an unmet condition.
heading=$(status_heading)
echo "     before the set-up: $heading"
expect "systemctl status names the set-up before there is one" \
  eval '[[ "$heading" == *"(pair it with: sudo quorvel-printers setup)" ]]'
step_done "install"

setup_log=$tmp/setup-1.log
first_code=$(pairing_code)
expect "the set-up with the website's code succeeds" --show "$setup_log" \
  set_up "$first_code" "Service Test" "$setup_log"
expect "it saw the service's first poll succeed" --show "$setup_log" \
  grep -q '^The bridge reached the website and reports' "$setup_log"
failing_line="Reporting 3 printers, 1 failing: Bench 2: could not connect"
expect "and says what that poll reported" --show "$setup_log" \
  grep -qF "Its first poll: $failing_line (" "$setup_log"
echo "     state line: $(state_line)"
expect "the state line names the failing printer" test "$(state_line)" = "$failing_line"
# Reports from here on are the service's: whatever reported during the set-up has ended.
mark=$(log_lines)
expect "it lists the simulated printers on this computer's usual ports" --show "$setup_log" \
  grep -Eq 'klipper +127\.0\.0\.1 +7125' "$setup_log"
expect "and the OctoPrint one" grep -Eq 'octoprint +127\.0\.0\.1 +5000' "$setup_log"
first_device=$(paired_device)
expect "the website paired a device with the code" test -n "$first_device"
expect "the pairing file holds that device" test "$(device_in_pairing_file)" = "$first_device"
expect "the pairing file belongs to _quorvel, mode 0600" test "$(owner_and_mode)" = "_quorvel 600"
expect "the website gets status reports of both printers from the service" \
  --show "$site_log" wait_for_reports "$mark"
expect "the service is active" --show "$(show_journal)" test "$(service_state)" = active
expect "its log beside the pairing file has the printers' status lines" \
  grep -q '^.* Bench Klipper: [a-z]' "$root/var/lib/quorvel/bridge.log"
expect "and belongs to _quorvel, mode 0600" \
  test "$(owner_and_mode /var/lib/quorvel/bridge.log)" = "_quorvel 600"
step_done "set-up and first reports"

# -- Reboot: the service starts by itself and reports as the same device.
in_container systemctl reboot >/dev/null 2>&1 || true
deadline=$((SECONDS + 60))
while [ "$SECONDS" -lt "$deadline" ] && alive "$nspawn_pid"; do
  sleep 0.1
done
# Ends the container all the same if it did not reboot within 60 s, and takes nspawn's status.
stop_container
expect "the container rebooted (nspawn ends with 133 on a reboot)" test "$nspawn_status" = 133
mark=$(log_lines)
boot || fatal "the container boots again: $boot_fault" "$tmp/boot-$boots.log"
step_done "reboot"
expect "after the reboot the website gets status reports again, with no command" \
  --show "$site_log" wait_for_reports "$mark"
expect "the service is active after the reboot" --show "$(show_journal)" \
  test "$(service_state)" = active
expect "it reports as the same device" test "$(device_in_pairing_file)" = "$first_device"
step_done "reports after the reboot"

# -- Paired again: the website disconnects the device and offers a new code.
expect "the website disconnects the device" eval 'site_post /disconnect | grep -q " 303 "'
second_code=$(pairing_code)
expect "and offers a new code" test "$second_code" != "$first_code"
# After the third refused poll (some 10 s) the state line says what to do; the log keeps its words.
disconnected_line="Disconnected in Printers: make a new pairing code on the website's Printers page, then run sudo quorvel-printers setup -code CODE"
expect "after the disconnect the state line names setup with a new code" \
  wait_for_state_line "$disconnected_line"
echo "     state line: $(state_line)"
expect "the log keeps the bridge's own words" grep -q \
  ' This computer was disconnected in Printers. Enter a new pairing code to reconnect.$' \
  "$root/var/lib/quorvel/bridge.log"
setup_log=$tmp/setup-2.log
expect "the set-up with the new code succeeds" --show "$setup_log" \
  set_up "$second_code" "Service Test 2" "$setup_log"
mark=$(log_lines)
second_device=$(paired_device)
expect "the website paired a new device" test -n "$second_device" -a \
  "$second_device" != "$first_device"
expect "the pairing file holds the new device" test "$(device_in_pairing_file)" = "$second_device"
expect "the pairing file still belongs to _quorvel, mode 0600" \
  test "$(owner_and_mode)" = "_quorvel 600"
# The website takes reports from its paired device only: a report after the new pairing is the
# new device's.
expect "the website gets status reports from the new device" --show "$site_log" \
  wait_for_reports "$mark"
expect "the service is active" --show "$(show_journal)" test "$(service_state)" = active
step_done "paired again"

# -- The unit's sandboxing, as systemd-analyze rates it.
in_container systemd-analyze security --no-pager quorvel-bridge.service >"$tmp/security.log" 2>&1 ||
  true
exposure=$(sed -n 's/.*Overall exposure level for quorvel-bridge.service: \([0-9.]*\).*/\1/p' \
  "$tmp/security.log")
echo "     systemd-analyze security: overall exposure ${exposure:-unknown}"
expect "systemd-analyze rates the unit's exposure" --show "$tmp/security.log" test -n "$exposure"
expect "the exposure is at most 1.5" \
  exposure_check "${exposure:-99}"
# The limits that keep the bridge from crowding out Klipper, as systemd applies them.
limits=$(in_container systemctl show --property=MemoryMax,MemorySwapMax,CPUWeight,Nice \
  quorvel-bridge | sort | paste -sd ' ' -)
expect "systemd applies the memory and processor limits ($limits)" \
  test "$limits" = "CPUWeight=20 MemoryMax=134217728 MemorySwapMax=0 Nice=10"
# For the record: what the service's cgroup holds now and held at most (page cache included).
cgroup=/sys/fs/cgroup$(in_container systemctl show --property=ControlGroup --value quorvel-bridge)
echo "     the service's memory: current $(in_container cat "$cgroup/memory.current" 2>/dev/null ||
  echo unknown) bytes, peak $(in_container cat "$cgroup/memory.peak" 2>/dev/null || echo unknown)"

stop_container
step_done "power off"

finish "system service"
