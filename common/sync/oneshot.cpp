#include "common/sync/oneshot.hpp"

namespace common::sync::oneshot {

std::string_view to_string(SendError error) {
  switch (error) {
    case SendError::Closed:
      return "channel closed";
  }
  return "unknown send error";
}

std::string_view to_string(RecvError error) {
  switch (error) {
    case RecvError::Closed:
      return "channel closed";
  }
  return "unknown receive error";
}

}  // namespace common::sync::oneshot
