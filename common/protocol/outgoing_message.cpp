#include "common/protocol/outgoing_message.hpp"

#include <cstdlib>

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
  wire_field_ = other.wire_field_;
  wire_ = other.wire_;
  message_id_ = other.message_id_;
  origin_ = other.origin_;
  if (!other.storage_) {
    storage_.reset();
    return *this;
  }
  auto fresh = std::make_unique<Storage>();
  fresh->contents.CopyFrom(other.storage_->contents);
  storage_ = std::move(fresh);
  return *this;
}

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
  std::string contents;
  if (wire_field_ != 0) {
    MessageEnvelope parsed;
    parsed.ParseFromString(contents_field());
    contents = parsed.ShortDebugString();
  } else if (storage_) {
    contents = storage_->contents.ShortDebugString();
  }
  return "MessageEnvelopeBuilder { version: " + std::to_string(kEnvelopeVersion) +
         ", message_id: " + optional_debug(message_id_) + ", origin: " + optional_debug(origin_) +
         ", contents: " + contents + " }";
}

int MessageEnvelopeBuilder::field_number_of(const google::protobuf::Descriptor* message) {
  const google::protobuf::Descriptor* envelope = MessageEnvelope::descriptor();
  for (int i = 0; i < envelope->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* field = envelope->field(i);
    if (field->containing_oneof() != nullptr && field->message_type() == message) {
      return field->number();
    }
  }
  // `OutgoingMessage` admits only kinds of the envelope's contents.
  std::abort();
}

namespace {

void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// A length-delimited field: key, length, bytes.
void put_bytes_field(std::string& out, int number, std::string_view bytes) {
  put_varint(out, (static_cast<std::uint64_t>(number) << 3) | 2);
  put_varint(out, bytes.size());
  out.append(bytes);
}

}  // namespace

std::string MessageEnvelopeBuilder::contents_field() const {
  std::string out;
  put_bytes_field(out, wire_field_, wire_);
  return out;
}

std::vector<std::uint8_t> MessageEnvelopeBuilder::encode() && {
  // The header's fields in number order, as the message's own encoder writes them: the version
  // always, the id only when not empty (a plain text field), the origin whenever set (it has
  // presence).
  std::string header;
  header.push_back(0x08);
  put_varint(header, kEnvelopeVersion);
  const std::string id = message_id_ ? std::move(*message_id_) : message_id::generate();
  if (!id.empty()) put_bytes_field(header, 2, id);
  if (origin_) put_bytes_field(header, 3, *origin_);

  // The header is field 1, so it comes before any contents.
  std::string head;
  put_bytes_field(head, 1, header);

  std::vector<std::uint8_t> out;
  if (wire_field_ != 0) {
    std::string contents = contents_field();
    out.reserve(head.size() + contents.size());
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), contents.begin(), contents.end());
  } else if (storage_) {
    // The arena's envelope holds nothing but the contents, so its encoding is the contents field.
    const std::vector<std::uint8_t> contents = encode_to_vec(storage_->contents);
    out.reserve(head.size() + contents.size());
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), contents.begin(), contents.end());
  } else {
    out.assign(head.begin(), head.end());
  }
  storage_.reset();
  wire_field_ = 0;
  wire_.clear();
  origin_.reset();
  message_id_.reset();
  return out;
}

MessageEnvelope MessageEnvelopeBuilder::build() && {
  MessageEnvelope out;
  // A builder that never had contents has no storage, and needs none here.
  const auto storage = std::move(storage_);
  if (wire_field_ != 0) {
    // Bytes an encoder of ours wrote; a refusal here would be a fault of that encoder.
    if (!out.ParseFromString(contents_field())) std::abort();
    wire_field_ = 0;
    wire_.clear();
  } else if (storage) {
    out.CopyFrom(storage->contents);
  }
  MessageHeader* header = out.mutable_header();
  header->set_version(kEnvelopeVersion);
  header->set_message_id(message_id_ ? std::move(*message_id_) : message_id::generate());
  if (origin_) header->set_origin(std::move(*origin_));
  message_id_.reset();
  origin_.reset();
  return out;
}

}  // namespace common::protocol
