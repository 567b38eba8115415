# Unity builds: the C++ sources of each of our libraries, programs and tests are compiled in batches,
# one translation unit per batch, so the headers they share (the standard library, Asio's coroutine
# machinery, json, our own components' headers) are parsed and instantiated once per batch instead of
# once per file. On a cold build this is most of the compiler's work.
#
# Files of one target therefore share a translation unit with their neighbours: names at namespace
# scope in a .cpp file (anonymous namespaces and `static` functions included) must be unique within
# the target, and a .cpp file brings no `using namespace` or macro that outlives it. The batch size
# keeps a one-file edit from rebuilding a whole component.
#
# zelk_unity_all() turns it on for every C++ target of the tree once the tree is defined. C sources
# (BLAKE3's, compiled as Debian ships them) are left out of the batches. A target that sets
# UNITY_BUILD itself (ON or OFF) is left as it is.
option(ZELK_UNITY "Compile the C++ sources of each target in batches (unity build)" ON)
set(ZELK_UNITY_BATCH_SIZE 8 CACHE STRING "Number of C++ sources in one unity batch (0: the whole target)")

function(_zelk_unity_targets)
  zelk_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(set_by_target ${target} UNITY_BUILD)
    if(NOT set_by_target STREQUAL "set_by_target-NOTFOUND" AND NOT set_by_target STREQUAL "")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    set(cxx_count 0)
    set(c_sources)
    foreach(source ${sources})
      if(source MATCHES "\\.(cpp|cc|cxx)$")
        math(EXPR cxx_count "${cxx_count} + 1")
      elseif(source MATCHES "\\.c$")
        list(APPEND c_sources ${source})
      endif()
    endforeach()
    # One C++ file gains nothing from a batch of its own.
    if(cxx_count LESS 2)
      continue()
    endif()
    if(c_sources)
      set_source_files_properties(${c_sources} TARGET_DIRECTORY ${target}
        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
      UNITY_BUILD_BATCH_SIZE ${ZELK_UNITY_BATCH_SIZE})
  endforeach()
endfunction()

# Called once, after the last add_subdirectory.
function(zelk_unity_all)
  if(ZELK_UNITY)
    _zelk_unity_targets()
  endif()
endfunction()
