#pragma once
// A map whose entries melt away: each entry carries a negative counter that every melt raises by
// one and every lookup pushes back by two; an entry whose counter reaches zero is removed. The
// package workers manager keeps the latest status of every install in one.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zelkd::core::transponder::zlm {

template <typename K, typename V>
class IceTray {
 public:
  static constexpr std::int64_t kInitialCounter = -15;
  static constexpr std::int64_t kLookupPushBack = 2;

  // Files `value` under `key`. A present entry keeps the lower of its counter and the initial
  // one, so a lookup's push-back is not undone. Answers the value filed before, if any.
  std::optional<V> insert(K key, V value) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      entries_.emplace(std::move(key), Entry{std::move(value), kInitialCounter});
      return std::nullopt;
    }
    std::optional<V> previous(std::move(it->second.value));
    it->second.value = std::move(value);
    it->second.counter = std::min(it->second.counter, kInitialCounter);
    return previous;
  }

  // The value under `key`, its entry pushed back two melts (without bound below).
  std::optional<V> lookup(const K& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    auto& counter = it->second.counter;
    counter = counter < std::numeric_limits<std::int64_t>::min() + kLookupPushBack
                  ? std::numeric_limits<std::int64_t>::min()
                  : counter - kLookupPushBack;
    return it->second.value;
  }

  // Raises every counter by `step` and removes the entries that reach zero; their keys.
  std::vector<K> melt(std::int64_t step) {
    std::vector<K> melted;
    for (auto it = entries_.begin(); it != entries_.end();) {
      it->second.counter += step;
      if (it->second.counter >= 0) {
        melted.push_back(it->first);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    return melted;
  }

  std::optional<std::int64_t> counter(const K& key) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second.counter;
  }
  std::vector<K> keys() const {
    std::vector<K> out;
    for (const auto& [k, e] : entries_) out.push_back(k);
    return out;
  }
  std::size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }

 private:
  struct Entry {
    V value;
    std::int64_t counter;
  };
  std::unordered_map<K, Entry> entries_;
};

}  // namespace zelkd::core::transponder::zlm
