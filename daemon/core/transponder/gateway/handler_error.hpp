#pragma once
// The one error every gateway handler fails with. It becomes the `ZelkErrorResponse` sent back to
// the gateway: `code()` and `message()` are all that leave the daemon. A handler fails because the
// request was not its own message (a code per handler), because a component it called failed (that
// component's code and text, passed on unchanged), or, for the install handler, because no
// installer could be started.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/traits/error_table.hpp"
#include "daemon/core/transponder/gateway/requests.hpp"

namespace zelkd::core::transponder::gateway {

// One kind per request of the table, in its order.
enum class MessageHandlerKind : std::uint8_t {
#define ZELK_GATEWAY_REQUEST_KIND(name, contents, article, words, code, component) name,
  ZELK_GATEWAY_REQUESTS(ZELK_GATEWAY_REQUEST_KIND)
#undef ZELK_GATEWAY_REQUEST_KIND
};

inline constexpr std::size_t kMessageHandlerKinds = 0
#define ZELK_GATEWAY_REQUEST_COUNT(name, contents, article, words, code, component) +1
    ZELK_GATEWAY_REQUESTS(ZELK_GATEWAY_REQUEST_COUNT)
#undef ZELK_GATEWAY_REQUEST_COUNT
    ;

enum class WebSocketMessageHandlerErrorKind : std::uint8_t {
  Unknown,
// One invalid-contents error per request.
#define ZELK_GATEWAY_REQUEST_ERROR_KIND(name, contents, article, words, code, component) \
  name##InvalidMessageContents,
  ZELK_GATEWAY_REQUESTS(ZELK_GATEWAY_REQUEST_ERROR_KIND)
#undef ZELK_GATEWAY_REQUEST_ERROR_KIND
      Component,
  SpawnInstaller,
};

std::span<const common::traits::ErrorRow<WebSocketMessageHandlerErrorKind>> error_rows(
    WebSocketMessageHandlerErrorKind);

class WebSocketMessageHandlerError final
    : public common::traits::TableError<WebSocketMessageHandlerErrorKind,
                                        common::traits::ZelkProtocolError> {
 public:
  using TableError::TableError;

  static WebSocketMessageHandlerError unknown() {
    return WebSocketMessageHandlerError(Kind::Unknown);
  }
  static WebSocketMessageHandlerError invalid_contents(MessageHandlerKind handler);
  // A component's protocol error, its code and message passed on.
  template <typename E>
    requires std::derived_from<E, common::traits::ZelkProtocolError>
  static WebSocketMessageHandlerError component(E error) {
    return WebSocketMessageHandlerError(Kind::Component, {},
                                        common::traits::share_error(std::move(error)));
  }
  static WebSocketMessageHandlerError spawn_installer(std::string query) {
    return WebSocketMessageHandlerError(Kind::SpawnInstaller, {std::move(query)});
  }

  // A carried component error's own message (which may differ from its display text).
  std::string message() const override;
};

}  // namespace zelkd::core::transponder::gateway
