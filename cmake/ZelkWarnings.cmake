# Warnings for our own code; dependencies come in as system headers so their warnings stay out.
add_library(zelk_warnings INTERFACE)
target_compile_options(zelk_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
if(ZELK_WERROR)
  target_compile_options(zelk_warnings INTERFACE -Werror)
endif()
