# Build-time facts shown by the splash, the user agent and `version`. The source revision changes
# without a new configure (a commit, a checkout), so the header is refreshed on every build by a
# script that rewrites it only when a fact changed: an unchanged id recompiles nothing.
if(CMAKE_BUILD_TYPE STREQUAL "Release" OR CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  set(ZELK_BUILD_PROFILE "release")
else()
  set(ZELK_BUILD_PROFILE "debug")
endif()

set(ZELK_BUILD_INFO_HEADER ${PROJECT_BINARY_DIR}/zelk/build_info.hpp)
set(ZELK_BUILD_INFO_ARGS
  -DZELK_SOURCE_DIR=${PROJECT_SOURCE_DIR}
  -DZELK_TEMPLATE=${CMAKE_CURRENT_LIST_DIR}/build_info.hpp.in
  -DZELK_OUTPUT=${ZELK_BUILD_INFO_HEADER}
  -DZELK_VERSION=${PROJECT_VERSION}
  -DZELK_BUILD_PROFILE=${ZELK_BUILD_PROFILE})

# Once now, so the header exists for tools that read the tree before the first build.
execute_process(COMMAND ${CMAKE_COMMAND} ${ZELK_BUILD_INFO_ARGS}
  -P ${CMAKE_CURRENT_LIST_DIR}/ZelkBuildId.cmake)

add_custom_target(zelk_build_info_refresh
  COMMAND ${CMAKE_COMMAND} ${ZELK_BUILD_INFO_ARGS} -P ${CMAKE_CURRENT_LIST_DIR}/ZelkBuildId.cmake
  BYPRODUCTS ${ZELK_BUILD_INFO_HEADER}
  COMMENT "Checking the build id"
  VERBATIM)

# Link this to use "zelk/build_info.hpp": the refresh then runs before the code that includes it
# is compiled.
add_library(zelk_build_info INTERFACE)
target_include_directories(zelk_build_info INTERFACE ${PROJECT_BINARY_DIR})
add_dependencies(zelk_build_info zelk_build_info_refresh)
