#include "common/protocol/outgoing_message.hpp"

#include "common/protocol/message_id.hpp"

namespace common::protocol {

namespace {

// Envelopes the daemon sends carry this version; nothing sets another.
constexpr std::uint64_t kEnvelopeVersion = 1;

}  // namespace

namespace {

google::protobuf::ArenaOptions inline_arena(char* block, std::size_t size) {
  google::protobuf::ArenaOptions options;
  options.initial_block = block;
  options.initial_block_size = size;
  return options;
}

}  // namespace

MessageEnvelopeBuilder::Storage::Storage()
    : arena(inline_arena(block, sizeof block)),
      contents(*google::protobuf::Arena::CreateMessage<MessageEnvelope>(&arena)) {}

MessageEnvelopeBuilder::MessageEnvelopeBuilder(const MessageEnvelopeBuilder& other) {
  *this = other;
}

MessageEnvelopeBuilder& MessageEnvelopeBuilder::operator=(const MessageEnvelopeBuilder& other) {
  if (this == &other) return *this;
  if (!other.storage_) {
    storage_.reset();
    return *this;
  }
  auto fresh = std::make_unique<Storage>();
  fresh->contents.CopyFrom(other.storage_->contents);
  fresh->message_id = other.storage_->message_id;
  fresh->origin = other.storage_->origin;
  storage_ = std::move(fresh);
  return *this;
}

MessageEnvelopeBuilder MessageEnvelopeBuilder::origin(std::string_view origin) && {
  storage().origin.emplace(origin);
  return std::move(*this);
}

MessageEnvelopeBuilder MessageEnvelopeBuilder::message_id(std::string_view message_id) && {
  storage().message_id.emplace(message_id);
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
  static const std::optional<std::string> none;
  const auto& id = storage_ ? storage_->message_id : none;
  const auto& origin = storage_ ? storage_->origin : none;
  return "MessageEnvelopeBuilder { version: " + std::to_string(kEnvelopeVersion) +
         ", message_id: " + optional_debug(id) + ", origin: " + optional_debug(origin) +
         ", contents: " + (storage_ ? storage_->contents.ShortDebugString() : std::string()) + " }";
}

MessageEnvelope MessageEnvelopeBuilder::build() && {
  MessageEnvelope out;
  // A builder that never had contents or header fields has no storage, and needs none here.
  const auto storage = std::move(storage_);
  if (storage) out.CopyFrom(storage->contents);
  MessageHeader* header = out.mutable_header();
  header->set_version(kEnvelopeVersion);
  header->set_message_id(storage && storage->message_id ? std::move(*storage->message_id)
                                                        : message_id::generate());
  if (storage && storage->origin) header->set_origin(std::move(*storage->origin));
  return out;
}

}  // namespace common::protocol
