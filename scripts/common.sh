# Shared by ./run-tests and ./demo: installs what a build needs and builds into a folder.
# Sourced, not run; works on a minimal Debian 12 that has only bash, coreutils and apt.

QUORVEL_PACKAGES=(
  g++ clang libclang-rt-14-dev cmake ninja-build pkg-config ca-certificates
  libcurl4-openssl-dev libidn2-dev libssl-dev rapidjson-dev nlohmann-json3-dev libicu-dev
  libgtest-dev libcpp-httplib-dev
)

quorvel_install_packages() {
  local missing=() package
  for package in "${QUORVEL_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      sudo=(sudo)
    else
      echo "These packages are missing and installing them needs root: ${missing[*]}" >&2
      return 1
    fi
  fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "${missing[@]}" </dev/null
}

# quorvel_build DIR [cmake options...]: configures (once) and builds everything into DIR.
quorvel_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir"
}
