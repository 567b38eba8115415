#pragma once
// Internal to the JSON reader: the hash of its key index. Included by the reader and its tests.

#include <cstdint>
#include <string_view>

namespace common::json {

// SipHash-2-4 of `data` under the 128-bit key (k0, k1), each half read from 8 key bytes in
// little-endian order.
std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::string_view data);

// The hash the key index of a parsed object uses: SipHash-2-4 under a key drawn from the kernel's
// random source once per process, so which keys share a bucket cannot be known outside.
std::uint64_t key_index_hash(std::string_view key);

}  // namespace common::json
