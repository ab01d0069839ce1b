# The test suite for the ARM computers printers run beside (arm64, armhf): cross-built with
# Debian's cross toolchains against a sysroot of the target's libraries (scripts/sysroot.sh) and
# run under qemu-user-static. Sourced by ./run-tests after scripts/common.sh.
source "$(dirname "${BASH_SOURCE[0]}")/sysroot.sh"

# quorvel_cross_install: the cross toolchains and the emulator on the machine, and each target's
# libraries in its sysroot.
quorvel_cross_install() {
  local arch packages=() more=()
  for arch in "${QUORVEL_CROSS_ARCHES[@]}"; do
    read -r -a more <<<"$(quorvel_cross_packages "$arch" test)"
    packages+=("${more[@]}")
  done
  quorvel_install_packages "${packages[@]}"
  for arch in "${QUORVEL_CROSS_ARCHES[@]}"; do
    quorvel_make_sysroot "$arch"
  done
}

# quorvel_cross_test ARCH: builds the bridge, the devsite and the test binary for ARCH into
# build/ARCH and runs every test there under the emulator. CTest calls the emulator explicitly
# (the toolchain file names it, with the sysroot as the target's root), so no binfmt_misc
# registration is needed; the tests start the bridge and the devsite through it as well.
# Optimised without debug information and without sanitizers, which the emulator would only slow
# down; the benchmarks are left out.
quorvel_cross_test() {
  local arch=$1 dir=build/$1
  quorvel_build "$dir" -DCMAKE_TOOLCHAIN_FILE="$(quorvel_cross_toolchain "$arch")" \
    -DQUORVEL_SYSROOT="$(quorvel_sysroot_dir "$arch")" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DQUORVEL_WERROR=ON -DQUORVEL_BENCH=OFF
  ctest --test-dir "$dir" --output-on-failure -j "${QUORVEL_TEST_JOBS:-$(nproc 2>/dev/null || echo 2)}"
}
