#!/usr/bin/env bash
# The packages' apt repository, end to end and without any network: the build's own program is
# packed into a .deb with packaging/make-packages, and a repository made of it with
# packaging/make-apt-repository (signed by a throw-away key made here) is served to apt-get as
# a file: source. apt-get runs with a configuration, lists, cache and dpkg database of its own
# and installs into a private root, so the machine's own packages are never touched: it must
# refuse the repository when the signature is not the trusted key's or does not match, install
# the package, and upgrade it to a higher version (the same .deb repacked). A shop user's
# pairing file and log in the private root stay byte for byte the same throughout, and so does
# an administrator's edit of the logrotate rule (a conffile).
# Usage: apt_repository_test.sh SOURCE_DIR BUILD_DIR
# Needs root, or unprivileged user namespaces (it then runs as root in one); else it is skipped
# with status 77.
set -euo pipefail
source_dir=$1
build=$2
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

if [ "$(id -u)" -ne 0 ]; then
  # dpkg makes the installed files root's: a user namespace where this user is root is enough.
  if [ -z "${QUORVEL_APT_TEST_IN_NAMESPACE:-}" ] && unshare --user --map-root-user true 2>/dev/null
  then
    QUORVEL_APT_TEST_IN_NAMESPACE=1 exec unshare --user --map-root-user bash "$0" "$@"
  fi
  skip "dpkg needs root to install, and this user ($(id -un)) is not root and may not" \
    "make a user namespace (unshare --user --map-root-user) to be root in."
fi
for tool in apt-get apt-ftparchive gpg dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed"; exit 1; }
done

tmp=$(mktemp -d)
cleanup() {
  GNUPGHOME=$tmp/gnupg gpgconf --kill gpg-agent 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# What the machine itself has of the package, to show afterwards that nothing changed there.
system_state() {
  dpkg-query -W -f='${Package} ${Version} ${Status}\n' quorvel-bridge 2>&1 || true
  sha256sum /usr/bin/quorvel-bridge /etc/logrotate.d/quorvel-bridge 2>&1 || true
  getent passwd _quorvel || true
  ls -l /etc/systemd/system/multi-user.target.wants/quorvel-bridge.service 2>&1 || true
}
system_state >"$tmp/system-before"

# -- The packages: the build's program as version V1, and the same .deb repacked as V2.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(date +%s)}
bash "$source_dir/packaging/make-packages" "$build" "$tmp/v1" >"$tmp/make-packages.log" 2>&1 ||
  { cat "$tmp/make-packages.log"; echo "FAIL: make-packages"; exit 1; }
deb_v1=$(ls "$tmp"/v1/quorvel-bridge_*.deb)
v1=$(dpkg-deb -f "$deb_v1" Version)
v2=$v1+1
dpkg-deb -R "$deb_v1" "$tmp/repack"
sed -i "s/^Version: .*/Version: $v2/" "$tmp/repack/DEBIAN/control"
mkdir "$tmp/v2"
deb_v2=$tmp/v2/$(basename "$deb_v1" | sed "s/_${v1}_/_${v2}_/")
dpkg-deb --root-owner-group --build "$tmp/repack" "$deb_v2" >/dev/null

# -- Two throw-away keys: the packager's, which the shop trusts, and a stranger's.
export GNUPGHOME=$tmp/gnupg
mkdir -m 700 "$GNUPGHOME"
make_key() {
  gpg --batch --quiet --pinentry-mode loopback --passphrase '' --quick-generate-key "$1" \
    ed25519 sign 1d 2>/dev/null
  gpg --batch --with-colons --list-keys "$1" 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }'
}
packager=$(make_key "Packager <packager@example.invalid>")
stranger=$(make_key "Stranger <stranger@example.invalid>")

make_repo() {  # make_repo NAME KEY DEB
  QUORVEL_APT_SIGNING_KEY=$2 bash "$source_dir/packaging/make-apt-repository" "$tmp/$1" "$3" \
    >"$tmp/$1.log" 2>&1 || { cat "$tmp/$1.log"; echo "FAIL: make-apt-repository $1"; exit 1; }
}
make_repo good-v1 "$packager" "$deb_v1"
make_repo good-v2 "$packager" "$deb_v2"
make_repo stranger-v2 "$stranger" "$deb_v2"
# The packager's repository with its Release text changed after signing.
cp -a "$tmp/good-v1" "$tmp/altered-v1"
sed -i 's/^Label: Quorvel$/Label: Quorvel!/' "$tmp/altered-v1/dists/bookworm/InRelease" \
  "$tmp/altered-v1/dists/bookworm/Release"
