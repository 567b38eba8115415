/*
 * Wraps the BLAKE3 C library's incremental state: a constructor starts it plain or keyed, update()
 * feeds it and finalize_hex() reads the digest as text. The state sits behind a pointer, which
 * keeps blake3.h out of the header.
 */
#include "common/hash/blake3_hasher.hpp"

#include <blake3.h>

namespace common::hash {

struct Blake3Hasher::State {
  blake3_hasher hasher;
};

Blake3Hasher::Blake3Hasher() : state_(std::make_unique<State>()) {
  blake3_hasher_init(&state_->hasher);
}

Blake3Hasher::Blake3Hasher(const std::array<std::uint8_t, kKeyLength>& key)
    : state_(std::make_unique<State>()) {
  blake3_hasher_init_keyed(&state_->hasher, key.data());
}

// Defaulted here, where State is complete, because unique_ptr needs the full type to delete it. A
// moved-from hasher has a null state_: it may be assigned to or destroyed, but not fed or
// finalized.
Blake3Hasher::~Blake3Hasher() = default;
Blake3Hasher::Blake3Hasher(Blake3Hasher&&) noexcept = default;
Blake3Hasher& Blake3Hasher::operator=(Blake3Hasher&&) noexcept = default;

void Blake3Hasher::update(std::span<const std::uint8_t> bytes) {
  blake3_hasher_update(&state_->hasher, bytes.data(), bytes.size());
}

void Blake3Hasher::update(std::string_view bytes) {
  blake3_hasher_update(&state_->hasher, bytes.data(), bytes.size());
}

std::array<std::uint8_t, Blake3Hasher::kOutLength> Blake3Hasher::finalize() const {
  std::array<std::uint8_t, kOutLength> out{};
  blake3_hasher_finalize(&state_->hasher, out.data(), out.size());
  return out;
}

std::string Blake3Hasher::finalize_hex() const { return to_hex(finalize()); }

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    // High digit first: 0xaf gives 'a', then 'f'.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

}  // namespace common::hash
