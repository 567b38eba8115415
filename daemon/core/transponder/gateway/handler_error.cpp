/*
 * Holds the wording and codes of the gateway handlers' errors as one constant table, whose
 * per-request rows are expanded from the same request list as the enums, so a request added there
 * gains its kind, row and switch case together. A failed contents check picks its kind here, while
 * a component's failure speaks through the error it carries.
 */
#include "daemon/core/transponder/gateway/handler_error.hpp"

namespace zelkd::core::transponder::gateway {
namespace {

using K = WebSocketMessageHandlerErrorKind;
using Row = common::traits::ErrorRow<K>;

constexpr std::string_view kInvalid = "Invalid Message Contents.";

constexpr Row kRows[] = {
    {K::Unknown, "Unknown", "The host encountered an unknown error.", "UNKNOWN_ERROR"},
#define ZELK_GATEWAY_REQUEST_ERROR_ROW(name, contents, article, words, code, component) \
  {K::name##InvalidMessageContents, #name "InvalidMessageContents", kInvalid, code},
    ZELK_GATEWAY_REQUESTS(ZELK_GATEWAY_REQUEST_ERROR_ROW)
#undef ZELK_GATEWAY_REQUEST_ERROR_ROW
        {K::Component, "Component", "{source}", ""},
    {K::SpawnInstaller, "SpawnInstaller", "Failed to spawn installer for query: {}.",
     "SPAWN_INSTALLER"},
};
static_assert(common::traits::error_table_ok(kRows));

}  // namespace

// The argument's value is ignored; its type alone picks the overload. The span stays valid because
// the table has static storage.
std::span<const Row> error_rows(K) { return kRows; }

WebSocketMessageHandlerError WebSocketMessageHandlerError::invalid_contents(
    MessageHandlerKind handler) {
  switch (handler) {
#define ZELK_GATEWAY_REQUEST_INVALID(name, contents, article, words, code, component) \
  case MessageHandlerKind::name:                                                      \
    return WebSocketMessageHandlerError(K::name##InvalidMessageContents);
    ZELK_GATEWAY_REQUESTS(ZELK_GATEWAY_REQUEST_INVALID)
#undef ZELK_GATEWAY_REQUEST_INVALID
  }
  // Reached only by a value outside the enumerators, since each one has a generated case.
  return unknown();
}

std::string WebSocketMessageHandlerError::message() const {
  if (kind() == Kind::Component) {
    // A null source, or one of another type, makes the cast null and falls through to the display
    // text.
    if (const auto* protocol = dynamic_cast<const common::traits::ZelkProtocolError*>(source())) {
      return protocol->message();
    }
  }
  return display();
}

}  // namespace zelkd::core::transponder::gateway
