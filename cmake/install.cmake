# Installation (cmake --install BUILD --prefix DIR): the programs in bin/, the manual pages in
# share/man/man1/, the timers' helper in libexec/storage-reporter/, the system's units in
# lib/systemd/system/ and the users' in lib/systemd/user/, the timers' default settings in
# share/storage-reporter/ and hostreg's bash completion. The Debian package is made from such an
# install (cmake --build BUILD --target deb; cmake/debian/make-deb.sh).
include(GNUInstallDirs)
install(TARGETS storage-reporter hostreg RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES man/storage-reporter.1 man/hostreg.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES systemd/default.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/storage-reporter)
install(FILES completion/hostreg DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# The units and the helper name the programs by their installed paths, known only when
# installing.
set(generated ${CMAKE_BINARY_DIR}/installed)
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(BINDIR \"\${prefix}/${CMAKE_INSTALL_BINDIR}\")
  set(LIBEXECDIR \"\${prefix}/${CMAKE_INSTALL_LIBEXECDIR}\")
  set(DATADIR \"\${prefix}/${CMAKE_INSTALL_DATADIR}\")
  configure_file(${PROJECT_SOURCE_DIR}/systemd/publish.in ${generated}/publish @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/systemd/storage-reporter@.service.in
    ${generated}/system/storage-reporter@.service @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/systemd/user/storage-reporter@.service.in
    ${generated}/user/storage-reporter@.service @ONLY)
")
install(PROGRAMS ${generated}/publish DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/storage-reporter)
install(FILES ${generated}/system/storage-reporter@.service systemd/storage-reporter@.timer
  DESTINATION lib/systemd/system)
install(FILES ${generated}/user/storage-reporter@.service systemd/storage-reporter@.timer
  DESTINATION lib/systemd/user)

# The Debian package, from an install of this build below /usr.
add_custom_target(deb
  COMMAND ${PROJECT_SOURCE_DIR}/cmake/debian/make-deb.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION}
  DEPENDS storage-reporter hostreg
  COMMENT "Making the Debian package"
  USES_TERMINAL)
