#pragma once
// The text of an exception held by pointer, for a log line: its what(), or `unknown` for one that
// is not a std::exception (or for no exception).
#include <exception>
#include <string>
#include <string_view>

namespace common::log {

inline std::string exception_text(const std::exception_ptr& error, std::string_view unknown) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return std::string(unknown);
}

}  // namespace common::log
