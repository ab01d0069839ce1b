# Shared by ./run-tests, ./demo, ./package and bench/run: installs what a build needs and builds
# into a folder. Sourced, not run; works on a minimal Debian 12 or 13 (or Raspberry Pi OS of
# either) that has only bash, coreutils and apt.

# quorvel_release: the Debian release this machine runs (its code name: bookworm, trixie). The
# two name a few packages differently.
quorvel_release() {
  local VERSION_CODENAME=
  # shellcheck disable=SC1091
  [ -r /etc/os-release ] && . /etc/os-release
  echo "${VERSION_CODENAME:-unknown}"
}

# quorvel_apt_source SUITE: the archive the machine's own apt takes SUITE from (for the Debian
# mirror the machine is set up with), else Debian's own.
quorvel_apt_source() {
  local uri
  uri=$(apt-get indextargets --format '$(RELEASE) $(REPO_URI)' 2>/dev/null |
    awk -v suite="$1" '$1 == suite { print $2; exit }')
  if [ -n "$uri" ]; then
    echo "$uri"
  elif [[ "$1" == *-security ]]; then
    echo "http://deb.debian.org/debian-security/"
  else
    echo "http://deb.debian.org/debian/"
  fi
}

# quorvel_supported_release: fails with a word on stderr unless this machine runs a release the
# build and test scripts know the package names of.
quorvel_supported_release() {
  case "$(quorvel_release)" in
    bookworm | trixie) return 0 ;;
  esac
  echo "The build and test scripts know Debian 12 (bookworm) and 13 (trixie); this machine" \
    "runs $(quorvel_release)." >&2
  return 1
}

# quorvel_release_test_packages: the test packages whose names differ between releases: the
# sanitizers' run-time of the release's clang, and on Debian 12 the ICU of Unicode 15.0, which a
# test compares the bridge's own Unicode tables with on every code point.
quorvel_release_test_packages() {
  case "$(quorvel_release)" in
    bookworm) echo libclang-rt-14-dev libicu72 ;;
    trixie) echo libclang-rt-19-dev ;;
  esac
}

# A release build of the bridge and of quorvel-printers (Avahi's client library finds printers).
QUORVEL_RELEASE_PACKAGES=(
  g++ cmake ninja-build pkg-config libcurl4-openssl-dev libidn2-dev rapidjson-dev
  libavahi-client-dev
)
# The stand-in website quorvel-devsite (the demo and the tests); nlohmann-json writes its
# simulated printers' answers. Debian 13's cpp-httplib is built with TLS and its header calls
# OpenSSL, so its -dev package brings libssl-dev there.
QUORVEL_DEVSITE_PACKAGES=(libcpp-httplib-dev nlohmann-json3-dev)
# The whole test suite, native: both compilers, the sanitizers' run-time, GoogleTest, the TLS
# fakes' OpenSSL; what the packaging tests run: logrotate, systemd-analyze, groff (the manual
# pages), and dpkg-shlibdeps, apt-ftparchive and GnuPG (a package and its apt repository); and
# what the test of quorvel-printers find starts in a network namespace of its own: a D-Bus
# daemon, an Avahi daemon, avahi-publish and ip; and what the system service test boots its
# root with: debootstrap makes the root, systemd-container's systemd-nspawn boots it, and
# util-linux's nsenter and unshare reach into it and make the website's network namespace.
QUORVEL_TEST_PACKAGES=(
  "${QUORVEL_RELEASE_PACKAGES[@]}" "${QUORVEL_DEVSITE_PACKAGES[@]}"
  clang ca-certificates libssl-dev libgtest-dev logrotate systemd groff-base dpkg-dev apt-utils
  gnupg avahi-daemon avahi-utils dbus iproute2 unicode-data debootstrap systemd-container
  util-linux $(quorvel_release_test_packages)
)
# Everything the native builds need (the test packages); bench/run installs these.
QUORVEL_PACKAGES=("${QUORVEL_TEST_PACKAGES[@]}")

# The architectures the packages are made for besides the build machine's, with the GNU triplet
# of Debian's cross toolchain and the qemu-user-static emulator for each.
QUORVEL_CROSS_ARCHES=(arm64 armhf)
declare -A QUORVEL_TRIPLET=([arm64]=aarch64-linux-gnu [armhf]=arm-linux-gnueabihf)

