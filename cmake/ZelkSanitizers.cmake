# One sanitizer build at a time: the test suite runs under ASan+UBSan, the concurrency tests also under TSan.
if(ZELK_SANITIZE STREQUAL "address")
  set(_zelk_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(ZELK_SANITIZE STREQUAL "thread")
  set(_zelk_san -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT ZELK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZELK_SANITIZE must be empty, 'address' or 'thread', not '${ZELK_SANITIZE}'")
endif()
if(_zelk_san)
  add_compile_options(${_zelk_san})
  add_link_options(${_zelk_san})
endif()

# The ASan build's programs are linked at a fixed address: a position-independent program of this
# size carries hundreds of thousands of relative relocations, which the loader applies (and whose
# pages it copies) at every start, a quarter of a client's start-up and a good part of the daemon's.
# The test suite starts these programs thousands of times. ThreadSanitizer's memory layout wants
# position-independent programs, and the release build keeps them for address randomisation.
if(ZELK_SANITIZE STREQUAL "address")
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

# Sanitizer reports need function names, files and lines, which line tables alone give; full debug
# info (variables, types) more than doubles the object files and slows every compile and link.
# -DZELK_FULL_DEBUG_INFO=ON keeps it for a debugger session.
option(ZELK_FULL_DEBUG_INFO "Full debug info in sanitizer builds (line tables only otherwise)" OFF)
if(_zelk_san AND NOT ZELK_FULL_DEBUG_INFO AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-gline-tables-only>)
endif()
