# One static library per component, includes rooted at the repository so a path names its component:
#   #include "common/sync/mutex.hpp"
# Tests: one executable per component. TSAN marks a test that is also built and run under ThreadSanitizer;
# a ThreadSanitizer build defines only those tests (target zelk_tsan_tests builds them all).
# Every target gets the shared precompiled header (ZelkPch.cmake) once the whole tree is defined.

if(NOT TARGET zelk_tsan_tests)
  add_custom_target(zelk_tsan_tests)
endif()

function(zelk_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "${name}: no sources")
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE zelk_warnings ${ARG_PRIVATE_DEPS})
endfunction()

function(zelk_test name)
  cmake_parse_arguments(ARG "TSAN;NO_DISCOVER" "TIMEOUT;COST" "SOURCES;DEPS;LABELS;PCH;SERIAL" ${ARGN})
  if(NOT ZELK_TESTS)
    return()
  endif()
  if(ZELK_SANITIZE STREQUAL "thread" AND NOT ARG_TSAN)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zelk_test_support GTest::gmock GTest::gtest zelk_warnings)
  # Headers the shared test header already holds need no header of the test's own; the rest, if any,
  # are precompiled for this test alone (with the shared ones).
  if(ARG_PCH AND ZELK_PCH)
    list(REMOVE_ITEM ARG_PCH ${ZELK_PCH_TEST_HEADERS})
    if(ARG_PCH)
      list(PREPEND ARG_PCH ${ZELK_PCH_TEST_HEADERS})
    endif()
  endif()
  if(ARG_PCH)
    target_precompile_headers(${name} PRIVATE ${ARG_PCH})
  endif()
  # A time-out only ends a test that hangs: it is far above what the test needs on a loaded
  # machine of two cores, so that the load never decides a verdict. The process-level tests start
  # the daemon and its client many times over.
  if(NOT ARG_TIMEOUT)
    if("integration" IN_LIST ARG_LABELS)
      set(ARG_TIMEOUT 1500)
    else()
      set(ARG_TIMEOUT 300)
    endif()
  endif()
  set(labels ${ARG_LABELS})
  if(ARG_TSAN)
    list(APPEND labels tsan)
    add_dependencies(zelk_tsan_tests ${name})
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  # A first run has no timings of its own yet: ctest starts the tests with the highest cost first,
  # so the long ones run beside the many short ones instead of after them.
  if(ARG_COST)
    list(APPEND props COST ${ARG_COST})
  endif()
  if(labels)
    list(APPEND props LABELS "${labels}")
  endif()
  if(ARG_NO_DISCOVER)
    # One CTest entry for the whole executable: for tests that share a costly fixture started once
    # per process (a private container engine).
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ${props})
  else()
    # SERIAL names the tests whose figure is a wall-clock or resident-memory one: each is its own
    # CTest entry that runs with nothing else of the suite beside it, and the rest are discovered.
    set(filter "")
    if(ARG_SERIAL)
      list(JOIN ARG_SERIAL ":" serial)
      set(filter TEST_FILTER "-${serial}")
      # Last of all (a cost below every other), so the suite never idles waiting for the long tests
      # to end before one of these can start: they run once it has drained.
      foreach(test ${ARG_SERIAL})
        add_test(NAME ${test} COMMAND ${name} --gtest_filter=${test})
        # The whole machine, as a user's daemon has it (no CPU slot: tests/support/test_main.cpp).
        set_tests_properties(${test} PROPERTIES ${props} RUN_SERIAL TRUE COST -1
                             SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
                             ENVIRONMENT "ZELK_TEST_CPU_SLOTS=")
      endforeach()
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST ${filter} PROPERTIES ${props})
  endif()
endfunction()
