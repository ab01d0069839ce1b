# 32-bit ARM, hard float (Debian armhf): older Raspberry Pi boards and 32-bit installs.
set(QUORVEL_TRIPLET arm-linux-gnueabihf)
set(QUORVEL_DEB_ARCH armhf)
set(QUORVEL_QEMU qemu-arm-static)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
# g++ notes on every std::vector insertion that GCC 7.1 changed how such arguments are passed on
# ARM; everything here, libraries included, is built by GCC 12, so the change never applies.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
