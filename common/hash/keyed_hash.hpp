#pragma once
// Hashes of texts that come from outside (the names a document chooses, an object's keys), for the
// hash tables those texts key. The standard library's string hash has a fixed seed and, on 16-byte
// texts, two block steps that can be undone: texts that all share one bucket can be written
// offline, and then every insertion into a table keyed by them walks all those before it.
// `KeyedHash` is SipHash-2-4 under a key drawn from the kernel's random source once per process, so
// which texts share a bucket cannot be known outside.
//   KeyedMap<int> by_name;                     // std::string keys, found by std::string_view too
//   by_name.emplace("x", 1);
//   by_name.find(std::string_view("x"));

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace common::hash {

// SipHash-2-4 of `data` under the 128-bit key (k0, k1), each half read from 8 key bytes in
// little-endian order.
std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::string_view data);

// SipHash-2-4 of `text` under the process's key.
std::uint64_t keyed_hash(std::string_view text);

struct KeyedHash {
  using is_transparent = void;
  // Not noexcept: the standard library's tables then keep each key's hash beside it, rather than
  // work SipHash out again for every key at each rehash and before each comparison of keys.
  std::size_t operator()(std::string_view text) const {
    return static_cast<std::size_t>(keyed_hash(text));
  }
};

// Tables keyed by texts from outside. The `View` forms key by texts that outlive the table (a
// document's names).
template <typename V>
using KeyedMap = std::unordered_map<std::string, V, KeyedHash, std::equal_to<>>;
template <typename V>
using KeyedViewMap = std::unordered_map<std::string_view, V, KeyedHash, std::equal_to<>>;
using KeyedViewSet = std::unordered_set<std::string_view, KeyedHash, std::equal_to<>>;

}  // namespace common::hash
