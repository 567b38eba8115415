#pragma once
// Why an operation on one of the gateway link's connections failed. The display texts follow
// "Received error: " in the log lines of every part of the link.
#include <cstdint>
#include <span>
#include <string_view>

#include "common/traits/error_table.hpp"

namespace zelkd::core::transponder::web_socket {

enum class WebSocketConnectionError : std::uint8_t {
  InvalidEndpointUrl,
  TcpConnect,
  Handshake,
  NotConnected,
  SendPing,
  WritePayload,
  ReadPayload,
  InvalidServerName,
  InvalidHost,
  TlsConnect,
  Timeout,
};

std::span<const common::traits::ErrorRow<WebSocketConnectionError>> error_rows(
    WebSocketConnectionError);
std::string_view to_string(WebSocketConnectionError error);

}  // namespace zelkd::core::transponder::web_socket
