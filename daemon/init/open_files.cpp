/*
 * Lifts the process's soft limit on open files to the hard limit and reports both values: soft
 * 1024 under hard 4096 gives before 1024, now 4096.
 */
#include "daemon/init/open_files.hpp"

#include <cerrno>

namespace zelkd::init {

std::expected<OpenFileLimit, std::error_code> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  OpenFileLimit out{limit.rlim_cur, limit.rlim_cur};
  if (limit.rlim_cur == limit.rlim_max) return out;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  out.now = limit.rlim_cur;
  return out;
}

}  // namespace zelkd::init
