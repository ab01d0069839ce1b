# Minimal Debian roots of a release, made with debootstrap from Debian's archive and kept in
# build/roots: ./package builds each release's packages in that release, and checks the packages
# in fresh roots of every release. Sourced after scripts/common.sh; needs root.

QUORVEL_RELEASES=(bookworm trixie)
declare -A QUORVEL_RELEASE_NUMBER=([bookworm]=12 [trixie]=13)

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
    rm -rf "$root"
    mkdir -p "$dir"
    echo "Making a minimal Debian $release root for $arch (debootstrap, once)" >&2
    if ! debootstrap "${options[@]}" "$release" "$root" "$(quorvel_apt_source "$release")" \
      >"$root.log" 2>&1; then
      tail -n 20 "$root.log" >&2
      echo "debootstrap failed; its whole output is in $root.log." >&2
      return 1
    fi
    tar -C "$root" -cf "$tarball.part" . && mv "$tarball.part" "$tarball"
    rm -rf "$root"
  fi
  echo "$tarball"
}

# quorvel_root_run ROOT COMMAND...: runs a command inside ROOT with /proc, /dev/pts and the
# machine's name service files, and leaves nothing mounted.
quorvel_root_run() {
  local root=$1 status=0
  shift
  cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
  mount -t proc proc "$root/proc"
  chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-}" \
    QUORVEL_APT_SIGNING_KEY="${QUORVEL_APT_SIGNING_KEY:-}" "$@" || status=$?
  umount "$root/proc"
  return "$status"
}
