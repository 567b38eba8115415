#include "daemon/core/transponder/web_socket/frame_codec.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/random/random.hpp"
#include "common/text/utf8.hpp"

namespace zelkd::core::transponder::web_socket {
namespace {

constexpr std::uint16_t kProtocolError = 1002;
constexpr std::uint16_t kMessageTooBig = 1009;

bool is_known_opcode(std::uint8_t op) { return op <= 2 || (op >= 8 && op <= 10); }

bool is_control(std::uint8_t op) { return op >= 8; }

// Codes a peer may put on the wire (RFC 6455 section 7.4): 1004-1006 and 1015 are reserved for
// local use, 1012-2999 are left to extensions and registrations the link does not speak.
bool is_sendable_close_code(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011);
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void mask_in_place(std::uint8_t* data, std::size_t n, std::uint32_t mask) {
  std::array<std::uint8_t, 4> key;
  std::memcpy(key.data(), &mask, 4);
  std::uint64_t wide;
  std::uint8_t pattern[8];
  for (int i = 0; i < 8; ++i) pattern[i] = key[i % 4];
  std::memcpy(&wide, pattern, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, data + i, 8);
    chunk ^= wide;
    std::memcpy(data + i, &chunk, 8);
  }
  for (; i < n; ++i) data[i] ^= key[i % 4];
}

}  // namespace

constexpr common::traits::ErrorRow<FrameErrorKind> kFrameErrorRows[] = {
    {FrameErrorKind::ReservedBits, "ReservedBits", "reserved bits set without an extension"},
    {FrameErrorKind::UnknownOpcode, "UnknownOpcode", "unknown opcode {}"},
    {FrameErrorKind::FragmentedControl, "FragmentedControl", "fragmented control frame"},
    {FrameErrorKind::MaskedFrame, "MaskedFrame", "masked frame from the server"},
    {FrameErrorKind::LengthTopBit, "LengthTopBit",
     "payload length with the most significant bit set"},
    {FrameErrorKind::ControlTooLong, "ControlTooLong", "control frame payload of {} bytes"},
    {FrameErrorKind::PayloadTooLong, "PayloadTooLong",
     "frame payload of {} bytes exceeds the limit of {}"},
    {FrameErrorKind::TextNotUtf8, "TextNotUtf8", "text frame payload is not valid UTF-8"},
    {FrameErrorKind::CloseOneByte, "CloseOneByte", "close frame with a one-byte payload"},
    {FrameErrorKind::CloseInvalidCode, "CloseInvalidCode", "close frame with the invalid code {}"},
    {FrameErrorKind::CloseReasonNotUtf8, "CloseReasonNotUtf8",
     "close frame reason is not valid UTF-8"},
    {FrameErrorKind::ContinuationWithoutMessage, "ContinuationWithoutMessage",
     "continuation frame with no message open"},
    {FrameErrorKind::DataFrameInsideMessage, "DataFrameInsideMessage",
     "data frame while a fragmented message is open"},
    {FrameErrorKind::MessageTooLong, "MessageTooLong",
     "fragmented message of {} bytes exceeds the limit of {}"},
};
static_assert(common::traits::error_table_ok(kFrameErrorRows));
std::span<const common::traits::ErrorRow<FrameErrorKind>> error_rows(FrameErrorKind) {
  return kFrameErrorRows;
}

std::optional<std::uint16_t> FrameError::close_code() const {
  switch (kind()) {
    case FrameErrorKind::PayloadTooLong:
      return std::nullopt;
    case FrameErrorKind::MessageTooLong:
      return kMessageTooBig;
    default:
      return kProtocolError;
  }
}

