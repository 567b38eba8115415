#pragma once
// Record reading for the BLOB model's JSON. Like common::json::RecordReader (same messages, same
// array form), but the members of an object are visited in ascending byte order of their keys, so
// that when several members are wrong the one reported does not depend on how the writer ordered
// them.

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/reader.hpp"

namespace common::objects::blob {

// The members of a JSON object, sorted by key bytes.
std::vector<std::pair<const std::string*, const common::json::Value*>> sorted_members(
    const common::json::Value& object);

class SortedRecordReader {
 public:
  using Visitor = common::json::RecordReader::Visitor;

  SortedRecordReader(std::string_view name, std::initializer_list<std::string_view> fields);

  std::expected<void, common::json::Error> read(const common::json::Value& v, const Visitor& visit);
  // After read(): the first field of `required`, in field order, that was not present.
  std::expected<void, common::json::Error> require(
      std::initializer_list<std::size_t> required) const;
  bool present(std::size_t field) const { return field < seen_.size() && seen_[field]; }

 private:
  common::json::RecordReader array_reader_;
  std::vector<std::string_view> fields_;
  std::vector<bool> seen_;
};

// A text-keyed map's object: anything else is "invalid type: .., expected a map".
std::expected<void, common::json::Error> expect_map(const common::json::Value& v);

}  // namespace common::objects::blob
