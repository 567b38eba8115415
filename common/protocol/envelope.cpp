#include "common/protocol/envelope.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/wire_format_lite.h>

#include <array>
#include <climits>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/log/logger.hpp"
#include "common/text/utf8.hpp"

namespace common::protocol {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::internal::WireFormatLite;

constexpr const char* kDecodePrefix = "failed to decode Protobuf message: ";
// Levels of messages that may stand below the envelope.
constexpr int kMaxDepth = 100;

constexpr std::array<std::string_view, 6> kWireTypeNames = {
    "Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup", "ThirtyTwoBit"};

// Why a payload is not an envelope: the description, and the place it arose as "Message.field: "
// pairs, innermost first.
struct Failure {
  std::string path;
  std::string description;
};

// "Message.field: ", or nothing for a map entry: the map field one level up names the place.
std::string place(const Descriptor& message, const FieldDescriptor& field) {
  if (message.map_key() != nullptr) return {};
  const auto* oneof = field.real_containing_oneof();
  return message.name() + "." + (oneof != nullptr ? oneof->name() : field.name()) + ": ";
}

// Reads a payload field by field against the schema and says why it is not an envelope, before the
// generated parser sees it. The parser alone would answer only "failed" for every fault, would
// accept a ten-byte varint that runs past 64 bits, and would take a known field with another wire
// type for an unknown one and drop it (a flag sent as text would run as if it were false).
//
// Reads are bounded by the whole payload, not by the length of the message they sit in: a field
// that runs past its message's end but not past the payload is read, and the message then fails
// with "delimited length exceeded"; one that runs past the payload fails where it ends.
class Walker {
 public:
  explicit Walker(std::span<const std::uint8_t> payload)
      : at_(payload.data()), end_(payload.data() + payload.size()) {}

  std::optional<Failure> envelope() {
    return fields(*MessageEnvelope::descriptor(), end_, kMaxDepth);
  }

