/*
 * Reads JSON objects and arrays into numbered fields, where a field's number is its position in
 * the name list given to the constructor. read() records in seen_ which fields arrived, and
 * present() and require() answer from it, so they describe the latest read. An array goes to
 * array_reader_, while an object is walked through sorted_members().
 */
#include "common/objects/blob/json_record.hpp"

#include <algorithm>

namespace common::objects::blob {

using common::json::Error;
using common::json::Value;

// The pairs point into `object`, so it must outlive the result and stay unmodified while the pairs
// are used.
std::vector<std::pair<const std::string*, const Value*>> sorted_members(const Value& object) {
  std::vector<std::pair<const std::string*, const Value*>> members;
  members.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it)
    members.emplace_back(&it.key(), &it.value());
  // std::string compares as unsigned bytes.
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return *a.first < *b.first; });
  return members;
}

SortedRecordReader::SortedRecordReader(std::string_view name,
                                       std::initializer_list<std::string_view> fields)
    : array_reader_(name, fields), fields_(fields), seen_(fields.size(), false) {}

std::expected<void, Error> SortedRecordReader::read(const Value& v, const Visitor& visit) {
  // Clearing first lets one reader serve several values without carrying presence over.
  std::fill(seen_.begin(), seen_.end(), false);
  if (!v.is_object()) {
    // The array form and the type error of anything else.
    auto r = array_reader_.read(v, visit);
    // An accepted array counts as supplying all fields, so a later require() passes.
    if (r) std::fill(seen_.begin(), seen_.end(), true);
    return r;
  }
  for (const auto& [key, value] : sorted_members(v)) {
    auto it = std::find(fields_.begin(), fields_.end(), *key);
    // Unknown keys are skipped, not refused.
    if (it == fields_.end()) continue;
    const auto idx = static_cast<std::size_t>(it - fields_.begin());
    // A parsed object holds each key once; kept for values built by hand.
    if (seen_[idx]) return std::unexpected(common::json::duplicate_field(*key));
    seen_[idx] = true;
    if (auto r = visit(idx, *value); !r) return r;
  }
  return {};
}

std::expected<void, Error> SortedRecordReader::require(
    std::initializer_list<std::size_t> required) const {
  // With {1, 0} both absent, sorting makes field 0 the one reported.
  std::vector<std::size_t> order(required);
  std::sort(order.begin(), order.end());
  for (auto idx : order) {
    if (!present(idx)) return std::unexpected(common::json::missing_field(fields_.at(idx)));
  }
  return {};
}

std::expected<void, Error> expect_map(const Value& v) {
  if (!v.is_object()) return std::unexpected(common::json::invalid_type(v, "a map"));
  return {};
}

}  // namespace common::objects::blob
