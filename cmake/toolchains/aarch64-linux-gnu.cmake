# 64-bit ARM (Debian arm64): Raspberry Pi OS 64-bit on current boards.
set(QUORVEL_TRIPLET aarch64-linux-gnu)
set(QUORVEL_DEB_ARCH arm64)
set(QUORVEL_QEMU qemu-aarch64-static)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
