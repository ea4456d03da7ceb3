# A Debian package of everything `cmake --install` puts in place: `cpack -G DEB` in the
# build tree makes quillon_<version>_amd64.deb. Its dependencies come from
# dpkg-shlibdeps, not from a list kept by hand.
include(GNUInstallDirs)

# What Debian asks of every package: the copyright file and the changelog, compressed.
set(package_doc ${CMAKE_INSTALL_DATADIR}/doc/quillon)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${package_doc})
set(changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND gzip -n -9 -c ${PROJECT_SOURCE_DIR}/packaging/changelog > ${changelog_gz}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${changelog_gz})
install(FILES ${changelog_gz} DESTINATION ${package_doc})

set(CPACK_PACKAGE_NAME quillon)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Quillon developers")
set(CPACK_PACKAGE_CONTACT "The Quillon developers <dev@quillon.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "flasher for microcontrollers with a serial bootloader")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Writes Intel HEX images into the flash of microcontrollers that run a small\n"
    "serial bootloader, and has the bootloader compare the flash with the file.\n"
    "The package holds the console flasher, the window program Quillon, the\n"
    "simulated targets for trying it without a board, an AVR bootloader with\n"
    "its example application, and a hardware package for the Arduino IDE.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
include(CPack)
