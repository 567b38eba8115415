#include "daemon/core/transponder/web_socket/frame_codec.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "common/random/random.hpp"
#include "common/text/utf8.hpp"

namespace zelkd::core::transponder::web_socket {
namespace {

constexpr std::uint16_t kProtocolError = 1002;
constexpr std::uint16_t kInvalidPayload = 1007;
constexpr std::uint16_t kMessageTooBig = 1009;

std::size_t page_size() {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

bool is_known_opcode(std::uint8_t op) { return op <= 2 || (op >= 8 && op <= 10); }

bool is_control(std::uint8_t op) { return op >= 8; }

// Codes a peer may put on the wire (RFC 6455 section 7.4 and the codes registered since: 1012
// service restart, 1013 try again later, 1014 bad gateway): 1004-1006 and 1015 are reserved for
// local use, 1016-2999 are left to extensions and registrations the link does not speak.
bool is_sendable_close_code(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014);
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
    case FrameErrorKind::MessageTooLong:
      return kMessageTooBig;
    case FrameErrorKind::TextNotUtf8:
    case FrameErrorKind::CloseReasonNotUtf8:
      return kInvalidPayload;
    default:
      return kProtocolError;
  }
}

void FrameParser::feed(std::span<const std::uint8_t> bytes) {
  if (frame_left_ != 0) {
    // A frame's payload that is still coming goes straight to its message.
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), frame_left_));
    append(bytes.first(take), frame_left_, frame_fin_);
    frame_left_ -= take;
    bytes = bytes.subspan(take);
  }
  if (bytes.empty()) return;
  if (offset_ != 0 && offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::size_t FrameParser::held_bytes() const {
  return buffer_.capacity() + (message_ ? message_->bytes.room() : 0);
}

void FrameParser::release_if_spent() {
  if (offset_ == buffer_.size() && buffer_.capacity() > kKeptBuffer) {
    std::vector<std::uint8_t>().swap(buffer_);
    offset_ = 0;
  }
}

void FrameParser::compact() {
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
    release_if_spent();
  } else if (offset_ > 65536 && offset_ * 2 > buffer_.size()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ = 0;
  }
}

void FrameParser::append(std::span<const std::uint8_t> bytes, std::uint64_t frame_rest, bool last) {
  Message& m = *message_;
  m.size += bytes.size();
  if (data_ == DataFrames::Drop) return;
  MessageBytes& kept = m.bytes;
  if (kept.size() + bytes.size() > kept.room()) {
    // The room grows with the message, not with the frame: a message of many tiny fragments fills
    // its pages as one of a few large ones does. It grows by what the message holds (4 KiB to
    // 1 MiB at a time), so it is never more than about twice what has come, and never past what
    // the message's last frame still brings nor past the limit: what a head declares is allocated
    // only as its bytes come.
    constexpr std::uint64_t kFirstRoom = 4096;
    const std::uint64_t have = kept.size();
    std::uint64_t room =
        have +
        std::max<std::uint64_t>(bytes.size(), std::clamp<std::uint64_t>(have, kFirstRoom, kChunk));
    if (last) room = std::min(room, have + frame_rest);
    room = std::max<std::uint64_t>(std::min(room, max_payload_ - 1), have + bytes.size());
    kept.reserve(static_cast<std::size_t>(room));
  }
  kept.append(bytes);
}

