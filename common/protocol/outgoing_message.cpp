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
  wire_tail_ = other.wire_tail_;
  has_message_id_ = other.has_message_id_;
  has_origin_ = other.has_origin_;
  message_id_ = other.message_id_;
  origin_ = other.origin_;
  held_ = other.held_;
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
  origin_.assign(origin);
  has_origin_ = true;
  return std::move(*this);
}

MessageEnvelopeBuilder MessageEnvelopeBuilder::message_id(std::string_view message_id) && {
  message_id_.assign(message_id);
  has_message_id_ = true;
  return std::move(*this);
}

namespace {

std::string optional_debug(bool set, const std::string& value) {
  if (!set) return "None";
  std::string out = "Some(\"";
  for (char c : value) {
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
         ", message_id: " + optional_debug(has_message_id_, message_id_) +
         ", origin: " + optional_debug(has_origin_, origin_) + ", contents: " + contents + " }";
}

std::size_t MessageEnvelopeBuilder::space_used() const {
  std::size_t bytes = sizeof *this + wire_.capacity();
  bytes += message_id_.capacity() + origin_.capacity();
  // The arena's first block is part of the storage; a message adopted from the heap is not in the
  // arena's blocks, so the contents are measured themselves.
  if (storage_) bytes += sizeof(Storage) + storage_->contents.SpaceUsedLong();
  return bytes;
}

std::size_t MessageEnvelopeBuilder::held_size() const {
  std::size_t bytes = message_id_.size() + origin_.size();
  if (wire_field_ != 0) return bytes + encoded_size();
  if (storage_) bytes += sizeof(Storage) + storage_->arena.SpaceAllocated();
  return bytes;
}

void MessageEnvelopeBuilder::clear_header_fields() {
  message_id_ = std::string();
  origin_ = std::string();
  has_message_id_ = false;
  has_origin_ = false;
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

template <typename Bytes>
void put_varint(Bytes& out, std::uint64_t value) {
  using Byte = typename Bytes::value_type;
  while (value >= 0x80) {
    out.push_back(static_cast<Byte>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<Byte>(value));
}

std::size_t varint_size(std::uint64_t value) {
  std::size_t n = 1;
  for (; value >= 0x80; value >>= 7) ++n;
  return n;
}

// The key of a length-delimited field.
template <typename Bytes>
void put_key(Bytes& out, int number) {
  put_varint(out, (static_cast<std::uint64_t>(number) << 3) | 2);
}

// A length-delimited field: key, length, bytes.
template <typename Bytes>
void put_bytes_field(Bytes& out, int number, std::string_view bytes) {
  put_key(out, number);
  put_varint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

std::size_t bytes_field_size(int number, std::size_t length) {
  return varint_size((static_cast<std::uint64_t>(number) << 3) | 2) + varint_size(length) + length;
}

}  // namespace

std::string MessageEnvelopeBuilder::contents_field() const {
  std::string out;
  put_contents_field(out);
  return out;
}

template <typename Bytes>
void MessageEnvelopeBuilder::put_contents_field(Bytes& out) const {
  const std::string_view tail = wire_tail_ ? std::string_view(*wire_tail_) : std::string_view();
  put_key(out, wire_field_);
  put_varint(out, wire_.size() + tail.size());
  out.insert(out.end(), wire_.begin(), wire_.end());
  out.insert(out.end(), tail.begin(), tail.end());
}

std::vector<std::uint8_t> MessageEnvelopeBuilder::encode() && {
  std::vector<std::uint8_t> out;
  std::move(*this).encode_into(out);
  return out;
}

void MessageEnvelopeBuilder::encode_into(std::vector<std::uint8_t>& out) && {
  encode_with_origin(out, has_origin_ ? std::optional<std::string_view>(origin_) : std::nullopt);
}

void MessageEnvelopeBuilder::encode_into(std::vector<std::uint8_t>& out,
                                         std::string_view origin) && {
  encode_with_origin(out, origin);
}

void MessageEnvelopeBuilder::encode_with_origin(std::vector<std::uint8_t>& out,
                                                std::optional<std::string_view> origin) {
  // The header's fields in number order, as the message's own encoder writes them: the version
  // always, the id only when not empty (a plain text field), the origin whenever set (it has
  // presence).
  const std::string id = has_message_id_ ? std::move(message_id_) : message_id::generate();
  std::size_t header = 1 + varint_size(kEnvelopeVersion);
  if (!id.empty()) header += bytes_field_size(2, id.size());
  if (origin) header += bytes_field_size(3, origin->size());

  // The header is field 1, so it comes before any contents.
  std::size_t contents = 0;
  if (wire_field_ != 0) contents = bytes_field_size(wire_field_, encoded_size());
  out.reserve(out.size() + bytes_field_size(1, header) + contents);
  put_key(out, 1);
  put_varint(out, header);
  out.push_back(0x08);
  put_varint(out, kEnvelopeVersion);
  if (!id.empty()) put_bytes_field(out, 2, id);
  if (origin) put_bytes_field(out, 3, *origin);

  if (wire_field_ != 0) {
    put_contents_field(out);
  } else if (storage_) {
    // The arena's envelope holds nothing but the contents, so its encoding is the contents field.
    const std::vector<std::uint8_t> encoded = encode_to_vec(storage_->contents);
    out.insert(out.end(), encoded.begin(), encoded.end());
  }
  // Consumed: what it held goes now, also when the builder itself lives on in its message.
  storage_.reset();
  wire_field_ = 0;
  wire_ = std::string();
  wire_tail_.reset();
  clear_header_fields();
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
    wire_tail_.reset();
  } else if (storage) {
    out.CopyFrom(storage->contents);
  }
  MessageHeader* header = out.mutable_header();
  header->set_version(kEnvelopeVersion);
  header->set_message_id(has_message_id_ ? std::move(message_id_) : message_id::generate());
  if (has_origin_) header->set_origin(std::move(origin_));
  clear_header_fields();
  return out;
}

}  // namespace common::protocol
