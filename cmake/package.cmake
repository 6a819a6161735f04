# The Debian package of the service (cpack -G DEB in a build tree; see
# scripts/package): the stripped binary, the shipped defaults, the systemd
# unit with its environment file, the owner's README and the maintainer
# scripts that make the service's user and keep its data.
set(KELVO_PACKAGE_VERSION "1.0.0" CACHE STRING "Version of the Debian package")
set(pkg ${PROJECT_SOURCE_DIR}/packaging)
set(pkg_out ${CMAKE_BINARY_DIR}/packaging)

install(TARGETS kelvo RUNTIME DESTINATION sbin COMPONENT kelvo)
install(FILES ${kelvo_default_sources} DESTINATION share/kelvo/defaults COMPONENT kelvo)
install(FILES ${pkg}/kelvo.service DESTINATION /lib/systemd/system COMPONENT kelvo)
install(FILES ${pkg}/default DESTINATION /etc/default RENAME kelvo COMPONENT kelvo)

# Documentation as Debian lays it out: compressed man page and changelog.
string(TIMESTAMP KELVO_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${pkg}/changelog.in ${pkg_out}/changelog @ONLY)
find_program(KELVO_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${pkg_out}/changelog.gz ${pkg_out}/kelvo.8.gz
  COMMAND ${KELVO_GZIP} -9nc ${pkg_out}/changelog > ${pkg_out}/changelog.gz
  COMMAND ${KELVO_GZIP} -9nc ${pkg}/kelvo.8 > ${pkg_out}/kelvo.8.gz
  DEPENDS ${pkg_out}/changelog ${pkg}/kelvo.8
  VERBATIM)
add_custom_target(kelvo_package_docs ALL DEPENDS ${pkg_out}/changelog.gz ${pkg_out}/kelvo.8.gz)
install(FILES ${pkg_out}/kelvo.8.gz DESTINATION share/man/man8 COMPONENT kelvo)
install(FILES ${pkg_out}/changelog.gz ${pkg}/copyright DESTINATION share/doc/kelvo COMPONENT kelvo)
install(FILES ${pkg}/lintian-overrides DESTINATION share/lintian/overrides RENAME kelvo
  COMPONENT kelvo)
install(FILES ${pkg}/README.owner DESTINATION share/doc/kelvo RENAME README COMPONENT kelvo)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvo)
set(CPACK_PACKAGE_VERSION ${KELVO_PACKAGE_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "kelvo developers <support@olvaro.com>")
set(CPACK_COMPONENTS_ALL kelvo)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "myUplink water heaters on a smart-home hub's bus")
# CPack indents each line of the long description and writes an empty one
# as " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "kelvo is a service for a smart-home hub. It runs beside the hub's MQTT
broker and brings electric water heaters that are reachable through the
myUplink cloud into the hub's device model, each as a thing with a water
heater, a water temperature sensor and an electricity meter.

The package runs it as a systemd service under its own system user.")
# Shared libraries from dpkg-shlibdeps (for the package's own architecture);
# adduser for the maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "mosquitto, ca-certificates")
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE STREQUAL "arm-linux-gnueabihf")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${pkg}/conffiles ${pkg}/postinst ${pkg}/prerm ${pkg}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
include(CPack)
