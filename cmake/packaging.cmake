# Installation: the bridge, the printer set-up assistant, the bridge's systemd units (a user unit
# for a desktop session, with a timer that rotates that user's log, and a system unit with an
# account of its own), the logrotate rules, the manual pages and the package's documentation.
# `cmake --install` puts them under the prefix; packaging/make-packages stages the same install
# into a .deb (prefix /usr) and a .tar.gz (prefix /usr/local).

install(TARGETS quorvel-bridge quorvel-printers RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT bridge)

# The unit names the program by its full path, and that path is known only when installing: a
# package installs under its own prefix (/usr for the .deb), not under the configured one.
# Debian 12 keeps system units in /lib/systemd/system (Debian 13 in /usr/lib/systemd/system); an
# install under another prefix uses that prefix's lib/systemd/system, which systemd also reads.
set(QUORVEL_UNIT_TEMPLATE ${PROJECT_SOURCE_DIR}/packaging/quorvel-bridge.service.in)
set(QUORVEL_UNIT_FILE ${PROJECT_BINARY_DIR}/packaging/user/quorvel-bridge.service)
set(QUORVEL_SYSTEM_UNIT_TEMPLATE ${PROJECT_SOURCE_DIR}/packaging/quorvel-bridge.system.service.in)
set(QUORVEL_SYSTEM_UNIT_FILE ${PROJECT_BINARY_DIR}/packaging/system/quorvel-bridge.service)
# Beside the user unit, the rotation of a user's log as that user: a timer and the service it
# starts, which runs logrotate with the rule below (its path, too, is known only when installing).
set(QUORVEL_USER_ROTATION_TEMPLATE ${PROJECT_SOURCE_DIR}/packaging/quorvel-bridge-logrotate.service.in)
set(QUORVEL_USER_ROTATION_FILE ${PROJECT_BINARY_DIR}/packaging/user/quorvel-bridge-logrotate.service)
set(QUORVEL_USER_ROTATION_TIMER ${PROJECT_SOURCE_DIR}/packaging/quorvel-bridge-logrotate.timer)
set(QUORVEL_USER_ROTATION_RULE_DIR ${CMAKE_INSTALL_DATAROOTDIR}/quorvel-bridge)
install(CODE "
  set(QUORVEL_BRIDGE_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quorvel-bridge\")
  set(QUORVEL_USER_LOGROTATE_RULE
      \"\${CMAKE_INSTALL_PREFIX}/${QUORVEL_USER_ROTATION_RULE_DIR}/user-logrotate.conf\")
  configure_file(\"${QUORVEL_UNIT_TEMPLATE}\" \"${QUORVEL_UNIT_FILE}\" @ONLY)
  configure_file(\"${QUORVEL_SYSTEM_UNIT_TEMPLATE}\" \"${QUORVEL_SYSTEM_UNIT_FILE}\" @ONLY)
  configure_file(\"${QUORVEL_USER_ROTATION_TEMPLATE}\" \"${QUORVEL_USER_ROTATION_FILE}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\" TYPE FILE
       FILES \"${QUORVEL_UNIT_FILE}\" \"${QUORVEL_USER_ROTATION_FILE}\"
             \"${QUORVEL_USER_ROTATION_TIMER}\")
  set(system_units \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  if(\"\${CMAKE_INSTALL_PREFIX}\" STREQUAL \"/usr\" AND \"${QUORVEL_DEBIAN_RELEASE}\" STREQUAL \"bookworm\")
    set(system_units /lib/systemd/system)
  endif()
  file(INSTALL DESTINATION \"\${system_units}\" TYPE FILE FILES \"${QUORVEL_SYSTEM_UNIT_FILE}\")
" COMPONENT bridge)
# The system service's account, made by systemd-sysusers from this file (the package's postinst).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/quorvel-bridge.sysusers
        DESTINATION lib/sysusers.d RENAME quorvel-bridge.conf COMPONENT bridge)

# logrotate reads its rules from /etc/logrotate.d whatever the prefix, so the system service's
# rule goes there from every install: the .deb, the tarball (unpacked from the root) and
# `cmake --install`. The rule for a user's log is read only by the user unit that names it, as
# that user: it stays under the prefix, out of root's logrotate.d.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/quorvel-bridge.logrotate
        DESTINATION /etc/logrotate.d RENAME quorvel-bridge COMPONENT bridge)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/quorvel-bridge.user-logrotate
        DESTINATION ${QUORVEL_USER_ROTATION_RULE_DIR} RENAME user-logrotate.conf COMPONENT bridge)

# Every page in packaging/man is installed, compressed as man-db reads it. gzip -n leaves the
# name and time out of the file, so that two builds of one commit give the same bytes.
file(GLOB QUORVEL_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/man/*.1)
set(QUORVEL_COMPRESSED_DOCS "")
foreach(page IN LISTS QUORVEL_MAN_PAGES)
  get_filename_component(name ${page} NAME)
  set(compressed ${PROJECT_BINARY_DIR}/packaging/man/${name}.gz)
  add_custom_command(OUTPUT ${compressed}
                     COMMAND sh -c "gzip -9n -c \"$1\" >\"$2\"" sh ${page} ${compressed}
                     DEPENDS ${page} VERBATIM)
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT bridge)
  list(APPEND QUORVEL_COMPRESSED_DOCS ${compressed})
endforeach()

# Debian keeps a package's copyright file plain and its changelog compressed.
set(QUORVEL_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/quorvel-bridge)
set(QUORVEL_CHANGELOG ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
# Packages are built for each Debian release in that release (its libraries' names and versions
# differ): QUORVEL_DEBIAN_RELEASE names it, and the package's version and the changelog's newest
# entry carry it, as 0.1.0+deb13 for trixie, so that each release's build has a name of its own in
# one apt repository and an upgrade of the release moves to the newer one.
set(QUORVEL_DEBIAN_RELEASE "" CACHE STRING
    "Debian release the packages are built for (bookworm, trixie; empty: none named)")
set(QUORVEL_PACKAGE_VERSION ${PROJECT_VERSION})
if(QUORVEL_DEBIAN_RELEASE STREQUAL "bookworm")
  set(QUORVEL_PACKAGE_VERSION ${PROJECT_VERSION}+deb12)
elseif(QUORVEL_DEBIAN_RELEASE STREQUAL "trixie")
  set(QUORVEL_PACKAGE_VERSION ${PROJECT_VERSION}+deb13)
elseif(QUORVEL_DEBIAN_RELEASE)
  message(FATAL_ERROR "QUORVEL_DEBIAN_RELEASE: bookworm or trixie, not ${QUORVEL_DEBIAN_RELEASE}")
endif()
add_custom_command(OUTPUT ${QUORVEL_CHANGELOG}
                   COMMAND sh -c "if [ -n \"$4\" ]; then sed \"1s/^quorvel-bridge ([^)]*) [a-z]*;/quorvel-bridge ($3) $4;/\" \"$1\"; else cat \"$1\"; fi | gzip -9n >\"$2\""
                           sh ${PROJECT_SOURCE_DIR}/packaging/doc/changelog ${QUORVEL_CHANGELOG}
                           ${QUORVEL_PACKAGE_VERSION} ${QUORVEL_DEBIAN_RELEASE}
                   DEPENDS ${PROJECT_SOURCE_DIR}/packaging/doc/changelog VERBATIM)
list(APPEND QUORVEL_COMPRESSED_DOCS ${QUORVEL_CHANGELOG})
add_custom_target(quorvel-docs ALL DEPENDS ${QUORVEL_COMPRESSED_DOCS})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/doc/copyright ${QUORVEL_CHANGELOG}
        DESTINATION ${QUORVEL_DOC_DIR} COMPONENT bridge)

# The Debian architecture the packages are for: the toolchain file of a cross build sets it;
# a native build asks dpkg.
if(NOT QUORVEL_DEB_ARCH)
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE QUORVEL_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT QUORVEL_DEB_ARCH)
    set(QUORVEL_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
  endif()
endif()
# What packaging/make-packages needs to know of this build.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/packaging/package.txt
     CONTENT "version=${QUORVEL_PACKAGE_VERSION}\nbase_version=${PROJECT_VERSION}\narch=${QUORVEL_DEB_ARCH}\nsysroot=${CMAKE_SYSROOT}\n")
