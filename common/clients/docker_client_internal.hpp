#pragma once
// Internal to the Docker Engine client: the two splitters that cut the Engine's streaming answers
// into items, and what they refuse. Included by the client and by its tests, by nothing else.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/clients/docker_client.hpp"
#include "common/traits/error_table.hpp"

namespace common::clients {

enum class DockerSplitErrorKind : std::uint8_t { ValueTooLong, InvalidFrameHead, EngineError };
std::span<const traits::ErrorRow<DockerSplitErrorKind>> error_rows(DockerSplitErrorKind);

// What the splitters below refuse: "a JSON value in the stream is longer than 8 bytes", "invalid
// log frame header: stream type 7"; and the engine's own error frame in a log, whose text is the
// engine's. The stream reports it as its answer's own error.
class DockerSplitError final : public traits::TableError<DockerSplitErrorKind> {
 public:
  static DockerSplitError value_too_long(std::size_t limit) {
    return DockerSplitError(Kind::ValueTooLong, {limit});
  }
  static DockerSplitError invalid_frame_head(unsigned stream_type) {
    return DockerSplitError(Kind::InvalidFrameHead, {stream_type});
  }
  static DockerSplitError engine_error(std::string text) {
    return DockerSplitError(Kind::EngineError, {std::move(text)});
  }

 private:
  using TableError::TableError;
};

// The endpoint a client of `DOCKER_HOST` goes to: its value when it is set (an empty value
// included), else "unix://" + `default_socket`. `docker_host` is the variable's value or null.
std::string docker_host_endpoint(const char* docker_host, std::string_view default_socket);

// How many of `bytes` go out as one piece of at most `limit` bytes: not the start of a character
// whose rest may still come (unless `ended`, when nothing more will), and not a character cut at
// the bound, except under a bound shorter than one character.
std::size_t log_piece_length(std::string_view bytes, std::size_t limit, bool ended);

// Cuts a byte stream of JSON values (each optionally followed by white space) into single values
// without parsing them; what the statistics stream is made of.
class JsonValueSplitter {
 public:
  explicit JsonValueSplitter(std::size_t limit) : limit_(limit) {}
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next complete value, nothing when more bytes are needed, or an error for a value past the
  // limit (the splitter is then unusable).
  std::expected<std::optional<std::string>, DockerSplitError> next();
  // Bytes held that do not yet make a whole value (white space aside); a number at the very end
  // counts, since its end is not known.
  bool has_partial() const;

 private:
  enum class Kind : std::uint8_t { Container, String, Scalar };
  std::string buffer_;
  std::size_t start_ = 0;  // where the value being scanned begins
  std::size_t scan_ = 0;   // how far it has been scanned
  Kind kind_ = Kind::Container;
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool started_ = false;
  std::size_t limit_;
};

// Cuts a multiplexed log stream (8-byte head: stream type, three zero bytes, 32-bit big-endian
// length; then the payload) into frames of at most `frame_limit` bytes (at least 1). Stream types
// 0, 1 and 2 are standard input, output and error; type 3 is the engine's own error, which it
// sends in the stream and then goes on.
class LogFrameSplitter {
 public:
  // The highest stream type, the engine's own error.
  static constexpr unsigned kEngineError = 3;
  // Text up to the first blank within this many bytes of a frame's start is its time stamp.
  static constexpr std::size_t kStampLimit = 64;

  // `timestamped`: every frame of the answer begins with the engine's time stamp and a blank
  // (logs asked with timestamps).
  explicit LogFrameSplitter(std::size_t frame_limit, bool timestamped = false)
      : frame_limit_(frame_limit), timestamped_(timestamped) {}
  // Drops the bytes already delivered, then keeps `bytes`: a frame of any length costs at most
  // about one piece and one read.
  void feed(std::string_view bytes);
  // The next frame or piece of a long frame, nothing when more bytes are needed, or an error:
  // `EngineError` with the text of an engine's error frame (its first `frame_limit` bytes; the
  // splitter goes on after it), or `InvalidFrameHead` for a head that is not one (the splitter is
  // then unusable). A piece never ends inside a UTF-8 character: the engine cuts long lines into
  // frames at any byte, so the start of a character at a frame's end is carried into the next
  // frame of the same stream, after that frame's time stamp when frames begin with one.
  std::expected<std::optional<LogFrame>, DockerSplitError> next();
  // Once the answer has ended: what a stream still carries (the start of a character that no frame
  // of that stream completed), one stream at a time; nothing when nothing is left.
  std::optional<LogFrame> take_carried();
  // Bytes held of a frame not yet complete.
  bool has_partial() const { return buffer_.size() > pos_ || remaining_ > 0; }
  // Bytes kept in memory, delivered or not.
  std::size_t buffered() const { return buffer_.size(); }

 private:
  // How many bytes at the current frame's start are its time stamp with the blank after it: 0
  // when it has none; nothing while the bytes at hand cannot tell yet.
  std::optional<std::size_t> stamp_length() const;

  std::string buffer_;
  std::size_t pos_ = 0;
  std::size_t remaining_ = 0;  // payload bytes of the current frame not yet read
  bool frame_start_ = false;   // nothing of the current frame has gone out yet
  unsigned stream_type_ = 1;
  // The start of a character cut off at the end of a frame, per stream type 0 to 2.
  std::array<std::string, 3> carried_;
  // The text of an engine's error frame read so far, at most `frame_limit_` bytes of it.
  std::string engine_text_;
  std::size_t frame_limit_;
  bool timestamped_;
};

}  // namespace common::clients
