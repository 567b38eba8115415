#pragma once
// The RFC 6455 framing of the gateway link, client side, with no I/O of its own. `FrameParser`
// keeps every byte it has been given until a whole frame is there, so a reader may stop between
// any two reads and the next one continues the same frame. It hands up messages: a fragmented one
// once its last fragment has come, the fragments' payloads joined, with the control frames that
// came between them handed up on their own. `encode_client_frame` writes one masked frame with the
// payload length in its shortest form.
//
//   FrameParser parser;
//   parser.feed(bytes);
//   while (auto frame = parser.next()) { ... }   // an error leaves the parser failed for good
//
// A message costs about its size however it is cut: what a head declares is never allocated before
// its bytes arrive, and a message that comes in pieces (in fragments, or in a frame larger than the
// buffer keeps) is kept in one mapping that grows with the message, never with its fragment, so a
// message of a million one-byte fragments takes the pages of a million bytes. When it is whole it
// is copied into its payload a slice at a time, each slice's pages given back once copied: it is
// never held twice.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/traits/error_table.hpp"

namespace zelkd::core::transponder::web_socket {

enum class Opcode : std::uint8_t {
  Continuation = 0,
  Text = 1,
  Binary = 2,
  Close = 8,
  Ping = 9,
  Pong = 10,
};

// Incoming payloads of this many bytes or more, a frame's or a fragmented message's, fail the read
// (with a close frame of code 1009) before any of the payload is taken. The largest message the
// gateway has reason to send is a system-graph request, whose GraphQL document the graph reads up
// to 1 MiB (`graphql::ParseLimits`); every other request carries ids, tickets or a package query.
// Twice that document leaves the rest of its envelope room to spare.
inline constexpr std::uint64_t kMaxFramePayload = 2 * 1024 * 1024;
// A control frame's payload limit.
inline constexpr std::size_t kMaxControlPayload = 125;

// What the parser hands up has FIN set: a control frame, or a whole message with the opcode of
// its first fragment.
struct Frame {
  bool fin = true;
  Opcode opcode = Opcode::Binary;
  std::vector<std::uint8_t> payload;
};

// Why a frame was refused; the display text goes after "Received error: " in the read's log line.
enum class FrameErrorKind : std::uint8_t {
  ReservedBits,
  UnknownOpcode,  // the opcode
  FragmentedControl,
  MaskedFrame,
  LengthTopBit,
  ControlTooLong,  // the payload's length
  PayloadTooLong,  // the payload's length and the largest one taken
  TextNotUtf8,
  CloseOneByte,
  CloseInvalidCode,  // the code
  CloseReasonNotUtf8,
  ContinuationWithoutMessage,
  DataFrameInsideMessage,
  MessageTooLong,  // the message's length so far and the largest one taken
};
std::span<const common::traits::ErrorRow<FrameErrorKind>> error_rows(FrameErrorKind);

class FrameError final : public common::traits::TableError<FrameErrorKind> {
 public:
  using TableError::TableError;
  // The close code to send for the failure, when one is to be sent: 1009 for a message past the
  // limit, in one frame or in fragments, 1007 for text (a text message or a close frame's reason)
  // that is not UTF-8, 1002 for every other failure of the peer's protocol.
  std::optional<std::uint16_t> close_code() const;
};

// What the parser does with data messages: hands them up, or drops their bytes as they arrive
// (for a connection read only to see its close). Control frames are handed up either way.
enum class DataFrames : std::uint8_t { Keep, Drop };

class FrameParser {
 public:
  explicit FrameParser(std::uint64_t max_payload = kMaxFramePayload,
                       DataFrames data = DataFrames::Keep)
      : max_payload_(max_payload), data_(data) {}
  void feed(std::span<const std::uint8_t> bytes);
  // The next control frame or whole message, nothing while none is complete yet, or the reason
  // the stream is unusable (this and every later call).
  std::expected<std::optional<Frame>, FrameError> next();
  // Memory the parser holds: its buffer and the room of a message under way, which is whole pages
  // no larger than twice the bytes that have come (or 4 KiB) and at most 1 MiB past them, nor past
  // what the message's last frame still brings or the limit.
  std::size_t held_bytes() const;

  // A frame whose payload is larger than this is read into its message's room as its bytes arrive;
  // the parser's buffer keeps no more than this between frames.
  static constexpr std::size_t kKeptBuffer = 256 * 1024;
  // The most a message's room grows by at a time: it grows by as much as the message holds, from
  // 4 KiB up to this.
  static constexpr std::size_t kChunk = 1024 * 1024;

 private:
  friend struct FrameParserTestPeer;

