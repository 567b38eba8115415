#pragma once
// Members appended to an ordered JSON object (a vector of members) in constant expected time
// each. The object's own `operator[]` and `emplace` search every member before they insert, so an
// object of n keys built with them costs n * n / 2 key comparisons, and its keys are chosen by
// whoever wrote the document. Here a repeated key is looked for by a scan while the object is
// small and, past that, in an index of member positions under the process's keyed hash
// (common/hash/keyed_hash.hpp), built once the object has grown.
//   Value object = Value::object();
//   ObjectMembers members(object);
//   members.put("a", 1);                                // appended
//   members.put("a", 2);                                // the first "a" now holds 2
//   auto [member, fresh] = members.try_append(key, v);  // a repeat moves neither
//
// `Equal` compares two keys (a copy of it serves the index); it is the only comparison of keys
// made, so a counting one counts all the work.

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <utility>

#include "common/hash/keyed_hash.hpp"

namespace common::json {

template <typename Equal = std::equal_to<>>
class BasicObjectMembers {
 public:
  using Value = nlohmann::ordered_json;

  // `object` must be an object; the members it holds already count as given before. It must stay
  // where it is, an object, for as long as members are added through this.
  explicit BasicObjectMembers(Value& object, Equal equal = {})
      : members_(&static_cast<Members&>(object.get_ref<Value::object_t&>())),
        equal_(std::move(equal)) {}

  // Appends `value` under `key`, both moved from, unless the object holds `key` already: then
  // neither is moved from, and the member's value that holds it is answered with false.
  std::pair<Value*, bool> try_append(std::string& key, Value& value) {
    Members& members = *members_;
    if (!index_ && members.size() < kScanMembers) {
      for (auto& [k, v] : members) {
        if (equal_(k, key)) return {&v, false};
      }
      members.emplace_back(std::move(key), std::move(value));
      return {&members.back().second, true};
    }
    if (!index_) {
      index_ = std::make_unique<Index>(members.size() * 2, KeyHash{members_},
                                       KeyEqual{members_, equal_});
      for (std::size_t i = 0; i < members.size(); ++i) index_->insert(i);
    }
    members.emplace_back(std::move(key), std::move(value));
    const auto [at, fresh] = index_->insert(members.size() - 1);
    if (fresh) return {&members.back().second, true};
    // Taken back as they were: the caller decides what a repeat means.
    value = std::move(members.back().second);
    key = members.back().first;
    members.pop_back();
    return {&members[*at].second, false};
  }

  // Appends, or gives the first member of a repeated key this value, as `Value::operator[]` does.
  Value& put(std::string key, Value value) {
    auto [member, fresh] = try_append(key, value);
    if (!fresh) *member = std::move(value);
    return *member;
  }

 private:
  using Members = Value::object_t::Container;

  struct KeyHash {
    const Members* members;
    std::size_t operator()(std::size_t i) const { return hash::KeyedHash{}((*members)[i].first); }
  };
  struct KeyEqual {
    const Members* members;
    Equal equal;
    bool operator()(std::size_t a, std::size_t b) const {
      return equal((*members)[a].first, (*members)[b].first);
    }
  };
  using Index = std::unordered_set<std::size_t, KeyHash, KeyEqual>;

  // Below this many members a repeated key is looked for by a scan.
  static constexpr std::size_t kScanMembers = 16;

  Members* members_;
  Equal equal_;
  std::unique_ptr<Index> index_;
};

using ObjectMembers = BasicObjectMembers<>;

}  // namespace common::json
