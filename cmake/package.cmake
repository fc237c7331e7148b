# Debian packages: `cmake --build --preset release --target debs` writes
# them to build/release/debs (cmake/build-debs.sh does the work).
#
# They are assembled with dpkg-deb from the install components rather than
# by CPack: Debian's conventions (a multiarch library package with shlibs
# and an ldconfig trigger, a -dev package, a service with conffiles and
# maintainer scripts, compressed changelogs and manual pages, a
# machine-readable copyright file, files stripped as dh_strip does) are
# each a few lines of shell there, while CPack's DEB generator would need
# its defaults overridden one by one and still writes maintainer scripts of
# its own.
set(BV_PACKAGE_MAINTAINER "brelvane-mqtt developers <maintainers@brelvane-mqtt.invalid>"
  CACHE STRING "Maintainer field of the Debian packages")

add_custom_target(debs
  COMMAND ${CMAKE_COMMAND} -E env "BV_MAINTAINER=${BV_PACKAGE_MAINTAINER}"
          bash ${CMAKE_CURRENT_LIST_DIR}/build-debs.sh ${PROJECT_BINARY_DIR}
          ${PROJECT_BINARY_DIR}/debs
  COMMENT "Building the Debian packages in ${PROJECT_BINARY_DIR}/debs"
  VERBATIM)
add_dependencies(debs brelvane-mqtt brelvane-mqtt-static brelvane-mqttd brelvane-passwd)
