#!/usr/bin/env bash
# The packages' logrotate rules, run by the real logrotate against made-up home folders and state
# files of their own.
# - A user's log, rotated as that user by the rule of the user unit quorvel-bridge-logrotate
#   (run here as the unit runs it: in the folder of its WorkingDirectory, with its ExecStart):
#   nothing happens to missing or young logs, a log past 10 MiB or a week old is moved aside and
#   compressed (no new file: the bridge makes one with its next line), four rotations are kept,
#   an empty log stays; with XDG_CONFIG_HOME set, the log there is the one rotated.
# - The system rule rotates the system service's log, as its account, and nothing in a folder
#   that a user controls: not a user's own log, and not the service's log reached through a
#   user's ~/.config/quorvel that links to the service's folder.
# Usage: logrotate_test.sh SYSTEM_RULE USER_RULE ROTATION_SERVICE_TEMPLATE
set -euo pipefail
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
system_rule=$1
user_rule=$2
rotation_unit=$3
command -v logrotate >/dev/null || { echo "FAIL: logrotate is not installed"; exit 1; }

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
chmod 755 "$root"

# As root (CI), the homes belong to another user, as on a shop computer: logrotate runs as that
# user for the user's rule, and what it leaves must still be that user's. The system service's
# account is played by the same user.
owner=$(id -un)
owner_group=$(id -gn)
as_owner=()
if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1; then
  owner=nobody
  owner_group=$(id -gn nobody)
  as_owner=(setpriv --reuid="$owner" --regid="$owner_group" --clear-groups --)
fi

first_line() { gzip -dc "$1" | head -n 1; }
mode_and_owner() { stat -c '%a %U' "$1"; }
big_log() {  # big_log PATH MARK: a log past 10 MiB whose first line tells it apart
  { echo "$2"; head -c $((10 * 1024 * 1024 + 1)) /dev/zero | tr '\0' x; } >"$1"
  chmod 600 "$1"
}

# -- A user's log, as the user unit rotates it.
# The rule as installed: owned by root and read by every user.
cp "$user_rule" "$root/user-rule"
chmod 644 "$root/user-rule"
# What the unit runs, and where: its WorkingDirectory and ExecStart with the user manager's
# specifiers filled in (%E: XDG_CONFIG_HOME, by default ~/.config; %S: XDG_STATE_HOME, by default
# ~/.local/state) and the rule's installed path.
unit_line() { sed -n "s/^$1=//p" "$rotation_unit"; }
working_directory=$(unit_line WorkingDirectory)
exec_start=$(unit_line ExecStart)
[ -n "$working_directory" ] && [ -n "$exec_start" ] ||
  { echo "FAIL: $rotation_unit has no WorkingDirectory or ExecStart"; exit 1; }
read -r -a command_words <<<"$exec_start"
command -v "${command_words[0]}" >/dev/null ||
  { echo "FAIL: the unit runs ${command_words[0]}, which is not installed"; exit 1; }
