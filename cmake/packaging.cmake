# Installation and packages: the bridge, the printer set-up assistant, the bridge's systemd user
# unit and its logrotate rule, as a .deb and a .tar.gz for the architecture being built (a cross
# build names it in its toolchain file).

install(TARGETS quorvel-bridge quorvel-printers RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT bridge)

# The unit names the program by its full path, and that path is known only when installing: a
# package installs under its own prefix (/usr for the .deb), not under the configured one.
set(QUORVEL_UNIT_TEMPLATE ${PROJECT_SOURCE_DIR}/packaging/quorvel-bridge.service.in)
set(QUORVEL_UNIT_FILE ${PROJECT_BINARY_DIR}/packaging/quorvel-bridge.service)
install(CODE "
  set(QUORVEL_BRIDGE_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quorvel-bridge\")
  configure_file(\"${QUORVEL_UNIT_TEMPLATE}\" \"${QUORVEL_UNIT_FILE}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\" TYPE FILE
       FILES \"${QUORVEL_UNIT_FILE}\")
" COMPONENT bridge)

# logrotate reads its rules from /etc/logrotate.d whatever the prefix, so the rule goes there
# from every install: the .deb, the tarball (unpacked from the root) and `cmake --install`.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/quorvel-bridge.logrotate
        DESTINATION /etc/logrotate.d RENAME quorvel-bridge COMPONENT bridge)

set(QUORVEL_PACKAGE_CONTACT "Quorvel <bridge@quorvel.com>" CACHE STRING
    "Maintainer named in the packages")

# The Debian architecture the packages are for: the toolchain file of a cross build sets it;
# a native build asks dpkg.
if(NOT QUORVEL_DEB_ARCH)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE QUORVEL_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT QUORVEL_DEB_ARCH)
    set(QUORVEL_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
  endif()
endif()

set(CPACK_PACKAGE_NAME quorvel-bridge)
set(CPACK_PACKAGE_VENDOR Quorvel)
set(CPACK_PACKAGE_CONTACT "${QUORVEL_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Links a 3D-printing shop's Klipper and OctoPrint printers to the Quorvel website")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_STRIP_FILES ON)
# quorvel-bridge-VERSION-Linux-ARCH.tar.gz: the three architectures' tarballs side by side.
set(CPACK_SYSTEM_NAME Linux-${QUORVEL_DEB_ARCH})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QUORVEL_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# dpkg-shlibdeps (package dpkg-dev) reads the program's libraries and declares them as Depends;
# cpack_options.cmake points it at the package's architecture.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The rule does nothing without logrotate, and the bridge runs without either. quorvel-printers
# finds printers through the Avahi daemon (its client library comes with the Depends), and
# without the daemon it still tries this computer's own ports and checks printers.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate, avahi-daemon")
# Files under /etc are the administrator's once installed: an upgrade asks before replacing an
# edited rule.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack_options.cmake)
include(CPack)