  // The bytes of a message under way, in one private anonymous mapping that grows in place or is
  // moved by the kernel, never copied. Its room is what it holds in memory.
  class MessageBytes {
   public:
    MessageBytes() = default;
    MessageBytes(MessageBytes&& other) noexcept;
    MessageBytes& operator=(MessageBytes&& other) noexcept;
    ~MessageBytes();

    std::size_t size() const { return size_; }
    std::size_t room() const { return room_; }
    // Room for `bytes` in all, rounded up to whole pages; never shrinks. std::bad_alloc when the
    // kernel has no more.
    void reserve(std::size_t bytes);
    // Within the room reserved.
    void append(std::span<const std::uint8_t> bytes);
    // The bytes as one payload, copied a slice at a time, each slice's pages handed back to the
    // kernel once copied; empty afterwards.
    std::vector<std::uint8_t> take();

   private:
    void release();
    std::uint8_t* base_ = nullptr;
    std::size_t size_ = 0;
    std::size_t room_ = 0;
  };

  // A message whose payload is under way: its first frame's opcode, the bytes so far (counted
  // when dropped) and those kept.
  struct Message {
    Opcode opcode = Opcode::Binary;
    std::uint64_t size = 0;
    MessageBytes bytes;
  };

  void release_if_spent();
  void compact();
  // Adds the bytes to the message under way (only counts them when data frames are dropped);
  // `frame_rest` is what their frame still has to bring, these bytes included, and `last` whether
  // that frame ends the message.
  void append(std::span<const std::uint8_t> bytes, std::uint64_t frame_rest, bool last);

  std::vector<std::uint8_t> buffer_;
  std::size_t offset_ = 0;
  std::uint64_t max_payload_;
  DataFrames data_;
  std::optional<FrameError> failed_;
  std::optional<Message> message_;  // from a message's first frame until its last one is read
  // Payload bytes of the frame being read that have not come yet: `feed` puts them straight into
  // the message. `frame_fin_` is that frame's FIN.
  std::uint64_t frame_left_ = 0;
  bool frame_open_ = false;
  bool frame_fin_ = false;
};

// Checks a close frame's payload: empty, or a code RFC 6455 lets a peer send followed by a UTF-8
// reason.
std::optional<FrameError> check_close_payload(std::span<const std::uint8_t> payload);

// Appends one client frame (FIN set, masked with `mask`) to `out`.
void encode_client_frame(std::vector<std::uint8_t>& out, Opcode opcode,
                         std::span<const std::uint8_t> payload, std::uint32_t mask);

// The same frame built in place, for a payload that is written straight into `out`:
//
//   const std::size_t start = begin_client_frame(out);
//   ... append the payload to out ...
//   end_client_frame(out, start, Opcode::Binary, mask);
//
// `begin` leaves room for the head of a payload of 126 to 65535 bytes; `end` writes the head,
// moving the payload only when its length needs another form, and masks the payload where it lies.
std::size_t begin_client_frame(std::vector<std::uint8_t>& out);
void end_client_frame(std::vector<std::uint8_t>& out, std::size_t start, Opcode opcode,
                      std::uint32_t mask);

// Frame masks drawn from the system's secure randomness, a page at a time. Not shared: each writer
// keeps its own behind its own lock.
class MaskPool {
 public:
  std::uint32_t next();

 private:
  std::array<std::uint8_t, 4096> pool_{};
  std::size_t pos_ = 4096;
};

// Binary frames built in place for one write: each payload is appended straight behind its frame's
// head and masked there, so a run of events costs no buffer per event. Reused from write to write.
//
//   auto& out = batch.begin_frame();
//   std::move(builder).encode_into(out);
//   batch.end_frame();
//   co_await connection.write_batch(batch);   // empties the batch
class FrameBatch {
 public:
  // The buffer to append the next frame's payload to, up to `end_frame`.
  std::vector<std::uint8_t>& begin_frame();
  void end_frame();
  std::size_t frames() const { return frames_; }
  // The bytes of the frames so far.
  std::size_t bytes() const { return wire_.size(); }
  void clear();
  // Clears, and gives back the buffer's room once it has grown past `keep` bytes: a batch of large
  // events leaves no buffer of their size behind.
  void clear_and_trim(std::size_t keep);

 private:
  friend class WebSocketConnection;
  std::vector<std::uint8_t> wire_;
  std::size_t start_ = 0;
  std::size_t frames_ = 0;
  MaskPool masks_;
};

// The "Sec-WebSocket-Key" of an upgrade request: 16 random bytes in base64.
std::string make_handshake_key();

// {"access_token":"<token>"}, JSON-escaped and compact.
std::string access_token_frame_text(std::string_view token);

}  // namespace zelkd::core::transponder::web_socket
