#include "common/protocol/envelope.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include <array>
#include <climits>
#include <cstdint>
#include <string_view>

namespace common::protocol {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;

constexpr const char* kDecodePrefix = "failed to decode Protobuf message: ";
// The parser's own nesting limit; deeper data is left for it to refuse.
constexpr int kMaxDepth = 100;

constexpr std::array<std::string_view, 6> kWireTypeNames = {
    "Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup", "ThirtyTwoBit"};

// What the wire-type walk found in one message.
struct WalkResult {
  enum class Outcome { kEnd, kStop, kWrongWireType } outcome;
  // For kWrongWireType: "Message.field: " per level, innermost first, then the description.
  std::string path;
  std::string description;
};

// "Message.field: ", or nothing for a map entry: the map field one level up names the place.
std::string place(const Descriptor& message, const FieldDescriptor& field) {
  if (message.map_key() != nullptr) return {};
  const auto* oneof = field.real_containing_oneof();
  return message.name() + "." + (oneof != nullptr ? oneof->name() : field.name()) + ": ";
}

// The generated parser reads a known field that arrives with another wire type as an unknown field
// and drops it, so a request whose flag came as text would run as if the flag were false. This walk
// finds such a field first and names the messages and fields it sits in. Anything else that is
// malformed stops the walk (kStop) and is left to the parser, which refuses it.
WalkResult find_wrong_wire_type(CodedInputStream& in, const Descriptor& message, int depth) {
  while (true) {
    const std::uint32_t tag = in.ReadTag();
    if (tag == 0) {
      return {in.BytesUntilLimit() == 0 ? WalkResult::Outcome::kEnd : WalkResult::Outcome::kStop,
              {},
              {}};
    }
    const auto found = WireFormatLite::GetTagWireType(tag);
    const int number = WireFormatLite::GetTagFieldNumber(tag);
    if (number == 0 || static_cast<std::size_t>(found) >= kWireTypeNames.size()) {
      return {WalkResult::Outcome::kStop, {}, {}};
    }
    const FieldDescriptor* field = message.FindFieldByNumber(number);
    if (field != nullptr) {
      const auto expected = WireFormatLite::WireTypeForFieldType(
          static_cast<WireFormatLite::FieldType>(field->type()));
      const bool packed =
          field->is_packable() && found == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
      if (found != expected && !packed) {
        return {WalkResult::Outcome::kWrongWireType, place(message, *field),
                "invalid wire type: " + std::string(kWireTypeNames[found]) + " (expected " +
                    std::string(kWireTypeNames[expected]) + ")"};
      }
      if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
        std::uint32_t length = 0;
        if (depth >= kMaxDepth || !in.ReadVarint32(&length) ||
            static_cast<std::int64_t>(length) > in.BytesUntilLimit()) {
          return {WalkResult::Outcome::kStop, {}, {}};
        }
        const auto limit = in.PushLimit(static_cast<int>(length));
        WalkResult inner = find_wrong_wire_type(in, *field->message_type(), depth + 1);
        if (inner.outcome == WalkResult::Outcome::kStop) return inner;
        if (inner.outcome == WalkResult::Outcome::kWrongWireType) {
          inner.path += place(message, *field);
          return inner;
        }
        in.PopLimit(limit);
        continue;
      }
    }
    if (!WireFormatLite::SkipField(&in, tag)) return {WalkResult::Outcome::kStop, {}, {}};
  }
}

}  // namespace

std::string DecodeError::display() const { return kDecodePrefix + description_; }

std::string DecodeError::debug() const { return "DecodeError(\"" + description_ + "\")"; }

std::expected<MessageEnvelope, DecodeError> decode(std::span<const std::uint8_t> payload) {
  if (payload.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(DecodeError("MessageEnvelope: payload larger than 2 GiB"));
  }
  {
    CodedInputStream in(payload.data(), static_cast<int>(payload.size()));
    in.PushLimit(static_cast<int>(payload.size()));
    WalkResult walk = find_wrong_wire_type(in, *MessageEnvelope::descriptor(), 0);
    if (walk.outcome == WalkResult::Outcome::kWrongWireType) {
      return std::unexpected(DecodeError(walk.path + walk.description));
    }
  }
  MessageEnvelope envelope;
  // The library reports no more than success or failure; its parser enforces the nesting limit of
  // 100 and checks every text for UTF-8.
  if (!envelope.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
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
