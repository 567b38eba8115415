#pragma once
// The gateway link's envelope codec: one `messages::v1::MessageEnvelope` per binary web-socket
// frame. `decode` reads a frame's payload (unknown fields are dropped), `encode_to_vec` writes one
// with map entries in key order, so equal envelopes always give equal bytes.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "common/traits/error.hpp"
#include "pb_types/messages_v1.pb.h"

namespace common::protocol {

using MessageEnvelope = messages::v1::MessageEnvelope;
using MessageHeader = messages::v1::MessageHeader;

// A payload that is not an envelope: malformed wire data (a bad key, a varint past 64 bits or cut
// off, a length past the end, a stray end-group key), a known field with another wire type, a text
// field that is not UTF-8, or messages nested deeper than 100 levels. The description names the
// messages and fields the fault sat in, innermost first ("MessageHeader.message_id:
// MessageEnvelope.header: invalid string value: data is not UTF-8 encoded").
class DecodeError final : public traits::Error {
 public:
  explicit DecodeError(std::string description) : description_(std::move(description)) {}

  // "failed to decode Protobuf message: " and the description.
  std::string display() const override;
  std::string debug() const override;
  const std::string& description() const { return description_; }

 private:
  std::string description_;
};

// The whole payload is one envelope; an empty payload is an envelope with neither header nor
// contents.
std::expected<MessageEnvelope, DecodeError> decode(std::span<const std::uint8_t> payload);

std::vector<std::uint8_t> encode_to_vec(const MessageEnvelope& envelope);

// For log lines: the contents kind and the message, e.g. "HostPing(HostPing { })"; "None" without
// contents.
std::string contents_debug(const MessageEnvelope& envelope);

}  // namespace common::protocol
