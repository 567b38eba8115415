# Script mode (cmake -P): writes the build-info header from its template with the current short
# source revision. configure_file leaves the file untouched when its text would not change.
execute_process(COMMAND git rev-parse --short=7 HEAD
  WORKING_DIRECTORY ${ZELK_SOURCE_DIR}
  OUTPUT_VARIABLE ZELK_BUILD_ID OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT ZELK_BUILD_ID)
  set(ZELK_BUILD_ID "0000000")
endif()
set(ZELK_RELEASE "release")
set(ZELK_TARGET_TRIPLE "x86_64-unknown-linux-gnu")
configure_file(${ZELK_TEMPLATE} ${ZELK_OUTPUT} @ONLY)
