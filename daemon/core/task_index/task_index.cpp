/*
 * Gives log lines and failures the same fallback, "unknown error", when an object reports a
 * failure without a cause.
 */
#include "daemon/core/task_index/task_index.hpp"

namespace zelkd::core::task_index {

std::string cause_text(const common::traits::Error* cause) {
  return cause != nullptr ? cause->display() : std::string("unknown error");
}

BoxedError cause_or_unknown(BoxedError cause) {
  if (cause) return cause;
  return std::make_unique<common::traits::TextError>(cause_text(nullptr));
}

}  // namespace zelkd::core::task_index
