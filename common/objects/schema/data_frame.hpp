#pragma once
// A reader over the bytes of one raw map record (a ring-buffer record as its callback receives it):
// position to an absolute offset, then read. The record decoder reads through it only, so a short
// or malformed record ends in an error instead of a read past its end.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string_view>

namespace common::objects::schema {

enum class RecordError : std::uint8_t {
  SeekOutOfBounds,  // positioning past the end of the record
  UnexpectedEnd,    // the record ended before the bytes asked for
  InvalidData,      // a symbol's bytes do not decode
};

std::string_view to_string(RecordError e);

class DataFrame {
 public:
  DataFrame(const void* data, std::size_t len)
      : data_(static_cast<const std::uint8_t*>(data)), len_(len) {}
  explicit DataFrame(std::span<const std::uint8_t> bytes) : DataFrame(bytes.data(), bytes.size()) {}

  std::size_t len() const { return len_; }
  std::size_t position() const { return pos_; }

  // An offset equal to the length is allowed (nothing left to read).
  std::expected<void, RecordError> seek(std::uint64_t offset) {
    if (offset > len_) return std::unexpected(RecordError::SeekOutOfBounds);
    pos_ = static_cast<std::size_t>(offset);
    return {};
  }

  // Copies what remains or what is asked for, whichever is fewer; gives the count.
  std::size_t read(std::span<std::uint8_t> out) {
    const std::size_t n = std::min(out.size(), len_ - pos_);
    if (n != 0) std::memcpy(out.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }

  // All of `out` or an error, the position then standing at the end.
  std::expected<void, RecordError> read_exact(std::span<std::uint8_t> out) {
    if (out.size() > len_ - pos_) {
      pos_ = len_;
      return std::unexpected(RecordError::UnexpectedEnd);
    }
    if (!out.empty()) std::memcpy(out.data(), data_ + pos_, out.size());
    pos_ += out.size();
    return {};
  }

 private:
  const std::uint8_t* data_;
  std::size_t len_;
  std::size_t pos_ = 0;
};

}  // namespace common::objects::schema
