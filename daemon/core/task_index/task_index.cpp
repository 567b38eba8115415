#include "daemon/core/task_index/task_index.hpp"

namespace zelkd::core::task_index {

std::string cause_text(const common::traits::Error* cause) {
  return cause != nullptr ? cause->display() : std::string("unknown error");
}

std::shared_ptr<const common::traits::Error> shared_cause(Failure failure) {
  if (failure.cause) return std::shared_ptr<const common::traits::Error>(std::move(failure.cause));
  if (failure.fault == Fault::Init || failure.fault == Fault::Destroy) {
    return std::make_shared<const common::traits::TextError>(cause_text(nullptr));
  }
  return nullptr;
}

}  // namespace zelkd::core::task_index
