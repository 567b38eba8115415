#include "common/json/members.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hash/test_collisions.hpp"

namespace common::json {
namespace {

using Value = nlohmann::ordered_json;

struct CountingEqual {
  std::size_t* count;
  bool operator()(const std::string& a, const std::string& b) const {
    ++*count;
    return a == b;
  }
};

// The key comparisons of putting `keys` into an empty object one by one, each once.
std::size_t comparisons_to_put(const std::vector<std::string>& keys) {
  std::size_t count = 0;
  Value object = Value::object();
  BasicObjectMembers<CountingEqual> members(object, CountingEqual{&count});
  for (std::size_t i = 0; i < keys.size(); ++i) members.put(keys[i], Value(i));
  EXPECT_EQ(object.size(), keys.size());
  return count;
}

std::vector<std::string> numbered_keys(std::size_t count) {
  std::vector<std::string> keys;
  keys.reserve(count);
  for (std::size_t i = 0; i < count; ++i) keys.push_back("label." + std::to_string(i));
  return keys;
}

// Each key costs about the same few comparisons however many came before it: from 10,000 keys to
// 90,000 the comparisons per key stay flat (a search of the members before each would grow them
// ninefold, from 5,000 to 45,000 a key), for keys chosen to share one bucket of the standard
// library's string hash as for any others.
TEST(ObjectMembers, ComparisonsPerKeyStayFlatAsTheObjectGrows) {
  const struct {
    const char* name;
    std::vector<std::string> (*make)(std::size_t);
  } kinds[] = {
      {"numbered", numbered_keys},
      {"one fixed hash", hash::testing::keys_with_one_fixed_hash},
  };
  for (const auto& kind : kinds) {
    const auto small = kind.make(10'000);
    const auto large = kind.make(90'000);
    const double per_small = static_cast<double>(comparisons_to_put(small)) / 10'000;
    const double per_large = static_cast<double>(comparisons_to_put(large)) / 90'000;
    EXPECT_LE(per_small, 4.0) << kind.name;
    EXPECT_LE(per_large, 4.0) << kind.name;
  }
}

// A repeated key is found wherever it sits, before the index is built and after: `put` gives its
// first member the new value, `try_append` moves nothing and names the member that holds it.
TEST(ObjectMembers, ARepeatedKeyKeepsItsFirstPlace) {
  for (const std::size_t size : {3u, 15u, 16u, 17u, 5'000u}) {
    Value object = Value::object();
    ObjectMembers members(object);
    const auto keys = numbered_keys(size);
    for (std::size_t i = 0; i < size; ++i) members.put(keys[i], Value(i));
    for (const std::size_t at : {std::size_t{0}, size / 2, size - 1}) {
      members.put(keys[at], Value("again"));
      ASSERT_EQ(object.size(), size) << size;
      EXPECT_EQ(std::next(object.begin(), static_cast<std::ptrdiff_t>(at)).key(), keys[at]);
      EXPECT_EQ(object[keys[at]], "again") << size << " " << at;

      std::string key = keys[at];
      Value value = "kept";
      const auto [member, fresh] = members.try_append(key, value);
      EXPECT_FALSE(fresh);
      EXPECT_EQ(*member, "again");
      EXPECT_EQ(key, keys[at]);
      EXPECT_EQ(value, "kept");
    }
    std::string key = "fresh";
    Value value = 7;
    const auto [member, fresh] = members.try_append(key, value);
    EXPECT_TRUE(fresh);
    EXPECT_EQ(*member, 7);
    EXPECT_EQ(object.back(), 7);
    EXPECT_EQ(object.size(), size + 1);
  }
}

// Members the object held before count as given: a repeat of one of them is found.
TEST(ObjectMembers, MembersHeldBeforeAreFound) {
  Value object = Value::object();
  for (const auto& key : numbered_keys(40)) object[key] = key;
  ObjectMembers members(object);
  members.put("label.3", "again");
  members.put("label.39", "again");
  EXPECT_EQ(object.size(), 40u);
  EXPECT_EQ(object["label.3"], "again");
  EXPECT_EQ(object["label.39"], "again");
}

}  // namespace
}  // namespace common::json