FrameParser::MessageBytes::MessageBytes(MessageBytes&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      room_(std::exchange(other.room_, 0)) {}

FrameParser::MessageBytes& FrameParser::MessageBytes::operator=(MessageBytes&& other) noexcept {
  if (this != &other) {
    release();
    base_ = std::exchange(other.base_, nullptr);
    size_ = std::exchange(other.size_, 0);
    room_ = std::exchange(other.room_, 0);
  }
  return *this;
}

FrameParser::MessageBytes::~MessageBytes() { release(); }

void FrameParser::MessageBytes::release() {
  if (base_ != nullptr) ::munmap(base_, room_);
  base_ = nullptr;
  size_ = 0;
  room_ = 0;
}

void FrameParser::MessageBytes::reserve(std::size_t bytes) {
  const std::size_t page = page_size();
  const std::size_t wanted = (bytes + page - 1) / page * page;
  if (wanted <= room_) return;
  // A private anonymous mapping costs the pages that are written, and mremap moves pages without
  // copying their bytes: growing never holds the message twice.
  void* grown = base_ == nullptr ? ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                 : ::mremap(base_, room_, wanted, MREMAP_MAYMOVE);
  if (grown == MAP_FAILED) throw std::bad_alloc();
  base_ = static_cast<std::uint8_t*>(grown);
  room_ = wanted;
}

void FrameParser::MessageBytes::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  std::memcpy(base_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

std::vector<std::uint8_t> FrameParser::MessageBytes::take() {
  std::vector<std::uint8_t> out;
  out.reserve(size_);
  // Whole pages at a time, each handed back once copied: the payload and what is left of the
  // message together hold the message's pages once, and one slice more.
  constexpr std::size_t kSlice = 1024 * 1024;
  for (std::size_t at = 0; at < size_; at += kSlice) {
    const std::size_t n = std::min(kSlice, size_ - at);
    out.insert(out.end(), base_ + at, base_ + at + n);
    if (at + n < size_) ::madvise(base_ + at, n, MADV_DONTNEED);
  }
  release();
  return out;
}

std::expected<std::optional<Frame>, FrameError> FrameParser::next() {
  using K = FrameErrorKind;
  if (failed_) return std::unexpected(*failed_);
  auto fail = [this](K kind, std::vector<common::traits::ErrorArg> args = {}) {
    failed_ = FrameError(kind, std::move(args));
    return std::unexpected(*failed_);
  };
  const bool keep = data_ == DataFrames::Keep;
  // Frames are taken until one goes up: a control frame, or the last frame of a message (which
  // goes up as the whole message); the frames before it only add to the message under way.
  for (;;) {
    if (frame_open_) {
      // A data frame's payload is coming straight into its message.
      if (frame_left_ != 0) return std::nullopt;
      frame_open_ = false;
      if (!frame_fin_) continue;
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
      // before any of this fragment's payload is taken. A message that is dropped as it arrives
      // holds nothing, so only its frames are bounded.
      const std::uint64_t joined = (continuation ? message_->size : 0) + length;
      if (keep && joined >= max_payload_) {
        return fail(K::MessageTooLong, {joined, max_payload_ - 1});
      }
      const bool whole = have - head >= length;
      if (!whole && (is_control(op) || length <= kKeptBuffer)) return std::nullopt;
      const std::uint8_t* payload = p + head;
      if (is_control(op) || (fin && !continuation && whole)) {
        // A frame that is a whole message of its own goes up from the buffer in one copy.
        offset_ += head + static_cast<std::size_t>(length);
        Frame frame{true, static_cast<Opcode>(op), {}};
        if (is_control(op) || keep) {
          frame.payload.assign(payload, payload + length);
        }
        compact();
        if (!is_control(op) && !keep) continue;
        if (frame.opcode == Opcode::Text && !common::text::is_valid_utf8(as_text(frame.payload))) {
          return fail(K::TextNotUtf8);
        }
        return frame;
      }
      if (!continuation) message_.emplace(Message{static_cast<Opcode>(op), 0, {}});
      // What has come of the payload joins the message; the rest goes there as it is fed.
      const std::size_t here =
          static_cast<std::size_t>(std::min<std::uint64_t>(length, have - head));
      offset_ += head + here;
      append(std::span(payload, here), length, fin);
      compact();
      if (here < length) {
        frame_left_ = length - here;
        frame_open_ = true;
        frame_fin_ = fin;
        return std::nullopt;
      }
      if (!fin) continue;
    }
    if (!keep) {
      message_.reset();
      continue;
    }
    Frame frame{true, message_->opcode, message_->bytes.take()};
    message_.reset();
    if (frame.opcode == Opcode::Text && !common::text::is_valid_utf8(as_text(frame.payload))) {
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

void FrameBatch::clear_and_trim(std::size_t keep) {
  clear();
  if (wire_.capacity() > keep) std::vector<std::uint8_t>().swap(wire_);
}

}  // namespace zelkd::core::transponder::web_socket
