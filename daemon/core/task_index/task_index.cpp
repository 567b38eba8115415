#include "daemon/core/task_index/task_index.hpp"

namespace zelkd::core::task_index {

std::string quoted_id(const std::string& id) { return "`" + id + "`"; }

std::string cause_text(const common::traits::Error* cause) {
  return cause != nullptr ? cause->display() : std::string("unknown error");
}

std::string FaultError::debug_as(std::string_view kind) const {
  std::string name(kind);
  if (cause_) return name + "(" + cause_->debug() + ")";
  return name + "(\"" + id_ + "\")";
}

}  // namespace zelkd::core::task_index
