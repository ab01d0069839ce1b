#!/usr/bin/env bash
# shellcheck disable=SC2016 # single-quoted commands here are expanded by eval or in the root
# ./install on a fresh minimal Debian of this machine's release (the root that ./run-tests
# prepares: debootstrap's minbase with sudo, and the Debian packages ./install takes there in a
# local apt repository, its only package source), run as a shop's computer would run it: from
# a copy of the tracked sources (no .git, no git: file times from the tree), by a user with
# sudo. First every refusal, each before anything is installed; then `sudo bash ./install`
# installs the package (the bridge and quorvel-printers run), leaves the build to the user and
# the build packages to `apt-get autoremove`; a failed build leaves the installed bridge as it
# was; a second run, after a change of the sources, installs the new build over the same
# version, and on a board of 512 MB with one compiler; an installed newer version is left alone.
#
# Every command in the root runs in namespaces of its own (network, mounts, processes): no
# packet leaves its loopback, and its /proc goes with its mount namespace.
#
# Usage: install_test.sh SOURCE_DIR
# Needs root, unshare, setpriv and the root that ./run-tests prepares
# (build/roots/RELEASE-ARCH-install.tar, scripts/roots.sh); without them it is skipped with
# status 77 and the reason.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

[ "$(id -u)" -eq 0 ] || skip "a root to install into needs root, and this user ($(id -un)) is not."
skip_without unshare setpriv chroot dpkg-deb
# shellcheck source=scripts/common.sh
source "$source_dir/scripts/common.sh"
# shellcheck source=scripts/roots.sh
source "$source_dir/scripts/roots.sh"
release=$(quorvel_release)
arch=$(dpkg --print-architecture)
install_root=$source_dir/build/roots/$release-$arch-install.tar
[ -f "$install_root" ] || skip "no root to install into: $install_root is made by ./run-tests."
version=$(sed -n '1s/^quorvel-bridge (\([^)]*\)).*/\1/p' "$source_dir/packaging/doc/changelog")
version=$version+deb${QUORVEL_RELEASE_NUMBER[$release]}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-install-XXXXXX")
root=$tmp/root
# Nothing is mounted into the root but inside the namespaces of in_root, which end with it; the
# removal still unmounts first and leaves a folder that stays mounted in place.
trap 'quorvel_remove_root "$tmp" || true' EXIT
mkdir "$root"
tar -C "$root" -xf "$install_root"

# in_root USER COMMAND...: COMMAND in the root as USER (root or shop), with a clean environment,
# in its own network, mount and PID namespaces, for at most 5 minutes; no standard input. With
# fake_meminfo set, the root's /proc/meminfo is that file (in that mount namespace only).
fake_meminfo=
in_root() {
  local user=$1 home=/root
  shift
  [ "$user" = root ] || home=/home/$user
  timeout 300 unshare --net --mount --pid --fork --mount-proc="$root/proc" \
    bash -c '[ -z "$1" ] || mount --bind "$1" "$2/proc/meminfo" || exit 1; shift 2; exec "$@"' \
    in_root "$fake_meminfo" "$root" \
    chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME="$home" LANG=C.UTF-8 setpriv --reuid="$user" --regid="$user" --init-groups "$@" </dev/null
}
# As an installed system has it (sudo looks its host name up).
printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n' "$(hostname)" >"$root/etc/hosts"
# A shop's user, who may use sudo, with the sources in their home folder; and one who may not.
in_root root useradd --create-home --shell /bin/bash shop
in_root root useradd --create-home --shell /bin/bash guest
echo "shop ALL=(ALL) NOPASSWD: ALL" >"$root/etc/sudoers.d/shop"
chmod 0440 "$root/etc/sudoers.d/shop"
src=/home/shop/quorvel
mkdir -p "$root$src"
files=$tmp/files
if git -C "$source_dir" ls-files -z >"$files" 2>/dev/null && [ -s "$files" ]; then
  (cd "$source_dir" && tar --null -T "$files" -cf -) | tar -C "$root$src" -xf -
else
  (cd "$source_dir" && tar --exclude=./build -cf - .) | tar -C "$root$src" -xf -
fi
in_root root chown -R shop:shop "$src"

step_start=$SECONDS

# run_install LOG USER [sudo]: ./install in the root as USER (through sudo with "sudo"), its
# output in LOG; its exit status in run_status.
run_status=0
run_install() {
  local log=$1 user=$2 via=()
  [ "${3:-}" != sudo ] || via=(sudo)
  run_status=0
  in_root "$user" "${via[@]}" bash "$src/install" >"$log" 2>&1 || run_status=$?
}
dpkg_state() { cat "$root/var/lib/dpkg/status" "$root/var/lib/apt/extended_states" 2>/dev/null | md5sum; }
package_installs() { grep -c ' status installed quorvel-bridge:' "$root/var/log/dpkg.log" || true; }
installed_version() {
  in_root root dpkg-query -W -f='${db:Status-Status} ${Version}' quorvel-bridge 2>/dev/null || true
}
inode() { stat -c %i "$root/usr/bin/quorvel-bridge" 2>/dev/null || echo none; }

