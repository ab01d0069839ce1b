# Shared by the per-architecture toolchain files: cross-compiles with Debian's own cross
# toolchain (g++-TRIPLET) against a sysroot that holds the target architecture's libraries and
# headers (scripts/sysroot.sh makes it; -DQUORVEL_SYSROOT=DIR names it).
# The including file sets QUORVEL_TRIPLET, QUORVEL_DEB_ARCH, CMAKE_SYSTEM_PROCESSOR and
# QUORVEL_QEMU first.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${QUORVEL_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QUORVEL_TRIPLET}-g++)

if(NOT QUORVEL_SYSROOT OR NOT EXISTS "${QUORVEL_SYSROOT}/usr/include")
  message(FATAL_ERROR "A cross build needs -DQUORVEL_SYSROOT=DIR, a folder that holds the "
                      "target's libraries (scripts/sysroot.sh makes one)")
endif()
# Try-compiles are configured anew and see only what is listed here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVEL_SYSROOT)
set(CMAKE_SYSROOT ${QUORVEL_SYSROOT})
set(CMAKE_FIND_ROOT_PATH ${QUORVEL_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE ${QUORVEL_TRIPLET})
set(ENV{PKG_CONFIG_LIBDIR}
    "${QUORVEL_SYSROOT}/usr/lib/${QUORVEL_TRIPLET}/pkgconfig:${QUORVEL_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${QUORVEL_SYSROOT})
set(ENV{PKG_CONFIG_PATH} "")

# Test programs run under Debian's qemu-user-static, called by name so that no binfmt_misc
# registration is needed; the target's dynamic loader and libraries come from the sysroot.
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVEL_QEMU} -L ${QUORVEL_SYSROOT})

# The .deb's Architecture: field and the architecture dpkg-shlibdeps reads libraries for.
set(QUORVEL_DEB_ARCH ${QUORVEL_DEB_ARCH} CACHE STRING "Debian architecture of the packages")