grep -q '^Label: Quorvel!$' "$tmp/altered-v1/dists/bookworm/InRelease" ||
  { echo "FAIL: the InRelease file has no Label line to alter"; exit 1; }

# -- The shop computer: a private root whose dpkg database starts as a copy of the machine's
# (so that the package's Depends are met as they are here), apt's own folders, and the
# repository's key where a shop would keep it.
root=$tmp/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
cp /var/lib/dpkg/status "$root/var/lib/dpkg/status"
[ ! -f /var/lib/dpkg/arch ] || cp /var/lib/dpkg/arch "$root/var/lib/dpkg/arch"
: >"$root/var/lib/dpkg/available"
apt_dir=$tmp/apt
mkdir -p "$apt_dir/etc/apt/apt.conf.d" "$apt_dir/etc/apt/sources.list.d" \
  "$apt_dir/etc/apt/preferences.d" "$apt_dir/etc/apt/trusted.gpg.d" \
  "$apt_dir/etc/apt/keyrings" "$apt_dir/var/lib/apt/lists/partial" \
  "$apt_dir/var/cache/apt/archives/partial" "$apt_dir/var/log/apt"
cp "$tmp/good-v1/quorvel-archive-keyring.gpg" "$apt_dir/etc/apt/keyrings/"
cat >"$apt_dir/etc/apt/sources.list.d/quorvel.sources" <<EOF
Types: deb
URIs: file:$tmp/served
Suites: bookworm
Components: main
Signed-By: $apt_dir/etc/apt/keyrings/quorvel-archive-keyring.gpg
EOF
cat >"$tmp/apt.conf" <<EOF
Dir "$apt_dir/";
Dir::State::status "$root/var/lib/dpkg/status";
DPkg::Options:: "--root=$root";
DPkg::Options:: "--force-confold";
DPkg::Options:: "--force-script-chrootless";
DPkg::Use-Pty "false";
APT::Sandbox::User "root";
APT::Install-Recommends "false";
Acquire::Languages "none";
EOF
export APT_CONFIG=$tmp/apt.conf DEBIAN_FRONTEND=noninteractive

# A shop user who ran the bridge before: pairing file, its backup and a log.
user_dir=$root/home/shop/.config/quorvel
mkdir -p "$user_dir"
printf '{\n  "origin": "%s",\n  "deviceId": "dev-1",\n  "deviceSecret": "s3cret"\n}' \
  https://quorvel.com >"$user_dir/bridge.json"
cp "$user_dir/bridge.json" "$user_dir/bridge.json.bak"
printf '2026-12-01 08:00:00 Bench 2: printing\n2026-12-01 08:00:01 Bench 3: standby\n' \
  >"$user_dir/bridge.log"
