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
    tar -C "$root" -cf "$tarball.part" . && mv "$tarball.part" "$tarball"
    quorvel_remove_root "$root"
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
