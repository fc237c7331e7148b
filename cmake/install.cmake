# Install rules: the shared library with its SONAME links, the static
# archive, the C header and its header-only C++ layer, the host program and
# its password tool with their manual pages, a CMake package
# (find_package(brelvane-mqtt) -> brelvane::mqtt, brelvane::mqtt_static), a
# pkg-config file and the licence. Every installed file locates the others
# relative to itself, so an installed tree still works after it has been
# moved.
#
# Each file belongs to one component, which is what the Debian packages take
# apart (cmake/build-debs.sh): runtime (the shared library), development
# (everything a build against it needs), daemon (the host program) and
# license (the licence texts, which the packages carry in their own form).
include(CMakePackageConfigHelpers)

set(BV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/brelvane-mqtt)

install(TARGETS brelvane-mqtt EXPORT brelvane-mqtt-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS brelvane-mqtt-static EXPORT brelvane-mqtt-static-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/include/brelvane_mqtt.h
  ${PROJECT_SOURCE_DIR}/include/brelvane_mqtt.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/THIRD-PARTY.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT license)

# The host program is built in daemon/; from an installed tree it finds the
# library next to itself, wherever the prefix is. Installed into /usr, the
# library is in the loader's own search path, and a distribution does not
# allow a search path in its binaries, so there the RPATH is removed.
file(RELATIVE_PATH BV_BIN_TO_LIB /root/${CMAKE_INSTALL_BINDIR} /root/${CMAKE_INSTALL_LIBDIR})
set_target_properties(brelvane-mqttd PROPERTIES INSTALL_RPATH "$ORIGIN/${BV_BIN_TO_LIB}")
install(TARGETS brelvane-mqttd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT daemon)
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    file(RPATH_REMOVE FILE "$ENV{DESTDIR}/usr/bin/brelvane-mqttd")
  endif()]] COMPONENT daemon)
install(FILES ${PROJECT_SOURCE_DIR}/daemon/dist/brelvane-mqttd.8
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT daemon)
# The password tool goes with the program; it has no search path to remove,
# since it needs no library of this project at run time.
install(TARGETS brelvane-passwd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT daemon)
install(FILES ${PROJECT_SOURCE_DIR}/tools/passwd/brelvane-passwd.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT daemon)

# Two export sets: the archive needs the development files of zlib and
# OpenSSL, which a program that links the shared library does not, so the
# package file loads the archive's targets only when it can satisfy them.
install(EXPORT brelvane-mqtt-targets NAMESPACE brelvane::
  FILE brelvane-mqtt-targets.cmake DESTINATION ${BV_CMAKE_DIR} COMPONENT development)
install(EXPORT brelvane-mqtt-static-targets NAMESPACE brelvane::
  FILE brelvane-mqtt-static-targets.cmake DESTINATION ${BV_CMAKE_DIR} COMPONENT development)
configure_file(${CMAKE_CURRENT_LIST_DIR}/brelvane-mqtt-config.cmake.in
  ${PROJECT_BINARY_DIR}/package/brelvane-mqtt-config.cmake @ONLY)
# The SONAME changes with the major version, so only that must match.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/package/brelvane-mqtt-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/brelvane-mqtt-config.cmake
  ${PROJECT_BINARY_DIR}/package/brelvane-mqtt-config-version.cmake
  DESTINATION ${BV_CMAKE_DIR} COMPONENT development)

# pkg-config: the prefix is derived from the file's own place (pcfiledir), so
# the same file serves `cmake --install --prefix`, the Debian packages and a
# moved tree.
file(RELATIVE_PATH BV_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" BV_PC_TO_PREFIX "${BV_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/brelvane-mqtt.pc.in
  ${PROJECT_BINARY_DIR}/package/brelvane-mqtt.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/brelvane-mqtt.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