chmod 600 "$user_dir"/*
(cd "$root/home/shop" && find . -type f -exec sha256sum {} + | LC_ALL=C sort) >"$tmp/user-before"
user_files_unchanged() {
  (cd "$root/home/shop" && find . -type f -exec sha256sum {} + | LC_ALL=C sort) >"$tmp/user-now"
  cmp -s "$tmp/user-before" "$tmp/user-now"
}

serve() { rm -rf "$tmp/served"; cp -a "$tmp/$1" "$tmp/served"; }
# apt_run LOG COMMAND...: apt-get with the private set-up; its output goes to LOG.
apt_run() {
  local log=$1
  shift
  apt-get -y -q "$@" </dev/null >"$tmp/$log" 2>&1
}
# What apt knows of the package: the version it would install, "" when none.
candidate_version() {
  apt-cache policy quorvel-bridge 2>/dev/null | awk '$1 == "Candidate:" { print $2 }'
}
# apt's lists of the repositories it accepted, by content.
lists_state() {
  (cd "$apt_dir/var/lib/apt/lists" &&
    find . -path ./partial -prune -o -type f ! -name lock -exec sha256sum {} + | LC_ALL=C sort)
}
# refused LOG: apt-get update took nothing from the repository: its lists, and so the version
# apt would install, are what they were before. By the outcome, not apt's words: apt 3.0 checks
# signatures with sqv and words the refusal otherwise than apt 2.6 with gpgv, and with lists from
# an earlier update either ends with status 0 and a warning.
refused() {
  local lists_before candidate_before
  lists_before=$(lists_state)
  candidate_before=$(candidate_version)
  apt_run "$1" update || true
  [ "$(lists_state)" = "$lists_before" ] && [ "$(candidate_version)" = "$candidate_before" ]
}
clean_update() {  # clean_update LOG: apt-get update succeeded without a warning or an error
  apt_run "$1" update && ! grep -Eq '^(W|E):' "$tmp/$1"
}
installed_version() {
  dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Version} ${db:Status-Abbrev}' \
    quorvel-bridge 2>/dev/null || true
}

serve stranger-v2
expect "a repository signed by another key is refused" --show "$tmp/update-stranger" \
  refused update-stranger
expect "and nothing of it can be installed" eval '! apt_run install-stranger install quorvel-bridge'
serve altered-v1
expect "a repository whose Release changed after signing is refused" --show "$tmp/update-altered" \
  refused update-altered
expect "and nothing of it can be installed" eval '! apt_run install-altered install quorvel-bridge'
expect "nothing is installed" test -z "$(installed_version)"

serve good-v1
expect "the signed repository is accepted" --show "$tmp/update-v1" clean_update update-v1
expect "apt-get install succeeds" --show "$tmp/install-v1" apt_run install-v1 install quorvel-bridge
expect "version $v1 is installed" test "$(installed_version)" = "$v1 ii "
expect "the installed program runs" eval '"$root/usr/bin/quorvel-bridge" pair -help 2>&1 |
  grep -q "^  -code string"'
expect "the manual page is installed compressed" \
  gzip -t "$root/usr/share/man/man1/quorvel-bridge.1.gz"
expect "the copyright file is installed" test -s "$root/usr/share/doc/quorvel-bridge/copyright"
expect "the user's pairing file and log are untouched by the install" user_files_unchanged
# The install scripts ran for the private root (dpkg names it in DPKG_ROOT) and changed it alone:
# the system service is enabled there, and its account made there where systemd-sysusers is.
expect "the system service is enabled in the root" test -L \
  "$root/etc/systemd/system/multi-user.target.wants/quorvel-bridge.service"
if command -v systemd-sysusers >/dev/null; then
  expect "the service's account is made in the root" grep -q '^_quorvel:' "$root/etc/passwd"
fi

echo "# rotated by hand: size 50M" >>"$root/etc/logrotate.d/quorvel-bridge"
cp "$root/etc/logrotate.d/quorvel-bridge" "$tmp/edited-rule"

installed_record() {
  dpkg-query --admindir="$root/var/lib/dpkg" -s quorvel-bridge 2>&1 || true
}
installed_record >"$tmp/record-v1"
serve stranger-v2
expect "an update signed by another key is refused" --show "$tmp/update-stranger-v2" \
  refused update-stranger-v2
expect "and apt still offers version $v1" test "$(candidate_version)" = "$v1"
apt_run upgrade-stranger upgrade || true
expect "and does not upgrade" test "$(installed_version)" = "$v1 ii "
expect "and dpkg's record of the package is unchanged" \
  eval 'installed_record | cmp -s "$tmp/record-v1" -'

serve good-v2
expect "the signed update is accepted" --show "$tmp/update-v2" clean_update update-v2
expect "apt-get upgrade succeeds" --show "$tmp/upgrade-v2" apt_run upgrade-v2 upgrade
expect "version $v2 is installed" test "$(installed_version)" = "$v2 ii "
expect "the upgraded program runs" "$root/usr/bin/quorvel-bridge" pair -help 2>/dev/null
expect "the administrator's edit of the logrotate rule is kept" \
  cmp -s "$tmp/edited-rule" "$root/etc/logrotate.d/quorvel-bridge"
expect "the user's pairing file and log are untouched by the upgrade" user_files_unchanged

system_state >"$tmp/system-after"
expect "the machine's own packages and files are untouched" \
  cmp -s "$tmp/system-before" "$tmp/system-after"

finish "apt repository"
