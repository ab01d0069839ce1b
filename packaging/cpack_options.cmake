# Read by CPack for each package it makes. Both packages are staged with DESTDIR, so that the
# logrotate rule's absolute /etc path lands inside the package and never on the build machine.
# The tarball holds usr/local/... from the root, so that the full program path in the systemd
# unit is right once it is unpacked with `tar -xzf quorvel-bridge-VERSION-Linux-ARCH.tar.gz -C /`;
# the .deb installs under /usr.
set(CPACK_SET_DESTDIR ON)
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_INSTALL_PREFIX /usr/local)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
elseif(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_PREFIX /usr)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  # dpkg-shlibdeps reads the libraries, objdump and symbol files of this architecture, also
  # when it is not the build machine's (it runs as a child of this cpack process).
  set(ENV{DEB_HOST_ARCH} "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
endif()
