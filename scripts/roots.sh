# Minimal Debian roots of a release, made with debootstrap from Debian's archive and kept in
# build/roots: ./package builds each release's packages in that release, and checks the packages
# in fresh roots of every release. Sourced after scripts/common.sh; needs root.

QUORVEL_RELEASES=(bookworm trixie)
declare -A QUORVEL_RELEASE_NUMBER=([bookworm]=12 [trixie]=13)

# quorvel_unmount_inside DIR: unmounts whatever is mounted inside DIR (a root's /proc, /sys).
quorvel_unmount_inside() {
  local mounted
  for mounted in $(awk -v d="$1/" 'index($2 "/", d) == 1 && $2 != substr(d, 1, length(d) - 1) { print $2 }' /proc/mounts | sort -r); do
    umount -l "$mounted" 2>/dev/null || true
  done
}

# quorvel_remove_root DIR: removes a root, never through a mount: whatever is mounted inside it
# is unmounted first, and where that fails the folder stays.
quorvel_remove_root() {
  [ -e "$1" ] || return 0
  quorvel_unmount_inside "$1"
  if awk -v d="$1/" 'index($2 "/", d) == 1 { found = 1 } END { exit !found }' /proc/mounts; then
    echo "Left $1 in place: something is still mounted inside it." >&2
    return 1
  fi
  rm -rf "$1"
}

# quorvel_base_root RELEASE ARCH: a tarball of a fresh minimal root (debootstrap
# --variant=minbase) of RELEASE for ARCH, made once; prints its path. A foreign architecture's
# root is unpacked only (debootstrap --foreign): its second stage runs where it is used, under
# the emulator.
quorvel_base_root() {
  local release=$1 arch=$2 dir=$PWD/build/roots
  local tarball=$dir/$release-$arch.tar
  if [ ! -f "$tarball" ]; then
    local root=$dir/$release-$arch.new options=(--variant=minbase --arch="$arch")
    [ "$arch" = "$(dpkg --print-architecture)" ] || options+=(--foreign)
    quorvel_remove_root "$root"
    mkdir -p "$dir"
    echo "Making a minimal Debian $release root for $arch (debootstrap, once)" >&2
    if ! debootstrap "${options[@]}" "$release" "$root" "$(quorvel_apt_source "$release")" \
      >"$root.log" 2>&1; then
      tail -n 20 "$root.log" >&2
      echo "debootstrap failed; its whole output is in $root.log." >&2
      return 1
    fi
    quorvel_pack_root "$root" "$tarball"
  fi
  echo "$tarball"
}

# quorvel_root_run ROOT COMMAND...: runs a command inside ROOT with /proc, /dev/pts and the
# machine's name service files, and leaves nothing mounted.
quorvel_root_run() {
  local root=$1 status=0
  shift
  cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
  mountpoint -q "$root/proc" || mount -t proc proc "$root/proc"
  chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-}" \
    QUORVEL_APT_SIGNING_KEY="${QUORVEL_APT_SIGNING_KEY:-}" "$@" || status=$?
  umount -l "$root/proc" 2>/dev/null || true
  return "$status"
}

# quorvel_unpack_base_root RELEASE ARCH ROOT: ROOT, a fresh folder holding quorvel_base_root's
# root of RELEASE for ARCH, for a root made from it (what was at ROOT before goes first).
quorvel_unpack_base_root() {
  local base
  base=$(quorvel_base_root "$1" "$2") || return 1
  quorvel_remove_root "$3" || return 1
  mkdir -p "$3"
  tar -C "$3" -xf "$base"
}

# quorvel_root_apt RELEASE ROOT SCRIPT: runs the shell SCRIPT (apt-get's steps) inside ROOT, its
# output in ROOT.log; where it fails, shows the log's end and removes ROOT.
quorvel_root_apt() {
  local release=$1 root=$2
  if ! quorvel_root_run "$root" sh -c "$3" >"$root.log" 2>&1; then
    tail -n 20 "$root.log" >&2
    echo "apt-get in the $release root failed; its whole output is in $root.log." >&2
    quorvel_remove_root "$root"
    return 1
  fi
}

# quorvel_pack_root ROOT TARBALL: packs the finished ROOT into TARBALL (which appears only
# whole) and removes ROOT.
quorvel_pack_root() {
  tar -C "$1" -cf "$2.part" . && mv "$2.part" "$2"
  quorvel_remove_root "$1"
}

