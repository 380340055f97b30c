# Installation (cmake --install BUILD --prefix DIR): the programs in bin/, the manual pages in
# share/man/man1/, the timers' helper and the downgrade's in libexec/storage-reporter/, the system's units in
# lib/systemd/system/ and the users' in lib/systemd/user/, the timers' default settings in
# share/storage-reporter/ and hostreg's bash completion. The Debian package is made from such an
# install (cmake --build BUILD --target deb; cmake/debian/make-deb.sh).
include(GNUInstallDirs)
install(TARGETS storage-reporter hostreg RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS downgrade-store RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/storage-reporter)
install(FILES man/storage-reporter.1 man/hostreg.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES systemd/default.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/storage-reporter)
install(FILES completion/hostreg DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# The units and the helper name the programs by their installed paths, known only when
# installing: they are configured straight into their places, so that an install as root leaves
# nothing of root's in the build folder.
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(BINDIR \"\${prefix}/${CMAKE_INSTALL_BINDIR}\")
  set(LIBEXECDIR \"\${prefix}/${CMAKE_INSTALL_LIBEXECDIR}\")
  set(DATADIR \"\${prefix}/${CMAKE_INSTALL_DATADIR}\")
  set(root \"\$ENV{DESTDIR}\${prefix}\")
  foreach(unit
      \"systemd/publish.in|${CMAKE_INSTALL_LIBEXECDIR}/storage-reporter/publish|755\"
      \"systemd/storage-reporter@.service.in|lib/systemd/system/storage-reporter@.service|644\"
      \"systemd/user/storage-reporter@.service.in|lib/systemd/user/storage-reporter@.service|644\")
    string(REPLACE \"|\" \";\" unit \"\${unit}\")
    list(GET unit 0 from)
    list(GET unit 1 to)
    list(GET unit 2 mode)
    message(STATUS \"Installing: \${root}/\${to}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/\${from}\" \"\${root}/\${to}\" @ONLY)
    if(mode STREQUAL 755)
      file(CHMOD \"\${root}/\${to}\" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
        GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    else()
      file(CHMOD \"\${root}/\${to}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
  endforeach()
")
install(FILES systemd/storage-reporter@.timer DESTINATION lib/systemd/system)
install(FILES systemd/storage-reporter@.timer DESTINATION lib/systemd/user)

# The Debian package, from an install of this build below /usr.
add_custom_target(deb
  COMMAND ${PROJECT_SOURCE_DIR}/cmake/debian/make-deb.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION}
  DEPENDS storage-reporter hostreg
  COMMENT "Making the Debian package"
  USES_TERMINAL VERBATIM)
