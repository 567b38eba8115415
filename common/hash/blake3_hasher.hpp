#pragma once
// BLAKE3 digests of downloaded package artifacts, fed incrementally as the bytes arrive.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace common::hash {

class Blake3Hasher {
 public:
  static constexpr std::size_t kKeyLength = 32;
  static constexpr std::size_t kOutLength = 32;

  Blake3Hasher();
  explicit Blake3Hasher(const std::array<std::uint8_t, kKeyLength>& key);
  ~Blake3Hasher();
  Blake3Hasher(Blake3Hasher&&) noexcept;
  Blake3Hasher& operator=(Blake3Hasher&&) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  std::string finalize_hex() const;

 private:
  // The digest of everything fed so far; more input may follow.
  std::array<std::uint8_t, kOutLength> finalize() const;

  struct State;
  std::unique_ptr<State> state_;
};

// Lower-case hexadecimal digits of `bytes`.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace common::hash