# -- Refusals, on the fresh root: one line each, and nothing installed, nothing built.
# Each case: NAME|USER|HOW|PATTERN, where HOW changes the root for that case (and is undone).
os_release=$(cat "$root/etc/os-release")
fake_os_release() {
  rm -f "$root/etc/os-release"
  printf '%s\n' "$@" >"$root/etc/os-release"
}
hide() { mv "$root$1" "$root$1.hidden"; }
unhide() { mv "$root$1.hidden" "$root$1"; }
set_up_case() {
  case "$1" in
    forky) fake_os_release 'PRETTY_NAME="Debian GNU/Linux forky/sid"' ID=debian VERSION_CODENAME=forky ;;
    ubuntu) fake_os_release 'PRETTY_NAME="Ubuntu 24.04 LTS"' ID=ubuntu VERSION_CODENAME=noble ;;
    i386)
      # dpkg as an i386 computer's answers its architecture; everything else is the real one.
      printf '#!/bin/sh\n[ "$1" = --print-architecture ] && { echo i386; exit 0; }\nexec /usr/bin/dpkg "$@"\n' \
        >"$root/usr/local/bin/dpkg"
      chmod 755 "$root/usr/local/bin/dpkg"
      ;;
    no-apt) hide /usr/bin/apt-get ;;
    no-sudo) hide /usr/bin/sudo ;;
    guest) ;;
  esac
}
undo_case() {
  case "$1" in
    forky | ubuntu) rm -f "$root/etc/os-release" && printf '%s\n' "$os_release" >"$root/etc/os-release" ;;
    i386) rm -f "$root/usr/local/bin/dpkg" ;;
    no-apt) unhide /usr/bin/apt-get ;;
    no-sudo) unhide /usr/bin/sudo ;;
  esac
}
refusals=(
  "forky|shop|sudo|^\./install knows Debian 12 \(bookworm\) and 13 \(trixie\) and Raspberry Pi OS of either, on amd64, arm64 and armhf; this computer runs Debian GNU/Linux forky/sid \(forky\) on $arch\.$"
  "ubuntu|root||; this computer runs Ubuntu 24\.04 LTS \(noble\) on $arch\.$"
  "i386|root||^\./install knows Debian 12 .* on i386\.$"
  "no-apt|root||^\./install builds and installs a Debian package with apt-get, which this computer lacks; it knows Debian 12"
  "no-sudo|shop||takes root, and this computer has no sudo: run it as root \(bash \./install\)\.$"
  "guest|guest||takes root, and sudo refused guest: run it as root, or as a user who may use sudo\.$"
)
before=$(dpkg_state)
for row in "${refusals[@]}"; do
  IFS='|' read -r name user via pattern <<<"$row"
  log=$tmp/refused-$name.log
  set_up_case "$name"
  run_install "$log" "$user" "$via"
  undo_case "$name"
  expect "refused ($name): exit 1" --show "$log" test "$run_status" -eq 1
  expect "refused ($name): one line, the reason" --show "$log" \
    eval "[ \"\$(wc -l <'$log')\" -eq 1 ] && grep -Eq '$pattern' '$log'"
  expect "refused ($name): nothing installed, nothing built" \
    test "$(dpkg_state)" = "$before" -a ! -e "$root$src/build"
done
expect "the refused runs left no package of the bridge" test -z "$(installed_version)"
step_done "refusals"

# -- The first install: sudo bash ./install, by the shop's user.
log=$tmp/install-1.log
run_install "$log" shop sudo
[ "$run_status" -eq 0 ] || fatal "sudo bash ./install: exit $run_status" "$log"
echo "ok   sudo bash ./install: exit 0"
expect "it installed quorvel-bridge $version" test "$(installed_version)" = "installed $version"
expect "it says how many compilers it builds with, and why" --show "$log" \
  grep -Eq 'with [0-9]+ compiler job\(s\) \(cores: [0-9]+, memory free: [0-9]+ MB' "$log"
expect "its last line is the next step" test "$(tail -n 1 "$log")" = "Next: sudo quorvel-printers setup"
status=0
out=$(in_root root quorvel-bridge pair -help 2>&1) || status=$?
expect "quorvel-bridge pair -help: exit 0 and its usage" \
  test "$status" -eq 0 -a -n "$(grep -e '-code' <<<"$out")"
# The root's network namespace has nothing listening: the port is refused.
status=0
out=$(in_root root quorvel-printers check klipper 127.0.0.1 7125 2>&1) || status=$?
expect "quorvel-printers check of a closed port: exit 1 with a Hint" \
  test "$status" -eq 1 -a -n "$(grep '^Hint: ' <<<"$out")"
