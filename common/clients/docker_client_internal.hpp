#pragma once
// Internal to the Docker Engine client: the two splitters that cut the Engine's streaming answers
// into items. Included by the client and by its tests, by nothing else.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/clients/docker_client.hpp"

namespace common::clients {

// Cuts a byte stream of JSON values (each optionally followed by white space) into single values
// without parsing them; what the statistics stream is made of.
class JsonValueSplitter {
 public:
  explicit JsonValueSplitter(std::size_t limit) : limit_(limit) {}
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next complete value, nothing when more bytes are needed, or an error for a value past the
  // limit (the splitter is then unusable).
  std::expected<std::optional<std::string>, std::string> next();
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
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next frame or piece of a long frame, nothing when more bytes are needed, or an error for a
  // head that is not one (the splitter is then unusable).
  std::expected<std::optional<LogFrame>, std::string> next();
  // Bytes held of a frame not yet complete.
  bool has_partial() const { return buffer_.size() > pos_ || remaining_ > 0; }

 private:
  std::string buffer_;
  std::size_t pos_ = 0;
  std::size_t remaining_ = 0;  // payload bytes of the current frame not yet delivered
  LogSource source_ = LogSource::Stdout;
  std::size_t frame_limit_;
};

}  // namespace common::clients