 private:
  static std::optional<Failure> fail(std::string description) {
    return Failure{{}, std::move(description)};
  }

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - at_); }

  // At most ten bytes, and the tenth may only hold the 64th bit.
  bool varint(std::uint64_t& out) {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (at_ == end_) return false;
      const std::uint8_t byte = *at_++;
      if (i == 9 && byte > 1) return false;
      value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
      if (byte < 0x80) {
        out = value;
        return true;
      }
    }
    return false;
  }

  std::optional<Failure> advance(std::uint64_t n) {
    if (n > remaining()) return fail("buffer underflow");
    at_ += n;
    return std::nullopt;
  }

  // A length prefix and the bytes it announces; `bytes` points at them.
  std::optional<Failure> delimited(std::string_view& bytes) {
    std::uint64_t length = 0;
    if (!varint(length)) return fail("invalid varint");
    const auto* start = at_;
    if (auto e = advance(length)) return e;
    bytes = std::string_view(reinterpret_cast<const char*>(start), length);
    return std::nullopt;
  }

  std::optional<Failure> key(std::uint32_t& tag, int& wire_type) {
    std::uint64_t key = 0;
    if (!varint(key)) return fail("invalid varint");
    if (key > 0xffffffffu) return fail("invalid key value: " + std::to_string(key));
    wire_type = static_cast<int>(key & 7);
    if (wire_type > 5) return fail("invalid wire type value: " + std::to_string(wire_type));
    tag = static_cast<std::uint32_t>(key >> 3);
    if (tag == 0) return fail("invalid tag value: 0");
    return std::nullopt;
  }

  // The fields of one message up to `limit`, read with `budget` levels left below it.
  std::optional<Failure> fields(const Descriptor& message, const std::uint8_t* limit, int budget) {
    while (at_ < limit) {
      std::uint32_t tag = 0;
      int wire_type = 0;
      if (auto e = key(tag, wire_type)) return e;
      const FieldDescriptor* field = message.FindFieldByNumber(static_cast<int>(tag));
      if (field == nullptr) {
        if (auto e = skip(wire_type, tag, budget)) return e;
        continue;
      }
      if (auto e = value(*field, wire_type, budget)) {
        e->path += place(message, *field);
        return e;
      }
    }
    return std::nullopt;
  }

  std::optional<Failure> embedded(const Descriptor& message, int budget) {
    if (budget == 0) return fail("recursion limit reached");
    std::uint64_t length = 0;
    if (!varint(length)) return fail("invalid varint");
    if (length > remaining()) return fail("buffer underflow");
    const auto* limit = at_ + length;
    if (auto e = fields(message, limit, budget - 1)) return e;
    if (at_ != limit) return fail("delimited length exceeded");
    return std::nullopt;
  }

  std::optional<Failure> scalar(const FieldDescriptor& field) {
    switch (WireFormatLite::WireTypeForFieldType(
        static_cast<WireFormatLite::FieldType>(field.type()))) {
      case WireFormatLite::WIRETYPE_VARINT: {
        std::uint64_t ignored = 0;
        if (!varint(ignored)) return fail("invalid varint");
        return std::nullopt;
      }
      case WireFormatLite::WIRETYPE_FIXED64:
        return advance(8);
      case WireFormatLite::WIRETYPE_FIXED32:
        return advance(4);
      default:
        break;
    }
    std::string_view bytes;
    if (auto e = delimited(bytes)) return e;
    if (field.type() == FieldDescriptor::TYPE_STRING && !common::text::is_valid_utf8(bytes)) {
      return fail("invalid string value: data is not UTF-8 encoded");
    }
    return std::nullopt;
  }

  // One value of a known field, or a packed run of them.
  std::optional<Failure> value(const FieldDescriptor& field, int wire_type, int budget) {
    const int expected =
        WireFormatLite::WireTypeForFieldType(static_cast<WireFormatLite::FieldType>(field.type()));
    if (field.is_packable() && wire_type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      std::uint64_t length = 0;
      if (!varint(length)) return fail("invalid varint");
      if (length > remaining()) return fail("buffer underflow");
      const auto* limit = at_ + length;
      while (at_ < limit) {
        if (auto e = scalar(field)) return e;
      }
      if (at_ != limit) return fail("delimited length exceeded");
      return std::nullopt;
    }
    if (wire_type != expected) {
      return fail("invalid wire type: " + std::string(kWireTypeNames[wire_type]) + " (expected " +
                  std::string(kWireTypeNames[expected]) + ")");
    }
    if (field.type() == FieldDescriptor::TYPE_MESSAGE) {
      return embedded(*field.message_type(), budget);
    }
    return scalar(field);
  }

  std::optional<Failure> skip(int wire_type, std::uint32_t tag, int budget) {
    if (budget == 0) return fail("recursion limit reached");
    switch (wire_type) {
      case WireFormatLite::WIRETYPE_VARINT: {
        std::uint64_t ignored = 0;
        if (!varint(ignored)) return fail("invalid varint");
        return std::nullopt;
      }
      case WireFormatLite::WIRETYPE_FIXED64:
        return advance(8);
      case WireFormatLite::WIRETYPE_FIXED32:
        return advance(4);
      case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
        std::string_view ignored;
        return delimited(ignored);
      }
      case WireFormatLite::WIRETYPE_START_GROUP:
        while (true) {
          std::uint32_t inner_tag = 0;
          int inner_type = 0;
          if (auto e = key(inner_tag, inner_type)) return e;
          if (inner_type == WireFormatLite::WIRETYPE_END_GROUP) {
            if (inner_tag != tag) return fail("unexpected end group tag");
            return std::nullopt;
          }
          if (auto e = skip(inner_type, inner_tag, budget - 1)) return e;
        }
      default:
        return fail("unexpected end group tag");
    }
  }

  const std::uint8_t* at_;
  const std::uint8_t* end_;
};

// The library's own diagnostics ("[libprotobuf ERROR] ...") would go to standard error past our
// logger; they go to the module's logger, below the default level.
void route_library_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    google::protobuf::SetLogHandler([](google::protobuf::LogLevel level, const char* file, int line,
                                       const std::string& message) {
      if (level == google::protobuf::LOGLEVEL_FATAL) {
        common::log::get("common::protocol")->critical("protobuf {}:{}: {}", file, line, message);
        return;
      }
      common::log::get("common::protocol")->debug("protobuf {}:{}: {}", file, line, message);
    });
  });
}

}  // namespace

std::string DecodeError::display() const { return kDecodePrefix + description_; }

std::string DecodeError::debug() const { return "DecodeError(\"" + description_ + "\")"; }

std::expected<MessageEnvelope, DecodeError> decode(std::span<const std::uint8_t> payload) {
  route_library_log();
  if (payload.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(DecodeError("payload larger than 2 GiB"));
  }
  if (auto failure = Walker(payload).envelope()) {
    return std::unexpected(DecodeError(failure->path + failure->description));
  }
  MessageEnvelope envelope;
  // The walk above has checked everything the parser checks; a refusal here would be a fault of
  // ours, still reported rather than taken for an empty envelope.
  if (!envelope.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return std::unexpected(DecodeError("MessageEnvelope: refused by the protobuf parser"));
  }
  // Fields this build does not know are not carried any further.
  envelope.DiscardUnknownFields();
  return envelope;
}

std::vector<std::uint8_t> encode_to_vec(const MessageEnvelope& envelope) {
  route_library_log();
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
