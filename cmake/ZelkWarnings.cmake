# Warnings for our own code; dependencies come in as system headers so their warnings stay out.
add_library(zelk_warnings INTERFACE)
target_compile_options(zelk_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
if(ZELK_WERROR)
  # libstdc++ 12's stable_sort calls its own deprecated get_temporary_buffer; clang reports that at
  # our call sites in C++23 mode. It stays a warning so real deprecations are still shown.
  target_compile_options(zelk_warnings INTERFACE -Werror -Wno-error=deprecated-declarations)
endif()