home=$root/home/alice
mkdir -p "$home/.config/quorvel" "$home/.local/state/quorvel-bridge"
chmod 755 "$root/home"
chmod 700 "$home/.config" "$home/.config/quorvel" "$home/.local/state/quorvel-bridge"
chown -R "$owner:$owner_group" "$home"
# rotate_as_user CONFIG_HOME [OPTION...]: runs the unit's command as the user, as a user manager
# whose XDG_CONFIG_HOME is CONFIG_HOME runs it.
rotate_as_user() {
  local config_home=$1 words=() word
  shift
  for word in "${command_words[@]}"; do
    word=${word//%E/$config_home}
    word=${word//%S/$home/.local/state}
    word=${word//@QUORVEL_USER_LOGROTATE_RULE@/$root/user-rule}
    words+=("$word")
  done
  (cd "${working_directory//%E/$config_home}" &&
    "${as_owner[@]}" "${words[0]}" "$@" "${words[@]:1}") >"$root/out" 2>&1 ||
    { cat "$root/out"; return 1; }
  [ ! -s "$root/out" ] || cat "$root/out"
}
state=$home/.local/state/quorvel-bridge/logrotate.state
log=$home/.config/quorvel/bridge.log
write_log() {  # write_log BYTES MARK: a log of that size whose first line tells it apart
  { echo "$2"; head -c "$1" /dev/zero | tr '\0' x; } >"$log"
  chmod 600 "$log"
  chown "$owner:$owner_group" "$log"
}
rotate() { rotate_as_user "$home/.config" "$@"; }

write_log 1000 young
expect "a young log: logrotate succeeds" rotate
expect "a young log stays" test "$(head -n 1 "$log")" = young
expect "a young log is not rotated" test ! -e "$log.1.gz"
expect "the state file is the user's" test "$(mode_and_owner "$state" | cut -d' ' -f2)" = "$owner"

big_log "$log" big
chown "$owner:$owner_group" "$log"
expect "a log past 10 MiB: logrotate succeeds" rotate
expect "a log past 10 MiB is moved aside" test ! -e "$log"
expect "and compressed" test "$(first_line "$log.1.gz")" = big
expect "whole" test "$(gzip -dc "$log.1.gz" | wc -c)" -eq $((10 * 1024 * 1024 + 1 + 4))
expect "keeping its owner and owner-only mode" test "$(mode_and_owner "$log.1.gz")" = "600 $owner"
expect "no uncompressed copy is left" test ! -e "$log.1"

# A week later: the state file remembers the last rotation eight days back. The rule names the
# log relative to the folder it runs in, and so does the state file.
write_log 1000 week
grep -q '^"bridge.log" ' "$state" || { echo "FAIL: the state file does not list the log"; exit 1; }
sed -i "s|^\(\"bridge.log\"\) .*|\1 $(date -d '8 days ago' +%Y-%-m-%-d-%-H:%-M:%-S)|" "$state"
expect "a week-old log: logrotate succeeds" rotate
expect "a week-old log is rotated" test "$(first_line "$log.1.gz")" = week
expect "the one before moves on" test "$(first_line "$log.2.gz")" = big

for round in 3 4 5 6; do
  write_log 1000 "round $round"
  expect "forced rotation $round" rotate --force
done
expect "four rotations are kept" test "$(first_line "$log.1.gz")" = "round 6" -a \
  "$(first_line "$log.4.gz")" = "round 3"
expect "the fifth is removed" test ! -e "$log.5.gz"

: >"$log"
expect "an empty log: logrotate succeeds" rotate --force
expect "an empty log is left alone" test -e "$log" -a ! -s "$log" -a \
  "$(first_line "$log.1.gz")" = "round 6"

# With XDG_CONFIG_HOME set for the user's manager (and so for the bridge it runs), the log in
# that folder is the one rotated.
elsewhere=$home/cfg/quorvel
mkdir -p "$elsewhere"
chmod 700 "$home/cfg" "$elsewhere"
big_log "$elsewhere/bridge.log" elsewhere
chown -R "$owner:$owner_group" "$home/cfg"
expect "a log under XDG_CONFIG_HOME: logrotate succeeds" rotate_as_user "$home/cfg"
expect "the log under XDG_CONFIG_HOME is rotated" \
  test "$(first_line "$elsewhere/bridge.log.1.gz")" = elsewhere

# -- The system service's log, by the system rule, run by root.
# The rule as installed, with its folders moved under the test's root.
sed -e "s|/home/|$root/home/|g" -e "s|/root/|$root/root/|g" \
  -e "s|^/var/lib/quorvel/|$root/var/lib/quorvel/|" \
  -e "s|^\(\s*su\) _quorvel _quorvel$|\1 $owner $owner_group|" "$system_rule" >"$root/rule"
chmod 600 "$root/rule"
grep -q "^$root/var/lib/quorvel/bridge.log " "$root/rule" ||
  { echo "FAIL: the system rule names no log of the system service"; exit 1; }
grep -q "^\s*su $owner $owner_group$" "$root/rule" ||
  { echo "FAIL: the system service's log is not rotated as its account"; exit 1; }
expect "the system rule names only the system service's log" \
  test "$(grep -v '^\s*#' "$root/rule" | grep -c '{')" -eq 1
system_state=$root/system-state
rotate_system() {
  logrotate --verbose --state "$system_state" "$@" "$root/rule" >"$root/out" 2>&1 ||
    { cat "$root/out"; return 1; }
}
service=$root/var/lib/quorvel
mkdir -p "$service"
chmod 755 "$root/var" "$root/var/lib"
big_log "$service/bridge.log" service
chmod 700 "$service"
chown -R "$owner:$owner_group" "$service"
# Two users' folders meanwhile: alice's with a log of her own past 10 MiB, and bob's
# ~/.config/quorvel a link to the service's folder (which the service's account, not bob,
# controls: root must not reach it through bob's folder either).
rm -f "$log".*.gz
big_log "$log" "alice's own"
chown "$owner:$owner_group" "$log"
alice_before=$(sha256sum "$log")
mkdir -p "$root/home/bob/.config"
ln -s "$service" "$root/home/bob/.config/quorvel"
chown -R -h "$owner:$owner_group" "$root/home/bob"
expect "the service's log past 10 MiB: logrotate succeeds" rotate_system
expect "the service's log is moved aside and compressed" test ! -e "$service/bridge.log" -a \
  "$(first_line "$service/bridge.log.1.gz")" = service
expect "as the service's account" test "$(mode_and_owner "$service/bridge.log.1.gz")" = "600 $owner"
expect "root's logrotate considers no file in a user's folder" \
  test -z "$(grep -F "$root/home/" "$root/out" "$system_state")"
expect "a user's log is left to the user" \
  test "$(sha256sum "$log")" = "$alice_before" -a ! -e "$log.1.gz"
big_log "$service/bridge.log" "service again"
chown "$owner:$owner_group" "$service/bridge.log"
expect "forced, root's logrotate succeeds" rotate_system --force
expect "and still considers no file in a user's folder" \
  test -z "$(grep -F "$root/home/" "$root/out" "$system_state")"
if [ "$(id -u)" -eq 0 ] && [ "$owner" != root ]; then
  # The account's folder is the account's to fill: a log that is a link to root's file must not
  # make root's logrotate move, compress or empty that file.
  secret=$root/secret
  big_log "$secret" secret
  before=$(sha256sum "$secret")
  rm -f "$service/bridge.log"
  ln -s "$secret" "$service/bridge.log"
  chown -h "$owner:$owner_group" "$service/bridge.log"
  logrotate --state "$system_state" --force "$root/rule" >"$root/out" 2>&1 || true
  expect "a log that is a link to root's file leaves that file as it was" \
    test -f "$secret" -a "$(sha256sum "$secret")" = "$before" -a ! -e "$secret.1.gz"
  rm -f "$service/bridge.log"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; the rules as tested:"
  cat "$root/user-rule" "$root/rule"
  exit 1
fi
echo "logrotate rules: all checks passed"
