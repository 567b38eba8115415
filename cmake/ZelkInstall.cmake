# What `cmake --install <build> --prefix P [--strip]` puts in place: zelkd in sbin/, zelk in bin/,
# the bundled packages under share/zelk/packages/, an example systemd unit in
# lib/systemd/system/ whose ExecStart names the installed zelkd, and a commented example
# configuration file at /etc/zelk/zelk.conf when none is there. The prefix is known only when the
# install runs, so the unit is written then, from its template. Install from a build that made
# `zelk_example_packages` (scripts/build release does).
include(GNUInstallDirs)

install(TARGETS zelkd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS zelk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_BINARY_DIR}/examples/packages/
  DESTINATION ${CMAKE_INSTALL_DATADIR}/zelk/packages)

set(_zelk_unit ${PROJECT_BINARY_DIR}/examples/systemd/zelkd.service)
install(CODE "
  set(ZELKD_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/zelkd\")
  configure_file(\"${PROJECT_SOURCE_DIR}/examples/systemd/zelkd.service.in\" \"${_zelk_unit}\" @ONLY)
")
install(FILES ${_zelk_unit} DESTINATION lib/systemd/system)

# Both programs look for their configuration file at /etc/zelk/zelk.conf whatever the prefix, so the
# example goes there (below DESTDIR when one is set), commented out, and only when nothing is there:
# an install never replaces a host's own settings.
set(_zelk_conf_example ${PROJECT_SOURCE_DIR}/examples/config/zelk.conf)
install(CODE "
  set(_zelk_conf \"\$ENV{DESTDIR}/etc/zelk/zelk.conf\")
  if(EXISTS \"\${_zelk_conf}\" OR IS_SYMLINK \"\${_zelk_conf}\")
    message(STATUS \"Kept: \${_zelk_conf}\")
  else()
    file(INSTALL \"${_zelk_conf_example}\" DESTINATION /etc/zelk
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
")
