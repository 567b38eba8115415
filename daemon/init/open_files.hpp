#pragma once
// The daemon may hold many files at once (a /proc walk opens every process directory): at start-up
// it raises its soft limit on open files to the hard limit, so lists are never cut short by it.

#include <sys/resource.h>

#include <expected>
#include <system_error>

namespace zelkd::init {

struct OpenFileLimit {
  rlim_t before = 0;  // the soft limit found
  rlim_t now = 0;     // the soft limit set (the hard limit)
};

std::expected<OpenFileLimit, std::error_code> raise_open_file_limit();

}  // namespace zelkd::init
