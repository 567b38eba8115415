#pragma once
// A gateway handler: made fresh for one incoming request, given the request's contents (the
// envelope without its header, which stays with the gateway), and answering a reply to send, no
// reply at all, or the error the gateway turns into a `ZelkErrorResponse`.
//
// Every handler is `RequestHandler<kind>` over its row of the request table (requests.hpp): it
// holds the row's component, logs its spawn line, refuses contents that are not its own request,
// and then runs the request's `answer`, the one part that differs from handler to handler.
//
//   auto handler = std::make_unique<GetZelkMessageHandler>(blobs_manager);
//   HandlerOutcome outcome = co_await handler->exec(std::move(contents));
#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include "common/log/logger.hpp"
#include "common/protocol/envelope.hpp"
#include "common/protocol/outgoing_message.hpp"
#include "daemon/core/transponder/gateway/handler_error.hpp"
#include "daemon/core/transponder/gateway/requests.hpp"

namespace zelkd::core::transponder::gateway {

using HandlerOutcome = std::expected<std::optional<common::protocol::MessageEnvelopeBuilder>,
                                     WebSocketMessageHandlerError>;

class WebSocketMessageHandler {
 public:
  virtual ~WebSocketMessageHandler() = default;
  virtual boost::asio::awaitable<HandlerOutcome> exec(
      common::protocol::MessageEnvelope contents) = 0;
};

// One row of the request table, by its kind.
template <MessageHandlerKind K>
struct Request;

#define ZELK_GATEWAY_REQUEST_ROW(name, contents_case, article, words, code, component)             \
  template <>                                                                                      \
  struct Request<MessageHandlerKind::name> {                                                       \
    using Component = component;                                                                   \
    static constexpr auto kContents = common::protocol::MessageEnvelope::contents_case;            \
    static constexpr std::string_view kWords = words;                                              \
    static constexpr std::string_view kSpawned = "Spawned " article " " words " message handler."; \
    static constexpr std::string_view kExiting = "Exiting " words " message handler.";             \
  };
ZELK_GATEWAY_REQUESTS(ZELK_GATEWAY_REQUEST_ROW)
#undef ZELK_GATEWAY_REQUEST_ROW

template <MessageHandlerKind K>
using RequestTag = std::integral_constant<MessageHandlerKind, K>;

// A handler's log target: the handlers' module joined with its words ("host ping" is
// "...::handlers::host_ping").
common::log::Logger handler_logger(std::string_view words);

template <MessageHandlerKind K>
common::log::Logger request_logger(RequestTag<K> = {}) {
  return handler_logger(Request<K>::kWords);
}

// The tag of each request, by which its `answer` is found: `HostPingRequest`, ...
#define ZELK_GATEWAY_REQUEST_TAG(name, contents_case, article, words, code, component) \
  using name##Request = RequestTag<MessageHandlerKind::name>;
ZELK_GATEWAY_REQUESTS(ZELK_GATEWAY_REQUEST_TAG)
#undef ZELK_GATEWAY_REQUEST_TAG

// What each request does once its contents are known to be its own, on its row's component.
#define ZELK_GATEWAY_REQUEST_ANSWER(name, contents_case, article, words, code, component) \
  boost::asio::awaitable<HandlerOutcome> answer(name##Request, component& on,             \
                                                common::protocol::MessageEnvelope contents);
ZELK_GATEWAY_REQUESTS(ZELK_GATEWAY_REQUEST_ANSWER)
#undef ZELK_GATEWAY_REQUEST_ANSWER

template <MessageHandlerKind K>
class RequestHandler final : public WebSocketMessageHandler {
 public:
  using Component = typename Request<K>::Component;
  static constexpr bool kHoldsNothing = std::same_as<Component, NoComponent>;

  RequestHandler()
    requires kHoldsNothing
  = default;
  explicit RequestHandler(std::shared_ptr<Component> component)
    requires(!kHoldsNothing)
      : component_(std::move(component)) {}

  boost::asio::awaitable<HandlerOutcome> exec(common::protocol::MessageEnvelope contents) override {
    auto log = request_logger<K>();
    log->info("{}", Request<K>::kSpawned);
    if (contents.contents_case() != Request<K>::kContents) {
      log->warn("{} Invalid message contents: {}", Request<K>::kExiting,
                common::protocol::contents_debug(contents));
      co_return std::unexpected(WebSocketMessageHandlerError::invalid_contents(K));
    }
    if constexpr (kHoldsNothing) {
      NoComponent nothing;
      co_return co_await answer(RequestTag<K>{}, nothing, std::move(contents));
    } else {
      co_return co_await answer(RequestTag<K>{}, *component_, std::move(contents));
    }
  }

 private:
  [[no_unique_address]] std::conditional_t<kHoldsNothing, NoComponent, std::shared_ptr<Component>>
      component_;
};

// The handlers by the names they are known by: `HostPingMessageHandler`, ...
#define ZELK_GATEWAY_REQUEST_HANDLER(name, contents_case, article, words, code, component) \
  using name##MessageHandler = RequestHandler<MessageHandlerKind::name>;
ZELK_GATEWAY_REQUESTS(ZELK_GATEWAY_REQUEST_HANDLER)
#undef ZELK_GATEWAY_REQUEST_HANDLER

}  // namespace zelkd::core::transponder::gateway
