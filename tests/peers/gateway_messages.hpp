#pragma once
// The gateway stand-in's frames as the daemon's messages: a request envelope made into the hex the
// peer's script sends, and the envelopes the daemon published, decoded.
//
//   peer.script(json{{kSubscribe, {{"send", json::array({{{"opcode", 2},
//                                   {"payload_hex", request_hex("r-1", ping)}}})}}}});
//   std::size_t undecodable = 0;
//   for (const auto& e : published(peer, undecodable)) ...

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/protocol/envelope.hpp"
#include "tests/peers/gateway_peer.hpp"

namespace zelk::test {

inline constexpr std::string_view kGatewayPublish = "/messages/hosts/publish";

// `envelope` with protocol version 1 and message id `id`, encoded, in hex.
std::string request_hex(const std::string& id, ::messages::v1::MessageEnvelope envelope);

// The envelopes the daemon wrote on `path` (binary frames; its token frame left out), in order. A
// binary frame that does not decode is left out and counted in `undecodable`.
std::vector<::messages::v1::MessageEnvelope> published(const GatewayPeer& peer,
                                                       std::size_t& undecodable,
                                                       std::string_view path = kGatewayPublish);

}  // namespace zelk::test
