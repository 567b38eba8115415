# Build-time facts shown by the splash, the user agent and `version`.
execute_process(COMMAND git rev-parse --short=7 HEAD
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  OUTPUT_VARIABLE ZELK_BUILD_ID OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT ZELK_BUILD_ID)
  set(ZELK_BUILD_ID "0000000")
endif()
if(CMAKE_BUILD_TYPE STREQUAL "Release" OR CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  set(ZELK_BUILD_PROFILE "release")
else()
  set(ZELK_BUILD_PROFILE "debug")
endif()
set(ZELK_VERSION ${PROJECT_VERSION})
set(ZELK_RELEASE "release")
set(ZELK_TARGET_TRIPLE "x86_64-unknown-linux-gnu")
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_info.hpp.in ${PROJECT_BINARY_DIR}/zelk/build_info.hpp @ONLY)
