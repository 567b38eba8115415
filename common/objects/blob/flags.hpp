#pragma once
// State flags of a BLOB in 64 bits. Only BROKEN (bit 0) has a name; other bits are kept as they
// come and shown in hexadecimal. Text form: "BROKEN | 0x20", "" for no flags.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"

namespace common::objects::blob {

class BlobFlags {
 public:
  static const BlobFlags NONE;
  static const BlobFlags BROKEN;

  constexpr BlobFlags() = default;
  static constexpr BlobFlags from_bits(std::uint64_t bits) { return BlobFlags(bits); }

  constexpr std::uint64_t bits() const { return bits_; }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr bool contains(BlobFlags other) const { return (bits_ & other.bits_) == other.bits_; }
  constexpr void insert(BlobFlags other) { bits_ |= other.bits_; }
  constexpr void remove(BlobFlags other) { bits_ &= ~other.bits_; }

  constexpr BlobFlags operator|(BlobFlags other) const { return BlobFlags(bits_ | other.bits_); }
  constexpr bool operator==(const BlobFlags&) const = default;

 private:
  constexpr explicit BlobFlags(std::uint64_t bits) : bits_(bits) {}
  std::uint64_t bits_ = 0;
};

inline constexpr BlobFlags BlobFlags::NONE{};
inline constexpr BlobFlags BlobFlags::BROKEN{1};

// Named flags in table order, then the remaining bits as "0x.." (lower case), joined by " | ".
std::string to_string(BlobFlags flags);

// The text form back. Errors: "encountered empty flag", "unrecognized named flag `x`",
// "invalid hex flag `x`".
std::expected<BlobFlags, common::json::Error> parse_blob_flags(std::string_view text);

void write_json(common::json::Writer& w, BlobFlags flags);
std::expected<BlobFlags, common::json::Error> read_blob_flags(const common::json::Value& v);

}  // namespace common::objects::blob
