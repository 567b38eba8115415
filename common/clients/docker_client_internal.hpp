#pragma once
// Internal to the Docker Engine client: the two splitters that cut the Engine's streaming answers
// into items, and what they refuse. Included by the client and by its tests, by nothing else.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/clients/docker_client.hpp"
#include "common/traits/error_table.hpp"

namespace common::clients {

enum class DockerSplitErrorKind : std::uint8_t { ValueTooLong, InvalidFrameHead };
std::span<const traits::ErrorRow<DockerSplitErrorKind>> error_rows(DockerSplitErrorKind);

// What the splitters below refuse: "a JSON value in the stream is longer than 8 bytes", "invalid
// log frame header: stream type 7". The stream reports it as its answer's own error.
class DockerSplitError final : public traits::TableError<DockerSplitErrorKind> {
 public:
  static DockerSplitError value_too_long(std::size_t limit) {
    return DockerSplitError(Kind::ValueTooLong, {limit});
  }
  static DockerSplitError invalid_frame_head(unsigned stream_type) {
    return DockerSplitError(Kind::InvalidFrameHead, {stream_type});
  }

 private:
  using TableError::TableError;
};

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
// length; then the payload) into frames of at most `frame_limit` bytes.
class LogFrameSplitter {
 public:
  explicit LogFrameSplitter(std::size_t frame_limit) : frame_limit_(frame_limit) {}
  // Drops the bytes already delivered, then keeps `bytes`: a frame of any length costs at most
  // about one piece and one read.
  void feed(std::string_view bytes);
  // The next frame or piece of a long frame, nothing when more bytes are needed, or an error for a
  // head that is not one (the splitter is then unusable). A piece never ends inside a UTF-8
  // character.
  std::expected<std::optional<LogFrame>, DockerSplitError> next();
  // Bytes held of a frame not yet complete.
  bool has_partial() const { return buffer_.size() > pos_ || remaining_ > 0; }
  // Bytes kept in memory, delivered or not.
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::string buffer_;
  std::size_t pos_ = 0;
  std::size_t remaining_ = 0;  // payload bytes of the current frame not yet delivered
  LogSource source_ = LogSource::Stdout;
  std::size_t frame_limit_;
};

}  // namespace common::clients
