# Precompiled headers shared by the whole tree. Most translation units pull in the same heavy headers
# (Asio's coroutine machinery, nlohmann json, fmt and spdlog, toml++, protobuf, gtest); parsing them
# once per build instead of once per file saves much of a cold build's time.
#
# Two headers are precompiled, each once per build tree: one for library and program code, and one
# for tests (the same headers plus gtest and gmock). zelk_precompile_all() gives every C++ target of
# the tree one of them, so a new component or program gets it without a line of its own. A target
# that sets DISABLE_PRECOMPILE_HEADERS or brings its own precompiled header is left as it is.
#
# What the shared header holds must compile the same in every translation unit: the configuration
# macros of these libraries are set for the whole tree (ZelkDependencies.cmake), never per target.
# A clang precompiled header refuses a macro whose value differs on a file's command line
# (-Winvalid-pch makes that an error rather than a silent reparse).
option(ZELK_PCH "Precompile the shared heavy headers" ON)

set(ZELK_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <deque> <expected> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view>
  <system_error> <unordered_map> <utility> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/cancellation_signal.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <boost/asio/use_future.hpp> <boost/system/error_code.hpp> <boost/system/system_error.hpp>
  <nlohmann/json.hpp> <fmt/format.h> <spdlog/spdlog.h> <toml++/toml.h>
  <google/protobuf/message.h> <google/protobuf/generated_message_reflection.h>
  <google/protobuf/map_field_inl.h> <google/protobuf/struct.pb.h> <google/protobuf/timestamp.pb.h>)
set(ZELK_PCH_TEST_HEADERS ${ZELK_PCH_HEADERS} <gmock/gmock.h> <gtest/gtest.h>)

if(ZELK_PCH)
  set(_zelk_pch_stub ${PROJECT_BINARY_DIR}/zelk_pch_stub.cpp)
  if(NOT EXISTS ${_zelk_pch_stub})
    file(WRITE ${_zelk_pch_stub} "// Only carries the shared precompiled header.\n")
  endif()
  # The two owners of the shared headers. Their flags are every component's flags: the sanitizer,
  # debug and language options are set for the whole tree, and warnings come from zelk_warnings.
  add_library(zelk_pch OBJECT ${_zelk_pch_stub})
  # Linked for their compile definitions (spdlog and fmt are shared libraries here), which the header
  # is built with, as their users are.
  set(_zelk_pch_deps zelk_asio nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog
    tomlplusplus::tomlplusplus protobuf::libprotobuf)
  target_link_libraries(zelk_pch PRIVATE ${_zelk_pch_deps} zelk_warnings)
  target_precompile_headers(zelk_pch PRIVATE ${ZELK_PCH_HEADERS})
  if(ZELK_TESTS)
    add_library(zelk_pch_test OBJECT ${_zelk_pch_stub})
    target_link_libraries(zelk_pch_test PRIVATE ${_zelk_pch_deps} GTest::gmock GTest::gtest zelk_warnings)
    target_precompile_headers(zelk_pch_test PRIVATE ${ZELK_PCH_TEST_HEADERS})
  endif()
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND CCACHE_PROGRAM)
    # Without a time stamp inside, the header is the same bytes on every build, so ccache can cache
    # the files that use it (with its pch_defines and time_macros sloppiness, set by the launcher).
    foreach(owner zelk_pch zelk_pch_test)
      if(TARGET ${owner})
        target_compile_options(${owner} PRIVATE -Xclang -fno-pch-timestamp)
      endif()
    endforeach()
  endif()
endif()

# Whether a target compiles C++ of its own (generated sources included).
function(_zelk_has_cxx_sources target out)
  set(${out} FALSE PARENT_SCOPE)
  get_target_property(sources ${target} SOURCES)
  if(NOT sources)
    return()
  endif()
  foreach(source ${sources})
    if(source MATCHES "\\.(cpp|cc|cxx)$")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

function(_zelk_precompile_targets)
  zelk_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(target ${targets})
    if(target STREQUAL "zelk_pch" OR target STREQUAL "zelk_pch_test")
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    # Shared and module libraries build position-independent code, which the shared header (built
    # for the static libraries and executables) does not match.
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(disabled ${target} DISABLE_PRECOMPILE_HEADERS)
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    get_target_property(reuse ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(disabled OR own OR reuse)
      continue()
    endif()
    _zelk_has_cxx_sources(${target} has_cxx)
    if(NOT has_cxx)
      continue()
    endif()
    # Tests and their helpers link gtest; everything else gets the header without it.
    get_target_property(links ${target} LINK_LIBRARIES)
    set(owner zelk_pch)
    if(TARGET zelk_pch_test AND ("GTest::gtest" IN_LIST links OR "GTest::gmock" IN_LIST links
                                 OR "zelk_test_support" IN_LIST links))
      set(owner zelk_pch_test)
    endif()
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endforeach()
endfunction()

# Gives every C++ target of the tree the shared precompiled header; called once, after the last
# add_subdirectory.
function(zelk_precompile_all)
  if(ZELK_PCH)
    _zelk_precompile_targets()
  endif()
endfunction()
