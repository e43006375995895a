# Installation layout and the Debian package: the program, its systemd unit,
# the manual page kestrune(8) and the README. `cpack -G DEB` in a Release build
# configured with CMAKE_INSTALL_PREFIX=/usr gives kestrune_<version>_<arch>.deb.
# Include this file after every target is defined.
include(GNUInstallDirs)

set(KESTRUNE_PACKAGE_MAINTAINER "Kestrune maintainers" CACHE STRING
    "Maintainer field of the Debian package (name <address>)")

if(TARGET kestrune)
  install(TARGETS kestrune RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The unit names the program by its installed path, so it follows the prefix.
set(KESTRUNE_UNIT_EXEC ${CMAKE_INSTALL_FULL_BINDIR}/kestrune)
configure_file(packaging/kestrune.service.in packaging/kestrune.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/kestrune.service DESTINATION lib/systemd/system)

# Manual pages are installed compressed, as Debian expects; -n keeps the
# package reproducible.
configure_file(packaging/kestrune.8.in packaging/kestrune.8 @ONLY)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/packaging/kestrune.8.gz
  COMMAND gzip -9 -n -k -f kestrune.8
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/packaging
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/kestrune.8
  VERBATIM)
add_custom_target(kestrune_man ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/kestrune.8.gz)
install(FILES ${PROJECT_BINARY_DIR}/packaging/kestrune.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrune)
set(CPACK_PACKAGE_CONTACT "${KESTRUNE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "notification gateway for the Divera 24/7 alerting service")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Kestrune accepts notifications posted as to an ntfy server, a Gotify server or a\n"
  "plain webhook receiver, checks the sender's token, matches the message against\n"
  "ordered rules and posts alarms, events and news to the Divera 24/7 web API.\n"
  "It runs as a hardened systemd service with its configuration in\n"
  "/var/lib/kestrune and is administered from a web page.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
# dpkg-shlibdeps names the shared libraries. libcurl merely recommends the CA
# certificates, yet without them no HTTPS request to Divera can be verified;
# the zone database is data that the date/tz library reads, not a library.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates, tzdata")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