void FrameParser::feed(std::span<const std::uint8_t> bytes) {
  if (pending_) {
    // A large frame's payload goes straight to the buffer it is handed up in.
    const std::size_t take =
        std::min<std::size_t>(bytes.size(), pending_length_ - pending_->payload.size());
    pending_->payload.insert(pending_->payload.end(), bytes.begin(),
                             bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
  }
  if (offset_ != 0 && offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::size_t FrameParser::held_bytes() const {
  return buffer_.capacity() + (pending_ ? pending_->payload.capacity() : 0) +
         (message_ ? message_->payload.capacity() : 0);
}

void FrameParser::release_if_spent() {
  if (offset_ == buffer_.size() && buffer_.capacity() > kKeptBuffer) {
    std::vector<std::uint8_t>().swap(buffer_);
    offset_ = 0;
  }
}

std::expected<std::optional<Frame>, FrameError> FrameParser::next() {
  using K = FrameErrorKind;
  if (failed_) return std::unexpected(*failed_);
  auto fail = [this](K kind, std::vector<common::traits::ErrorArg> args = {}) {
    failed_ = FrameError(kind, std::move(args));
    return std::unexpected(*failed_);
  };
  // Frames are taken until one goes up: a control frame, or the last fragment of a message (which
  // goes up as the whole message); the fragments before it only join the message under way.
  for (;;) {
    std::optional<Frame> frame;
    if (pending_) {
      if (pending_->payload.size() < pending_length_) return std::nullopt;
      frame = std::move(pending_);
      pending_.reset();
    } else {
      const std::uint8_t* p = buffer_.data() + offset_;
      const std::size_t have = buffer_.size() - offset_;
      if (have < 2) return std::nullopt;
      const bool fin = (p[0] & 0x80) != 0;
      const std::uint8_t rsv = p[0] & 0x70;
      const std::uint8_t op = p[0] & 0x0f;
      const bool masked = (p[1] & 0x80) != 0;
      std::uint64_t length = p[1] & 0x7f;
      std::size_t head = 2;
      if (rsv != 0) return fail(K::ReservedBits);
      if (!is_known_opcode(op)) return fail(K::UnknownOpcode, {unsigned{op}});
      if (is_control(op) && !fin) return fail(K::FragmentedControl);
      if (masked) return fail(K::MaskedFrame);
      const bool continuation = static_cast<Opcode>(op) == Opcode::Continuation;
      if (continuation && !message_) return fail(K::ContinuationWithoutMessage);
      if (!continuation && !is_control(op) && message_) return fail(K::DataFrameInsideMessage);
      if (length == 126) {
        if (have < 4) return std::nullopt;
        length = (std::uint64_t{p[2]} << 8) | p[3];
        head = 4;
      } else if (length == 127) {
        if (have < 10) return std::nullopt;
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
        head = 10;
        if (length >> 63) return fail(K::LengthTopBit);
      }
      if (is_control(op) && length > kMaxControlPayload) {
        return fail(K::ControlTooLong, {length});
      }
      if (length >= max_payload_) {
        return fail(K::PayloadTooLong, {length, max_payload_ - 1});
      }
      // A fragment's payload goes behind the message's: the whole is bounded as one frame is,
      // before any of this fragment's payload is taken.
      const std::uint64_t joined = (continuation ? message_->payload.size() : 0) + length;
      if (joined >= max_payload_) return fail(K::MessageTooLong, {joined, max_payload_ - 1});
      const bool whole = have - head >= length;
      if (!whole && length <= kKeptBuffer) return std::nullopt;
      if (continuation) {
        frame = std::move(message_);
        message_.reset();
      } else {
        frame.emplace();
        frame->opcode = static_cast<Opcode>(op);
      }
      frame->fin = fin;
      if (!whole) {
        // Everything buffered belongs to this frame: it moves to the payload it is handed up in,
        // which the rest is read into, so nothing of the frame stays behind once it is.
        pending_ = std::move(frame);
        pending_length_ = joined;
        pending_->payload.reserve(pending_length_);
        pending_->payload.insert(pending_->payload.end(), p + head, p + have);
        buffer_.clear();
        offset_ = 0;
        release_if_spent();
        return std::nullopt;
      }
      frame->payload.insert(frame->payload.end(), p + head, p + head + length);
      offset_ += head + length;
      if (offset_ == buffer_.size()) {
        buffer_.clear();
        offset_ = 0;
        release_if_spent();
      } else if (offset_ > 65536 && offset_ * 2 > buffer_.size()) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
        offset_ = 0;
      }
    }
    if (!frame->fin) {
      message_ = std::move(frame);
      continue;
    }
    if (frame->opcode == Opcode::Text && !common::text::is_valid_utf8(as_text(frame->payload))) {
      return fail(K::TextNotUtf8);
    }
    return frame;
  }
}

std::optional<FrameError> check_close_payload(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return std::nullopt;
  if (payload.size() == 1) return FrameError(FrameErrorKind::CloseOneByte);
  const std::uint16_t code = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
  if (!is_sendable_close_code(code)) {
    return FrameError(FrameErrorKind::CloseInvalidCode, {code});
  }
  if (!common::text::is_valid_utf8(as_text(payload.subspan(2)))) {
    return FrameError(FrameErrorKind::CloseReasonNotUtf8);
  }
  return std::nullopt;
}

void encode_client_frame(std::vector<std::uint8_t>& out, Opcode opcode,
                         std::span<const std::uint8_t> payload, std::uint32_t mask) {
  const std::size_t start = begin_client_frame(out);
  out.insert(out.end(), payload.begin(), payload.end());
  end_client_frame(out, start, opcode, mask);
}

namespace {

// The head's size for a payload of `n` bytes: two bytes, the extended length if any, the mask.
std::size_t head_size(std::size_t n) { return n < 126 ? 6 : n <= 0xffff ? 8 : 14; }

// Room `begin_client_frame` leaves: the head of the usual event, a few hundred bytes long.
constexpr std::size_t kReservedHead = 8;

}  // namespace

std::size_t begin_client_frame(std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  out.resize(start + kReservedHead);
  return start;
}

void end_client_frame(std::vector<std::uint8_t>& out, std::size_t start, Opcode opcode,
                      std::uint32_t mask) {
  const std::size_t n = out.size() - start - kReservedHead;
  const std::size_t head = head_size(n);
  // The payload moves only when its length takes another form than the room left for it.
  if (head < kReservedHead) {
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(start + head),
              out.begin() + static_cast<std::ptrdiff_t>(start + kReservedHead));
  } else if (head > kReservedHead) {
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(start + kReservedHead),
               head - kReservedHead, 0);
  }
  std::uint8_t* p = out.data() + start;
  *p++ = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode));
  if (n < 126) {
    *p++ = static_cast<std::uint8_t>(0x80 | n);
  } else if (n <= 0xffff) {
    *p++ = 0x80 | 126;
    *p++ = static_cast<std::uint8_t>(n >> 8);
    *p++ = static_cast<std::uint8_t>(n);
  } else {
    *p++ = 0x80 | 127;
    for (int i = 7; i >= 0; --i) *p++ = static_cast<std::uint8_t>(std::uint64_t{n} >> (8 * i));
  }
  std::memcpy(p, &mask, 4);
  mask_in_place(p + 4, n, mask);
}

