/*
 * Answers the gateway's ping, host deletion, zelk and stats requests, with one `answer` overload
 * per request tag. An overload takes its input from the envelope it owns, awaits the component
 * passed to it, and returns a reply builder, an error wrapping the component's own, or no envelope
 * at all. Start and stop share one template, which reads the BLOB back after the operation so that
 * the reply shows its later state. Handlers that log do so through a logger whose target is built
 * from the request's words.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "common/log/logger.hpp"
#include "common/objects/wire/wire.hpp"
#include "common/text/utf8.hpp"
#include "daemon/core/blobs/manager/manager.hpp"
#include "daemon/core/stats/manager.hpp"
#include "daemon/core/transponder/gateway/handlers/handler.hpp"
#include "daemon/core/whoami/manager.hpp"

namespace zelkd::core::transponder::gateway {

namespace v1 = ::messages::v1;
using boost::asio::awaitable;
using common::protocol::envelope_builder;
using common::protocol::MessageEnvelope;
using Error = WebSocketMessageHandlerError;

namespace {

constexpr std::string_view kHandlerTargetPrefix =
    "zelkd::core::transponder::web_socket::gateway::handlers::";

// Takes the blob by reference across a suspension, so the caller has to keep it alive until the
// await ends. The callers here await it in the same expression. The conversion works on the
// awaited snapshot.
awaitable<::types::v1::Zelk> wire_copy(const blobs::index::SharedBlob& blob) {
  co_return common::objects::wire::to_wire(co_await blob->snapshot());
}

std::string state_word(bool on) { return on ? "true" : "false"; }

// A zelk id from the gateway as a log line shows it: the gateway may send any text, line breaks
// included.
std::string shown_zelk_id(std::string_view id) {
  return common::text::escape_control_characters(id);
}

// Start and stop: the operation, then the BLOB as it stands after it.
template <typename Response, MessageHandlerKind Kind>
awaitable<HandlerOutcome> run_zelk(blobs::manager::BlobsManager& blobs, std::string id) {
  // Known at compile time, so one body serves both kinds. Only the chosen operation's branch is
  // evaluated and awaited below.
  constexpr bool start = Kind == MessageHandlerKind::StartZelk;
  auto done = start ? co_await blobs.start_blob(id) : co_await blobs.stop_blob(id, false);
  if (!done) co_return std::unexpected(Error::component(std::move(done.error())));
  // The BLOB is looked up again because it can disappear between the operation and this read. The
  // peer then gets a not-found error although the start or stop itself succeeded.
  auto blob = co_await blobs.get_blob(id);
  if (!blob) {
    request_logger<Kind>()->warn("Unable to find zelk: {} that was just {}.", shown_zelk_id(id),
                                 start ? "started" : "stopped");
    co_return std::unexpected(
        Error::component(blobs::manager::BlobsManagerError::blob_not_found(id)));
  }
  Response response;
  *response.mutable_zelk() = co_await wire_copy(*blob);
  co_return envelope_builder(std::move(response));
}

}  // namespace

// Builds the log target from the request's words, turning spaces into underscores: "get zelk"
// gives the prefix followed by "get_zelk".
common::log::Logger handler_logger(std::string_view words) {
  std::string target(kHandlerTargetPrefix);
  target.reserve(target.size() + words.size());
  for (char c : words) target.push_back(c == ' ' ? '_' : c);
  return common::log::get(target);
}

awaitable<HandlerOutcome> answer(HostPingRequest, NoComponent&, MessageEnvelope) {
  co_return envelope_builder(v1::HostPing{});
}

// Success returns an empty outcome instead of a builder, so there is no reply envelope. Only a
// failure to clear the identity yields an error.
awaitable<HandlerOutcome> answer(DeleteHostRequest, whoami::WhoAmIManager& whoami,
                                 MessageEnvelope) {
  // Any DeleteHost withdraws the identity: the gateway names the host by its connection.
  auto deleted = co_await whoami.set_whoami(std::nullopt);
  if (!deleted) {
    request_logger(DeleteHostRequest{})
        ->error("Delete host message handler failed. Received error: {}",
                deleted.error().display());
    co_return std::unexpected(Error::component(std::move(deleted.error())));
  }
  co_return std::nullopt;
}

// Snapshots are taken one after another, so the list is not a picture of a single moment: an early
// entry may have changed by the time the last is read. With no blobs the response is simply empty.
awaitable<HandlerOutcome> answer(ListZelksRequest, blobs::manager::BlobsManager& blobs,
                                 MessageEnvelope) {
  v1::ListZelksResponse response;
  // Read locks only: the steps never wait on one another, so taking them in list order costs
  // nothing but the wait for a writer, which a concurrent form would wait for as well.
  for (const auto& blob : co_await blobs.list_blobs()) {
    *response.add_zelks() = co_await wire_copy(blob);
  }
  co_return envelope_builder(std::move(response));
}

// An unknown id is not an error here, unlike in start and stop: the reply goes out with its zelk
// field unset, and only the log records the miss.
awaitable<HandlerOutcome> answer(GetZelkRequest, blobs::manager::BlobsManager& blobs,
                                 MessageEnvelope contents) {
  const std::string id = contents.get_zelk_request().zelk_id();
  v1::GetZelkResponse response;
  if (auto blob = co_await blobs.get_blob(id)) {
    *response.mutable_zelk() = co_await wire_copy(*blob);
  } else {
    request_logger(GetZelkRequest{})->warn("Zelk with ID: {} was not found.", shown_zelk_id(id));
  }
  co_return envelope_builder(std::move(response));
}

awaitable<HandlerOutcome> answer(StartZelkRequest, blobs::manager::BlobsManager& blobs,
                                 MessageEnvelope contents) {
  // This function is no coroutine: it only hands on the awaitable, and `contents` may be gone
  // before the body runs. That is why run_zelk takes the id by value, which copies it into its own
  // frame.
  return run_zelk<v1::StartZelkResponse, MessageHandlerKind::StartZelk>(
      blobs, contents.start_zelk_request().zelk_id());
}

awaitable<HandlerOutcome> answer(StopZelkRequest, blobs::manager::BlobsManager& blobs,
                                 MessageEnvelope contents) {
  return run_zelk<v1::StopZelkResponse, MessageHandlerKind::StopZelk>(
      blobs, contents.stop_zelk_request().zelk_id());
}

awaitable<HandlerOutcome> answer(RemoveZelkRequest, blobs::manager::BlobsManager& blobs,
                                 MessageEnvelope contents) {
  // The reply carries no zelk, since there is nothing left to read back after a removal. A refusal
  // by the manager reaches the peer as a component error.
  auto removed = co_await blobs.remove_blob(contents.remove_zelk_request().zelk_id());
  if (!removed) co_return std::unexpected(Error::component(std::move(removed.error())));
  co_return envelope_builder(v1::RemoveZelkResponse{});
}

awaitable<HandlerOutcome> answer(StatsActiveRequest, stats::StatsManager& stats, MessageEnvelope) {
  v1::StatsActiveResponse response;
  response.set_active(co_await stats.active());
  co_return envelope_builder(std::move(response));
}

awaitable<HandlerOutcome> answer(StatsToggleRequest, stats::StatsManager& stats,
                                 MessageEnvelope contents) {
  const bool toggle = contents.stats_toggle_request().toggle();
  // On failure the requested state is logged and the error returned, without reading the current
  // state.
  if (auto toggled = co_await stats.toggle(toggle); !toggled) {
    request_logger(StatsToggleRequest{})
        ->warn("Setting stats toggle to state `{}` failed. Received error: {}", state_word(toggle),
               toggled.error().display());
    co_return std::unexpected(Error::component(std::move(toggled.error())));
  }
  // The state as read now, which a concurrent toggle may already have changed.
  v1::StatsToggleResponse response;
  response.set_active(co_await stats.active());
  co_return envelope_builder(std::move(response));
}

// Two layers come back from toggle_export: the outer one tells whether the call failed, the inner
// one whether there is a lifetime. Without a lifetime the reply leaves lifetime_ms unset, which
// differs from a lifetime of 0.
awaitable<HandlerOutcome> answer(StatsExportRequest, stats::StatsManager& stats,
                                 MessageEnvelope contents) {
  const bool toggle = contents.stats_export_request().toggle();
  auto lifetime = co_await stats.toggle_export(toggle);
  if (!lifetime) {
    request_logger(StatsExportRequest{})
        ->warn("Setting stats export to state `{}` failed. Received error: {}", state_word(toggle),
               lifetime.error().display());
    co_return std::unexpected(Error::component(std::move(lifetime.error())));
  }
  v1::StatsExportResponse response;
  if (*lifetime) {
    // The cast drops fractions of a millisecond, so 1500 microseconds become 1. Negative counts
    // are raised to 0 first, because converting -1 to an unsigned 64-bit value would give an
    // enormous lifetime.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(**lifetime).count();
    response.set_lifetime_ms(static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)));
  }
  co_return envelope_builder(std::move(response));
}

}  // namespace zelkd::core::transponder::gateway
