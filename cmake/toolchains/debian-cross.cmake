# Shared by the per-architecture toolchain files: cross-compiles with Debian's own cross
# toolchain (g++-TRIPLET) against that architecture's multiarch -dev packages
# (dpkg --add-architecture ARCH; apt-get install libcurl4-openssl-dev:ARCH ...).
# The including file sets QUORVEL_TRIPLET, QUORVEL_DEB_ARCH, CMAKE_SYSTEM_PROCESSOR and
# QUORVEL_QEMU first.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${QUORVEL_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QUORVEL_TRIPLET}-g++)

# Headers and libraries come from the multiarch folders of the target architecture only; the
# architecture-independent headers (nlohmann-json, gtest) stay where every architecture finds them.
set(CMAKE_LIBRARY_ARCHITECTURE ${QUORVEL_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/${QUORVEL_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test programs run under Debian's qemu-user-static, called by name so that no binfmt_misc
# registration is needed. The target's dynamic loader and libraries are where the multiarch
# packages put them, so the emulator needs no sysroot option.
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVEL_QEMU})

# The .deb's Architecture: field and the architecture dpkg-shlibdeps reads libraries for.
set(QUORVEL_DEB_ARCH ${QUORVEL_DEB_ARCH} CACHE STRING "Debian architecture of the packages")
