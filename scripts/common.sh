# Shared by ./run-tests, ./demo, ./package and bench/run: installs what a build needs and builds
# into a folder. Sourced, not run; works on a minimal Debian 12 that has only bash, coreutils and
# apt.

# A release build of the bridge and of quorvel-printers (Avahi's client library finds printers).
QUORVEL_RELEASE_PACKAGES=(
  g++ cmake ninja-build pkg-config libcurl4-openssl-dev libidn2-dev libicu-dev rapidjson-dev
  libavahi-client-dev
)
# The stand-in website quorvel-devsite (the demo and the tests); nlohmann-json writes its
# simulated printers' answers.
QUORVEL_DEVSITE_PACKAGES=(libcpp-httplib-dev nlohmann-json3-dev)
# The whole test suite, native: both compilers, the sanitizers' run-time, GoogleTest, the TLS
# fakes' OpenSSL; what the packaging tests run: logrotate, systemd-analyze, groff (the manual
# pages), and dpkg-shlibdeps, apt-ftparchive and GnuPG (a package and its apt repository); and
# what the test of quorvel-printers find starts in a network namespace of its own: a D-Bus
# daemon, an Avahi daemon, avahi-publish and ip.
QUORVEL_TEST_PACKAGES=(
  "${QUORVEL_RELEASE_PACKAGES[@]}" "${QUORVEL_DEVSITE_PACKAGES[@]}"
  clang libclang-rt-14-dev ca-certificates libssl-dev libgtest-dev logrotate systemd
  groff-base dpkg-dev apt-utils gnupg avahi-daemon avahi-utils dbus iproute2
)
# Kept for bench/run and older callers: everything the native test builds need.
QUORVEL_PACKAGES=("${QUORVEL_TEST_PACKAGES[@]}")

# The architectures the packages are made for besides the build machine's, with the GNU triplet
# of Debian's cross toolchain and the qemu-user-static emulator for each.
QUORVEL_CROSS_ARCHES=(arm64 armhf)
declare -A QUORVEL_TRIPLET=([arm64]=aarch64-linux-gnu [armhf]=arm-linux-gnueabihf)

# quorvel_cross_packages ARCH [test]: the cross compiler and the target's multiarch -dev packages
# for a release build; with "test", also what the test suite and the devsite need and the
# emulator that runs them.
quorvel_cross_packages() {
  local arch=$1 triplet=${QUORVEL_TRIPLET[$1]}
  local packages=("g++-$triplet" libcurl4-openssl-dev:"$arch" libidn2-dev:"$arch"
                  libicu-dev:"$arch" libavahi-client-dev:"$arch")
  if [ "${2:-}" = test ]; then
    packages+=(qemu-user-static libgtest-dev:"$arch" libcpp-httplib-dev:"$arch"
               libssl-dev:"$arch")
  fi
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

# quorvel_add_architectures ARCH...: lets apt install packages of these architectures beside
# the machine's own (multiarch). Their package lists come with the next apt-get update.
QUORVEL_APT_LISTS_STALE=no
quorvel_add_architectures() {
  local arch
  for arch in "$@"; do
    if [ "$arch" != "$(dpkg --print-architecture)" ] &&
      ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
      echo "Adding the package architecture $arch (dpkg --add-architecture $arch)"
      quorvel_as_root dpkg --add-architecture "$arch"
      QUORVEL_APT_LISTS_STALE=yes
    fi
  done
}

# quorvel_install_packages [PACKAGE...]: installs those of the packages (default: everything
# the native test builds need) that are missing, refreshing the package lists first.
quorvel_install_packages() {
  local missing=() package
  [ "$#" -gt 0 ] || set -- "${QUORVEL_PACKAGES[@]}"
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && [ "$QUORVEL_APT_LISTS_STALE" = no ] && return 0
  quorvel_as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
  QUORVEL_APT_LISTS_STALE=no
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  quorvel_as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "${missing[@]}" </dev/null
}

# quorvel_build DIR [cmake options...]: configures (once) and builds everything into DIR.
quorvel_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir"
}

# quorvel_cross_toolchain ARCH: the CMake toolchain file for a cross build to ARCH.
quorvel_cross_toolchain() {
  echo "$PWD/cmake/toolchains/${QUORVEL_TRIPLET[$1]}.cmake"
}
