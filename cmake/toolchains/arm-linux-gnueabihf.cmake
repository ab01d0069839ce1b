# 32-bit ARM, hard float (Debian armhf): older Raspberry Pi boards and 32-bit installs.
set(QUORVEL_TRIPLET arm-linux-gnueabihf)
set(QUORVEL_DEB_ARCH armhf)
set(QUORVEL_QEMU qemu-arm-static)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
