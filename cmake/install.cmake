# Installation (cmake --install BUILD --prefix DIR) and the Debian package (cpack -G DEB in the
# build folder): the programs in bin/, the manual pages in share/man/man1/, the systemd units in
# lib/systemd/system/, the timers' default settings in share/storage-reporter/.
include(GNUInstallDirs)
install(TARGETS storage-reporter hostreg RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES man/storage-reporter.1 man/hostreg.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES systemd/default DESTINATION ${CMAKE_INSTALL_DATADIR}/storage-reporter)

# The units name the programs by their installed path, known only when installing (CPack installs
# under its own prefix).
set(units ${CMAKE_BINARY_DIR}/systemd)
install(CODE "
  set(BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(${PROJECT_SOURCE_DIR}/systemd/storage-reporter@.service.in
    ${units}/storage-reporter@.service @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/systemd/storage-reporter@HKCU.service.d/user.conf.in
    ${units}/storage-reporter@HKCU.service.d/user.conf @ONLY)
")
install(FILES ${units}/storage-reporter@.service systemd/storage-reporter@.timer
  DESTINATION lib/systemd/system)
install(FILES ${units}/storage-reporter@HKCU.service.d/user.conf
  DESTINATION lib/systemd/system/storage-reporter@HKCU.service.d)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME storage-reporter)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "storage-reporter developers <storage-reporter@localhost>")
# The package's one-line summary is the manual's (.Nd), written there alone.
file(STRINGS ${PROJECT_SOURCE_DIR}/man/storage-reporter.1 summary REGEX "^\\.Nd ")
string(REGEX REPLACE "^\\.Nd " "" summary "${summary}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${summary}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "storage-reporter measures the volume holding a folder and \
writes total;used;free; in megabytes into a registry value, for device-management software to \
read; hostreg is the tool of the host registry it uses on Linux. A systemd timer runs it every \
15 minutes.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# The programs are linked statically: they depend on nothing.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
