# What `cmake --install <build> --prefix P [--strip]` puts in place: zelkd in sbin/, zelk in bin/,
# the bundled packages under share/zelk/packages/ and an example systemd unit in
# lib/systemd/system/ whose ExecStart names the installed zelkd. The prefix is known only when the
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
