#pragma once
// What every gateway handler opens with: its log target under the handlers' module, its spawn
// line, and the check that the contents it was handed are its own.

#include <optional>
#include <string>
#include <string_view>

#include "common/log/logger.hpp"
#include "common/protocol/envelope.hpp"
#include "daemon/core/transponder/gateway/handler_error.hpp"

namespace zelkd::core::transponder::gateway {

inline constexpr std::string_view kHandlerTargetPrefix =
    "zelkd::core::transponder::web_socket::gateway::handlers::";

inline common::log::Logger handler_logger(std::string_view name) {
  return common::log::get(std::string(kHandlerTargetPrefix) + std::string(name));
}

struct HandlerFrame {
  MessageHandlerKind kind;
  std::string_view target;
  std::string_view spawned;  // "Spawned a host ping message handler."
  std::string_view exiting;  // "Exiting host ping message handler."
  common::protocol::MessageEnvelope::ContentsCase expected;

  std::optional<WebSocketMessageHandlerError> begin(
      const common::protocol::MessageEnvelope& contents) const {
    auto log = handler_logger(target);
    log->info("{}", spawned);
    if (contents.contents_case() == expected) return std::nullopt;
    log->warn("{} Invalid message contents: {}", exiting, common::protocol::contents_debug(contents));
    return WebSocketMessageHandlerError::invalid_contents(kind);
  }
};

}  // namespace zelkd::core::transponder::gateway
