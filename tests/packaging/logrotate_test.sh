#!/usr/bin/env bash
# The packages' logrotate rule, run by the real logrotate against a made-up home folder and a
# state file of its own: nothing happens to missing or young logs, a log past 10 MiB or a week
# old is moved aside and compressed (no new file: the bridge makes one with its next line),
# four rotations are kept, an empty log stays. Usage: logrotate_test.sh RULE
set -euo pipefail
rule=$1
command -v logrotate >/dev/null || { echo "FAIL: logrotate is not installed"; exit 1; }

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
home=$root/home/alice
folder=$home/.config/quorvel
log=$folder/bridge.log
mkdir -p "$folder" "$root/home/bob"  # bob has never run the bridge: his log is missing
# As on a computer, the service's account can reach /var/lib, where its folder is missing yet.
mkdir -p "$root/var/lib"
chmod 755 "$root" "$root/var" "$root/var/lib"
chmod 700 "$home/.config" "$folder"

# As root (CI), the home belongs to another user, as on a shop computer: what logrotate leaves
# must still be that user's. The system service's account is played by the same user.
owner=$(id -un)
owner_group=$(id -gn)
if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1; then
  owner=nobody
  owner_group=$(id -gn nobody)
fi

# The rule as installed, with its folders moved under the test's root.
sed -e "s|/home/|$root/home/|g" -e "s|/root/|$root/root/|g" \
  -e "s|^/var/lib/quorvel/|$root/var/lib/quorvel/|" \
  -e "s|^\(\s*su\) _quorvel _quorvel$|\1 $owner $owner_group|" "$rule" >"$root/rule"
chmod 600 "$root/rule"
grep -q "^$root/home/\*/.config/quorvel/bridge.log " "$root/rule" ||
  { echo "FAIL: the rule names no users' logs under /home"; exit 1; }
grep -q "^$root/var/lib/quorvel/bridge.log " "$root/rule" ||
  { echo "FAIL: the rule names no log of the system service"; exit 1; }
grep -q "^\s*su $owner $owner_group$" "$root/rule" ||
  { echo "FAIL: the system service's log is not rotated as its account"; exit 1; }

failures=0
expect() {  # expect WHAT CONDITION...
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
write_log() {  # write_log BYTES MARK: a log of that size whose first line tells it apart
  { echo "$2"; head -c "$1" /dev/zero | tr '\0' x; } >"$log"
  chmod 600 "$log"
  chown -R "$owner" "$home"
}
rotate() {
  logrotate --state "$root/state" "$@" "$root/rule" >"$root/out" 2>&1 || { cat "$root/out"; return 1; }
  [ ! -s "$root/out" ] || cat "$root/out"
}
first_line() { gzip -dc "$1" | head -n 1; }
mode_and_owner() { stat -c '%a %U' "$1"; }

write_log 1000 young
expect "a young log and a missing one: logrotate succeeds" rotate
expect "a young log stays" test "$(head -n 1 "$log")" = young
expect "a young log is not rotated" test ! -e "$log.1.gz"

write_log $((10 * 1024 * 1024 + 1)) big
expect "a log past 10 MiB: logrotate succeeds" rotate
expect "a log past 10 MiB is moved aside" test ! -e "$log"
expect "and compressed" test "$(first_line "$log.1.gz")" = big
expect "whole" test "$(gzip -dc "$log.1.gz" | wc -c)" -eq $((10 * 1024 * 1024 + 1 + 4))
expect "keeping its owner and owner-only mode" test "$(mode_and_owner "$log.1.gz")" = "600 $owner"
expect "no uncompressed copy is left" test ! -e "$log.1"

# A week later: the state file remembers the last rotation eight days back.
write_log 1000 week
sed -i "s|^\(\"$log\"\) .*|\1 $(date -d '8 days ago' +%Y-%-m-%-d-%-H:%-M:%-S)|" "$root/state"
grep -q "^\"$log\" " "$root/state" || { echo "FAIL: the state file does not list the log"; exit 1; }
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

# The system service's log: rotated as its account, in the account's folder.
service=$root/var/lib/quorvel
mkdir -p "$service"
{ echo service; head -c $((10 * 1024 * 1024 + 1)) /dev/zero | tr '\0' x; } >"$service/bridge.log"
chmod 700 "$service"
chmod 600 "$service/bridge.log"
chown -R "$owner:$owner_group" "$service"
expect "the service's log past 10 MiB: logrotate succeeds" rotate
expect "the service's log is moved aside and compressed" test ! -e "$service/bridge.log" -a \
  "$(first_line "$service/bridge.log.1.gz")" = service
expect "as the service's account" test "$(mode_and_owner "$service/bridge.log.1.gz")" = "600 $owner"
if [ "$(id -u)" -eq 0 ] && [ "$owner" != root ]; then
  # The account's folder is the account's to fill: a log that is a link to root's file must not
  # make root's logrotate move, compress or empty that file.
  secret=$root/secret
  { echo secret; head -c $((10 * 1024 * 1024 + 1)) /dev/zero | tr '\0' x; } >"$secret"
  chmod 600 "$secret"
  before=$(sha256sum "$secret")
  ln -s "$secret" "$service/bridge.log"
  chown -h "$owner:$owner_group" "$service/bridge.log"
  logrotate --state "$root/state" --force "$root/rule" >"$root/out" 2>&1 || true
  expect "a log that is a link to root's file leaves that file as it was" \
    test -f "$secret" -a "$(sha256sum "$secret")" = "$before" -a ! -e "$secret.1.gz"
  rm -f "$service/bridge.log"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; the rule as tested:"
  cat "$root/rule"
  exit 1
fi
echo "logrotate rule: all checks passed"
