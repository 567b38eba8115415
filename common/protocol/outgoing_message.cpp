#include "common/protocol/outgoing_message.hpp"

#include "common/protocol/message_id.hpp"

namespace common::protocol {

namespace {

// Envelopes the daemon sends carry this version; nothing sets another.
constexpr std::uint64_t kEnvelopeVersion = 1;

}  // namespace

MessageEnvelopeBuilder MessageEnvelopeBuilder::origin(std::string_view origin) && {
  origin_.emplace(origin);
  return std::move(*this);
}

MessageEnvelopeBuilder MessageEnvelopeBuilder::message_id(std::string_view message_id) && {
  message_id_.emplace(message_id);
  return std::move(*this);
}

namespace {

std::string optional_debug(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(\"";
  for (char c : *value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

}  // namespace

std::string MessageEnvelopeBuilder::debug_string() const {
  return "MessageEnvelopeBuilder { version: " + std::to_string(kEnvelopeVersion) +
         ", message_id: " + optional_debug(message_id_) + ", origin: " + optional_debug(origin_) +
         ", contents: " + contents_.ShortDebugString() + " }";
}

MessageEnvelope MessageEnvelopeBuilder::build() && {
  MessageHeader* header = contents_.mutable_header();
  header->set_version(kEnvelopeVersion);
  header->set_message_id(message_id_ ? std::move(*message_id_) : message_id::generate());
  if (origin_) header->set_origin(std::move(*origin_));
  return std::move(contents_);
}

}  // namespace common::protocol