expect "the package made the service's account" eval 'in_root root getent passwd _quorvel >/dev/null'
expect "and installed its logrotate rule" test -f "$root/etc/logrotate.d/quorvel-bridge"
expect "the build belongs to the user, in the clone's build/" \
  test "$(in_root root stat -c %U "$src/build/install-$release-$arch/CMakeCache.txt" 2>/dev/null)" = shop
# What a downloaded package would leave: the build's packages are to go with `apt-get
# autoremove`, the package's own dependencies stay.
autoremove=$(in_root root apt-get -s autoremove 2>/dev/null | awk '$1 == "Remv" { print $2 }')
for package in "${QUORVEL_RELEASE_PACKAGES[@]}" gcc binutils; do
  expect "apt-get autoremove would remove $package" grep -qx "$package" <<<"$autoremove"
done
curl=libcurl4
[ "$release" = bookworm ] || curl=libcurl4t64
for package in quorvel-bridge "$curl" libavahi-client3 ca-certificates logrotate; do
  expect "apt-get autoremove would keep $package" eval '! grep -qx "$package" <<<"$autoremove"'
done
expect "dpkg-dev is gone again" eval '! in_root root dpkg-query -W -f="\${db:Status-Status}" dpkg-dev 2>/dev/null | grep -qx installed'
expect "logrotate is installed by hand, as the install line does" \
  eval 'in_root root apt-mark showmanual | grep -qx logrotate'
step_done "first install"

# -- A failed build leaves the installed bridge as it was.
installs=$(package_installs)
program=$(inode)
broken=$root$src/src/main.cpp
cp "$broken" "$tmp/main.cpp"
echo "this is no C++" >>"$broken"
log=$tmp/install-broken.log
run_install "$log" shop sudo
cp "$tmp/main.cpp" "$broken"
expect "a failed build: exit 1" --show "$log" test "$run_status" -eq 1
expect "it says the build failed and the installed bridge is as it was" --show "$log" \
  grep -q '^The build failed; its whole output is in .*\. The installed bridge is as it was\.$' "$log"
expect "the installed package was not touched" \
  test "$(package_installs)" = "$installs" -a "$(inode)" = "$program" \
  -a "$(installed_version)" = "installed $version"
step_done "failed build"

# -- Again after a change of the sources: the new build is installed over the same version,
# this time started without sudo in front (./install asks sudo itself), on what looks like a
# board with 512 MB, of which 350 MB are free.
page=$root$src/packaging/man/quorvel-printers.1
echo '.\" changed for the second install' >>"$page"
log=$tmp/install-2.log
printf 'MemTotal:         512000 kB\nMemFree:          200000 kB\nMemAvailable:     350000 kB\n' \
  >"$tmp/meminfo"
fake_meminfo=$tmp/meminfo
run_install "$log" shop
fake_meminfo=
expect "bash ./install again: exit 0" --show "$log" test "$run_status" -eq 0
expect "with 350 MB free it builds with one compiler" --show "$log" \
  grep -Eq 'with 1 compiler job\(s\) \(cores: [0-9]+, memory free: 341 MB' "$log"
expect "it installed the same version again" --show "$log" \
  grep -q "^== Installing quorvel-bridge_${version}_$arch.deb again over the installed $version" "$log"
expect "dpkg installed the package once more" test "$(package_installs)" -eq $((installs + 1))
expect "the program file is a new one" test "$(inode)" != "$program"
expect "the installed files are the new build's" \
  eval "zcat '$root/usr/share/man/man1/quorvel-printers.1.gz' | grep -q 'changed for the second install'"
expect "still quorvel-bridge $version, with its account" \
  eval 'test "$(installed_version)" = "installed $version" && in_root root getent passwd _quorvel >/dev/null'
step_done "second install"

# -- An installed newer version (from the apt repository, say) is not replaced by an older one.
newer=$tmp/newer
mkdir -p "$newer/DEBIAN"
printf 'Package: quorvel-bridge\nVersion: 9.0.0+deb%s\nArchitecture: %s\nMaintainer: test <test@localhost>\nDescription: a newer version\n' \
  "${QUORVEL_RELEASE_NUMBER[$release]}" "$arch" >"$newer/DEBIAN/control"
dpkg-deb --root-owner-group --build "$newer" "$root/root/newer.deb" >/dev/null
in_root root dpkg -i /root/newer.deb >"$tmp/newer.log" 2>&1 || fatal "dpkg -i of a newer version" "$tmp/newer.log"
before=$(dpkg_state)
log=$tmp/install-newer.log
run_install "$log" shop sudo
expect "a newer version installed: refused, exit 1" --show "$log" test "$run_status" -eq 1
expect "in one line that names both versions" --show "$log" \
  eval "[ \"\$(wc -l <'$log')\" -eq 1 ] && grep -q '^This computer has quorvel-bridge 9.0.0+deb.*, newer than this build.s $version' '$log'"
expect "and nothing changed" test "$(dpkg_state)" = "$before"
step_done "newer version"

finish install