std::uint32_t MaskPool::next() {
  if (pos_ + 4 > pool_.size()) {
    common::random::fill_secure(pool_);
    pos_ = 0;
  }
  std::uint32_t mask;
  std::memcpy(&mask, pool_.data() + pos_, 4);
  pos_ += 4;
  return mask;
}

std::string make_handshake_key() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::array<std::uint8_t, 16> raw;
  common::random::fill_secure(raw);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); i += 3) {
    const std::uint32_t b0 = raw[i];
    const std::uint32_t b1 = i + 1 < raw.size() ? raw[i + 1] : 0;
    const std::uint32_t b2 = i + 2 < raw.size() ? raw[i + 2] : 0;
    const std::uint32_t v = (b0 << 16) | (b1 << 8) | b2;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < raw.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < raw.size() ? kAlphabet[v & 63] : '=');
  }
  return out;
}

std::string access_token_frame_text(std::string_view token) {
  nlohmann::json object = nlohmann::json::object();
  object["access_token"] = std::string(token);
  // A token that is not UTF-8 is sent with replacement characters rather than not at all.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::uint8_t>& FrameBatch::begin_frame() {
  start_ = begin_client_frame(wire_);
  return wire_;
}

void FrameBatch::end_frame() {
  end_client_frame(wire_, start_, Opcode::Binary, masks_.next());
  ++frames_;
}

void FrameBatch::clear() {
  wire_.clear();
  frames_ = 0;
}

}  // namespace zelkd::core::transponder::web_socket
