#include "common/protocol/envelope.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <climits>

namespace common::protocol {

namespace {

constexpr const char* kDecodePrefix = "failed to decode Protobuf message: ";

}  // namespace

std::string DecodeError::display() const { return kDecodePrefix + description_; }

std::string DecodeError::debug() const { return "DecodeError(\"" + description_ + "\")"; }

std::expected<MessageEnvelope, DecodeError> decode(std::span<const std::uint8_t> payload) {
  MessageEnvelope envelope;
  // The library reports no more than success or failure; its parser enforces the nesting limit of
  // 100 and checks every text for UTF-8.
  if (payload.size() > static_cast<std::size_t>(INT_MAX) ||
      !envelope.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return std::unexpected(DecodeError(
        "MessageEnvelope: malformed wire data, a text that is not UTF-8, or nesting deeper than "
        "100 messages"));
  }
  // Fields this build does not know are not carried any further.
  envelope.DiscardUnknownFields();
  return envelope;
}

std::vector<std::uint8_t> encode_to_vec(const MessageEnvelope& envelope) {
  const std::size_t size = envelope.ByteSizeLong();
  std::vector<std::uint8_t> out(size);
  {
    // The coded stream writes its last bytes when it is destroyed, so it must end before `out` is
    // handed back.
    google::protobuf::io::ArrayOutputStream stream(out.data(), static_cast<int>(size));
    google::protobuf::io::CodedOutputStream coded(&stream);
    // Map entries in key order: the same envelope always encodes to the same bytes.
    coded.SetSerializationDeterministic(true);
    envelope.SerializeWithCachedSizes(&coded);
  }
  return out;
}

std::string contents_debug(const MessageEnvelope& envelope) {
  const auto number = static_cast<int>(envelope.contents_case());
  if (number == MessageEnvelope::CONTENTS_NOT_SET) return "None";
  const auto* field = MessageEnvelope::descriptor()->FindFieldByNumber(number);
  const auto& message = envelope.GetReflection()->GetMessage(envelope, field);
  const std::string& name = field->message_type()->name();
  const std::string fields = message.ShortDebugString();
  return name + "(" + name + (fields.empty() ? " { }" : " { " + fields + " }") + ")";
}

}  // namespace common::protocol
