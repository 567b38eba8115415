/*
 * Computes SipHash-2-4: siphash24() mixes the key into four words, absorbs the text eight bytes at
 * a time, then a closing word, and ends with four more rounds. keyed_hash() runs it under a key
 * drawn once per process, so its values mean nothing in another process or after a restart.
 */
#include "common/hash/keyed_hash.hpp"

#include <array>
#include <bit>
#include <cstring>

#include "common/random/random.hpp"

namespace common::hash {
namespace {

// `n` (at most 8) bytes as a little-endian number.
std::uint64_t sip_load_le(const char* p, std::size_t n) {
  // The direct copy needs all 8 bytes; a shorter tail goes through the loop, which reads only `n`
  // bytes and gives 0 for none.
  if (n == 8 && std::endian::native == std::endian::little) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    v |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  }
  return v;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13) ^ v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = std::rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = std::rotl(v1, 17) ^ v2;
    v2 = std::rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

const SipKey& process_sip_key() {
  // A local static is initialized once even if threads race here; a second key would make entries
  // already in a table unfindable.
  static const SipKey key = [] {
    std::array<std::uint8_t, 16> bytes{};
    random::fill_secure(bytes);
    SipKey k;
    std::memcpy(&k.k0, bytes.data(), 8);
    std::memcpy(&k.k1, bytes.data() + 8, 8);
    return k;
  }();
  return key;
}

}  // namespace

std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t whole = data.size() & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(sip_load_le(data.data() + i, 8));
  // The closing word carries the length modulo 256 in its top byte and the 0 to 7 left-over bytes
  // below. For 15 bytes, `whole` is 8 and seven bytes sit under 15 << 56. It is absorbed even when
  // nothing is left over, so empty text takes this step too.
  s.absorb((std::uint64_t{data.size()} << 56) |
           sip_load_le(data.data() + whole, data.size() - whole));
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t keyed_hash(std::string_view text) {
  const SipKey& k = process_sip_key();
  return siphash24(k.k0, k.k1, text);
}

}  // namespace common::hash