# quorvel_cross_packages ARCH [test]: what the machine itself needs for a cross build to ARCH:
# Debian's cross compiler (the target's libraries go into a sysroot, scripts/sysroot.sh), and
# with "test" the emulator that runs the tests.
quorvel_cross_packages() {
  local packages=("g++-${QUORVEL_TRIPLET[$1]}" debian-archive-keyring)
  [ "${2:-}" = test ] && packages+=(qemu-user-static)
  echo "${packages[@]}"
}

# Runs a command as root: directly when root, else through sudo.
quorvel_as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "This needs root (and there is no sudo): $*" >&2
    return 1
  fi
}

# quorvel_missing_packages PACKAGE...: those of the packages that are not installed, on one line.
quorvel_missing_packages() {
  local missing=() package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
      missing+=("$package")
    fi
  done
  echo "${missing[*]}"
}

# quorvel_install_packages [PACKAGE...]: installs those of the packages (default: everything
# the native test builds need) that are missing, refreshing the package lists first.
quorvel_install_packages() {
  local missing=()
  [ "$#" -gt 0 ] || set -- "${QUORVEL_PACKAGES[@]}"
  read -r -a missing <<<"$(quorvel_missing_packages "$@")"
  [ ${#missing[@]} -eq 0 ] && return 0
  quorvel_as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
  echo "Installing: ${missing[*]}"
  quorvel_as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "${missing[@]}" </dev/null
}

# quorvel_build DIR [cmake options...]: configures DIR (again, so that new options take effect) and
# builds everything there.
quorvel_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir"
}

# quorvel_release_build DIR RELEASE ARCH [CMAKE_OPTION...]: the release build of both programs
# for RELEASE and ARCH in DIR, as the packages hold them: optimised, without tests, benchmarks or
# the stand-in website, with Debian's build flags for its own packages for ARCH (fortified libc
# calls, stack protector, read-only relocations, format checks) before the release optimisation,
# and without -g, since the packages hold no debugging information. ./package (each architecture,
# a cross build's toolchain and sysroot among the options) and ./install (the machine's own) both
# build through this, so that the two cannot build differently.
quorvel_release_build() {
  local dir=$1 release=$2 arch=$3 cflags ldflags
  shift 3
  cflags=$(DEB_HOST_ARCH=$arch dpkg-buildflags --get CPPFLAGS)
  cflags+=" $(DEB_HOST_ARCH=$arch dpkg-buildflags --get CXXFLAGS | sed -E 's/(^| )-g( |$)/ /')"
  ldflags=$(DEB_HOST_ARCH=$arch dpkg-buildflags --get LDFLAGS)
  quorvel_build "$dir" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=OFF -DQUORVEL_BENCH=OFF \
    -DQUORVEL_DEVSITE=OFF -DQUORVEL_DEBIAN_RELEASE="$release" \
    -DCMAKE_CXX_FLAGS_RELEASE="$cflags -O3 -DNDEBUG" \
    -DCMAKE_EXE_LINKER_FLAGS_RELEASE="$ldflags" "$@"
}

# quorvel_source_date_epoch DIR: the time the packages' files carry (seconds since 1970), for the
# sources in DIR: the last commit's where git is installed and DIR is a checkout, else, from a
# source tarball, the newest file time of the tree (build/ and .git left out), which unpacking
# keeps. The owner of a checkout may be another user than the one who builds (sudo), so git is
# told to trust this one folder.
quorvel_source_date_epoch() {
  local dir=$1 time
  if command -v git >/dev/null 2>&1 && [ -e "$dir/.git" ] &&
    time=$(git -c safe.directory="$(cd "$dir" && pwd)" -C "$dir" log -1 --format=%ct 2>/dev/null) &&
    [ -n "$time" ]; then
    echo "$time"
    return 0
  fi
  time=$(find "$dir" \( -path "$dir/build" -o -path "$dir/.git" \) -prune -o -type f \
    -printf '%T@\n' | sort -n | tail -n 1)
  [ -n "$time" ] || return 1
  echo "${time%%.*}"
}

# quorvel_cross_toolchain ARCH: the CMake toolchain file for a cross build to ARCH.
quorvel_cross_toolchain() {
  echo "$PWD/cmake/toolchains/${QUORVEL_TRIPLET[$1]}.cmake"
}