# quorvel_service_runtime_packages RELEASE: what a root of RELEASE needs to boot with systemd
# (systemd-sysv gives it /sbin/init; D-Bus carries systemctl's and logind's calls) and to run the
# bridge's package: its libraries, whose names differ where Debian 13 renamed libcurl in its
# 64-bit time transition, and the CA certificates the website's HTTPS needs.
quorvel_service_runtime_packages() {
  local curl=libcurl4
  [ "$1" = bookworm ] || curl=libcurl4t64
  echo systemd systemd-sysv dbus "$curl" libavahi-client3 libidn2-0 ca-certificates
}

# quorvel_service_root RELEASE: a tarball of a minimal root of RELEASE for this machine's
# architecture that boots with systemd (systemd-nspawn -b) and has the bridge package's
# dependencies installed, so that a test can install the package with dpkg alone, without the
# network. Made once from quorvel_base_root, with apt-get inside the root; prints its path.
quorvel_service_root() {
  local release=$1 arch dir=$PWD/build/roots
  arch=$(dpkg --print-architecture)
  local tarball=$dir/$release-$arch-service.tar root=$dir/$release-$arch-service.new
  if [ ! -f "$tarball" ]; then
    quorvel_unpack_base_root "$release" "$arch" "$root" || return 1
    echo "Adding systemd and the bridge's libraries to the $release root (apt-get, once)" >&2
    # No daemon may start in the root while it is a mere chroot: policy-rc.d says no to every
    # start (status 101) and goes away with the package lists afterwards.
    printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
    chmod 755 "$root/usr/sbin/policy-rc.d"
    quorvel_root_apt "$release" "$root" "apt-get update -q && DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -q --no-install-recommends $(quorvel_service_runtime_packages \
        "$release") && apt-get clean" || return 1
    rm -f "$root/usr/sbin/policy-rc.d"
    # The lists are only needed by apt-get, which a test of the package never runs in the root;
    # the machine's resolv.conf that quorvel_root_run copied in means nothing in a container
    # with a network of its own.
    find "$root/var/lib/apt/lists" -mindepth 1 -maxdepth 1 -type f -delete
    rm -f "$root/etc/resolv.conf"
    quorvel_pack_root "$root" "$tarball"
  fi
  echo "$tarball"
}

# quorvel_install_root RELEASE: a tarball of a fresh minimal root of RELEASE for this machine's
# architecture, for the test of ./install: with sudo (as a shop's computer has it), and with
# the Debian packages that ./install takes there already downloaded into a local apt
# repository, /srv/quorvel-archive, which is the root's only package source: so that
# `apt-get update` and `apt-get install` in the test work as on a fresh computer, without the
# network. Made once from quorvel_base_root, with apt-get inside the root; prints its path.
quorvel_install_root() {
  local release=$1 arch dir=$PWD/build/roots packages
  arch=$(dpkg --print-architecture)
  local tarball=$dir/$release-$arch-install.tar root=$dir/$release-$arch-install.new
  if [ ! -f "$tarball" ]; then
    quorvel_unpack_base_root "$release" "$arch" "$root" || return 1
    # debootstrap leaves the base system's own packages in apt's cache.
    rm -f "$root"/var/cache/apt/archives/*.deb
    echo "Fetching the packages ./install takes in a fresh $release root (apt-get, once)" >&2
    # What ./install installs there: the release build's packages, dpkg-dev, and the package's
    # install line (logrotate, ca-certificates); each with what it needs that the root lacks.
    packages="${QUORVEL_RELEASE_PACKAGES[*]} dpkg-dev logrotate ca-certificates"
    quorvel_root_apt "$release" "$root" "apt-get update -q && DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -q --no-install-recommends sudo && DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -q --no-install-recommends --download-only $packages" || return 1
    local archive=$root/srv/quorvel-archive
    mkdir -p "$archive"
    mv "$root"/var/cache/apt/archives/*.deb "$archive/"
    (cd "$archive" && apt-ftparchive packages . >Packages && apt-ftparchive release . >Release)
    chmod -R a+rX "$archive"
    # The archive's packages were checked by apt-get against the release's signed lists when
    # they were fetched; the local copy is the root's only source.
    rm -f "$root"/etc/apt/sources.list.d/*
    echo "deb [trusted=yes] file:/srv/quorvel-archive ./" >"$root/etc/apt/sources.list"
    find "$root/var/lib/apt/lists" -mindepth 1 -maxdepth 1 -type f -delete
    rm -f "$root"/var/cache/apt/*.bin "$root/etc/resolv.conf"
    quorvel_pack_root "$root" "$tarball"
  fi
  echo "$tarball"
}
