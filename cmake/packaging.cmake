# Installation and packages: the bridge and its systemd user unit, as a .deb and a .tar.gz.

install(TARGETS quorvel-bridge RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT bridge)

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

set(QUORVEL_PACKAGE_CONTACT "Quorvel <bridge@quorvel.com>" CACHE STRING
    "Maintainer named in the packages")

set(CPACK_PACKAGE_NAME quorvel-bridge)
set(CPACK_PACKAGE_VENDOR Quorvel)
set(CPACK_PACKAGE_CONTACT "${QUORVEL_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Links a 3D-printing shop's Klipper and OctoPrint printers to the Quorvel website")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# dpkg-shlibdeps (package dpkg-dev) reads the program's libraries and declares them as Depends.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack_options.cmake)
include(CPack)
