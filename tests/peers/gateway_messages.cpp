/*
 * Converts between message envelopes and the frames of the gateway peer, in both directions.
 */
#include "tests/peers/gateway_messages.hpp"

namespace zelk::test {

// Takes the envelope by value, so the caller's copy keeps its own version and id.
std::string request_hex(const std::string& id, ::messages::v1::MessageEnvelope envelope) {
  envelope.mutable_header()->set_version(1);
  envelope.mutable_header()->set_message_id(id);
  return to_hex(common::protocol::encode_to_vec(envelope));
}

std::vector<::messages::v1::MessageEnvelope> published(const GatewayPeer& peer,
                                                       std::size_t& undecodable,
                                                       std::string_view path) {
  std::vector<::messages::v1::MessageEnvelope> out;
  for (const auto& frame : peer.frames(path)) {
    // Opcode 2 marks a binary frame; text and control frames are skipped without being counted in
    // `undecodable`, which is added to and never reset here.
    if (frame.opcode != 2) continue;
    if (auto envelope = common::protocol::decode(frame.payload))
      out.push_back(std::move(*envelope));
    else
      ++undecodable;
  }
  return out;
}

}  // namespace zelk::test
