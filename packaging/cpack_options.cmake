# Read by CPack for each package it makes. The tarball holds usr/local/... from the root, so
# that the full program path in the systemd unit is right once it is unpacked with
# `tar -xzf quorvel-bridge-VERSION-Linux.tar.gz -C /`; the .deb installs under /usr.
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_INSTALL_PREFIX /usr/local)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
endif()
