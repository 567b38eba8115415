#pragma once
// The values of a list argument, kept to be looked up once per object the field is resolved on
// (each thread of each process, each interface): sorted once, each look a binary search. A hash
// set would cost as much on ordinary lists, but a client who knows its hash (integers hash to
// themselves) can choose values that all share one bucket, and then every insertion and every
// look walks them all: a list of n such values costs n * n comparisons. Sorted, no choice of
// values costs more than n log n to build and log n a look.
//   SortedSet<std::int32_t> ids(std::vector<std::int32_t>{7, 3, 7});
//   ids.contains(3);   // true
//
// `Less` is the order; it is the only comparison made, so a counting one counts all the work.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace zelkd::core::sys_graph {

template <typename T, typename Less = std::less<>>
class SortedSet {
 public:
  SortedSet() = default;
  // Repeated values are kept once.
  explicit SortedSet(std::vector<T> values, Less less = {})
      : values_(std::move(values)), less_(std::move(less)) {
    std::sort(values_.begin(), values_.end(), less_);
    // Sorted, a value repeats its predecessor exactly when it is not greater.
    values_.erase(std::unique(values_.begin(), values_.end(),
                              [this](const T& a, const T& b) { return !less_(a, b); }),
                  values_.end());
  }

  template <typename K>
  bool contains(const K& value) const {
    return std::binary_search(values_.begin(), values_.end(), value, less_);
  }
  std::size_t size() const { return values_.size(); }
  // The values in order, each once.
  const std::vector<T>& values() const { return values_; }

 private:
  std::vector<T> values_;
  Less less_;
};

}  // namespace zelkd::core::sys_graph
