// Documents whose faults or fan-out grow with their text: validation reports an undefined or
// unused variable once per operation, counts the variable usages it walks and the arguments it
// compares as work and keeps a bounded number of errors; a fan-out of fragments is answered whole.

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "graphql/parser.hpp"
#include "graphql/tool/json_root.hpp"
#include "graphql/validation.hpp"

namespace graphql {
namespace {

constexpr const char* kSizeSchema = R"(
  type Query { sum(values: [Int!]): Int  nodes: [Node!]! }
  type Node { id: Int! }
)";

constexpr const char* kValidationStopped =
    "Too many validation errors, error limit reached. Validation aborted.";
constexpr const char* kAnonymousAlone =
    "This anonymous operation must be the only defined operation.";

// The body of a fragment on Query that uses `$a` `usages` times, in one list.
std::string fragment_using_a(int usages) {
  std::string f = "fragment X on Query { sum(values: [";
  for (int i = 0; i < usages; ++i) f += " $a";
  return f + " ]) }\n";
}

// `operations` anonymous operations, each spreading one fragment that uses `$a`, which none
// defines, `usages` times.
std::string anonymous_spreads(int operations, int usages) {
  std::string q;
  for (int i = 0; i < operations; ++i) q += "{ ...X } ";
  return q + "\n" + fragment_using_a(usages);
}

// `operations` named operations Q0, Q1, ..., each spreading that fragment; each defines `$a`
// when `defined`.
std::string named_spreads(int operations, int usages, bool defined) {
  std::string q;
  for (int i = 0; i < operations; ++i) {
    q += "query Q" + std::to_string(i) + (defined ? "($a: Int!)" : "") + " { ...X }\n";
  }
  return q + fragment_using_a(usages);
}

// Fragment `name` on Node spreading `fragments` fragments of one aliased field each, and those.
std::string fragment_fan(const std::string& name, int fragments) {
  std::string q = "fragment " + name + " on Node {";
  for (int i = 0; i < fragments; ++i) q += " ...B" + std::to_string(i);
  q += " }\n";
  for (int i = 0; i < fragments; ++i) {
    q += "fragment B" + std::to_string(i) + " on Node { b" + std::to_string(i) + ": id }\n";
  }
  return q;
}

// `operations` named operations spreading fragment X, whose field spreads Y, which spreads
// `fragments` fragments.
std::string nested_spreads(int operations, int fragments) {
  std::string q;
  for (int i = 0; i < operations; ++i) q += "query Q" + std::to_string(i) + " { ...X }\n";
  return q + "fragment X on Query { nodes { ...Y } }\n" + fragment_fan("Y", fragments);
}

// `fields` fields of one response key, each with the same list of `values` integers: every pair
// of them is compared for merging.
std::string shared_key(int fields, int values) {
  std::string list = "[";
  for (int i = 0; i < values; ++i) list += " " + std::to_string(i);
  list += " ]";
  std::string q = "{";
  for (int i = 0; i < fields; ++i) q += " x: sum(values: " + list + ")";
  return q + " }";
}

std::vector<std::string> repeated(const std::string& message, int times) {
  return std::vector<std::string>(static_cast<std::size_t>(times), message);
}

std::vector<std::string> not_defined_by(int operations) {
  std::vector<std::string> out;
  for (int i = 0; i < operations; ++i) {
    out.push_back("Variable \"$a\" is not defined by operation \"Q" + std::to_string(i) + "\".");
  }
  return out;
}

std::vector<std::string> then(std::vector<std::string> first, const std::string& last) {
  first.push_back(last);
  return first;
}

struct ValidationSizeCase {
  const char* name;
  std::string document;
  std::vector<std::string> messages;
  // The validation work allowed; 0 for the default.
  std::size_t max_steps = 0;
};

void PrintTo(const ValidationSizeCase& c, std::ostream* os) { *os << c.name; }

class ValidationSize : public ::testing::TestWithParam<ValidationSizeCase> {};

TEST_P(ValidationSize, ReportsEachFaultOnceAndStopsAtTheBound) {
  const auto& c = GetParam();
  SchemaOptions options;
  if (c.max_steps) options.max_validation_steps = c.max_steps;
  const auto schema = tool::json_root_schema(kSizeSchema, options);
  ASSERT_TRUE(schema) << schema.error();
  const auto document = parse(c.document, (*schema)->options().parse);
  ASSERT_TRUE(document) << document.error().message;
  std::vector<std::string> messages;
  for (const auto& e : validate(**schema, *document)) messages.push_back(e.message);
  EXPECT_EQ(messages, c.messages);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ValidationSize,
    ::testing::Values(
        ValidationSizeCase{"undefined_variable_once_per_operation", named_spreads(3, 50, false),
                           not_defined_by(3)},
        ValidationSizeCase{"a_hundred_errors_kept_whole", named_spreads(100, 1, false),
                           not_defined_by(100)},
        ValidationSizeCase{"the_next_error_stops_validation", named_spreads(101, 1, false),
                           then(not_defined_by(100), kValidationStopped)},
        ValidationSizeCase{"hundred_operations_of_a_thousand_usages", anonymous_spreads(100, 1000),
                           then(repeated(kAnonymousAlone, 100), kValidationStopped)},
        ValidationSizeCase{"thousand_operations_of_ten_thousand_usages",
                           anonymous_spreads(1000, 10'000),
                           then(repeated(kAnonymousAlone, 100), kValidationStopped)},
        // Every operation walks the fragment's usages again: 20 of 5,000 each pass the bound,
        // 5 stay within it.
        ValidationSizeCase{"usages_walked_count_as_work",
                           named_spreads(20, 5000, true),
                           {"The document is too complex to validate."},
                           50'000},
        ValidationSizeCase{
            "usages_within_the_work_bound", named_spreads(5, 5000, true), {}, 50'000},
        // So does every operation walk again the fragments an operation before it reached.
        ValidationSizeCase{"fragments_walked_again_count_as_work",
                           nested_spreads(20, 2000),
                           {"The document is too complex to validate."},
                           50'000},
        ValidationSizeCase{
            "fragments_walked_again_within_the_work_bound", nested_spreads(5, 2000), {}, 50'000},
        // The values of the arguments of fields compared for merging count as work, each field's
        // once: two fields of 6,000 values pass a bound of 10,000 steps, and 400 fields of 150
        // values sharing one key (80,000 pairs, 60,000 values) stay within 200,000, where
        // printing both fields' arguments for every pair would take 24 million.
        ValidationSizeCase{"compared_arguments_count_as_work",
                           shared_key(2, 6000),
                           {"The document is too complex to validate."},
                           10'000},
        ValidationSizeCase{
            "compared_arguments_within_the_work_bound", shared_key(2, 6000), {}, 20'000},
        ValidationSizeCase{"arguments_printed_once_per_field", shared_key(400, 150), {}, 200'000}),
    [](const auto& info) { return std::string(info.param.name); });

// Ten root fields each spread one fragment that spreads `fragments` fragments.
std::string fan_out(int fragments) {
  std::string q = "{";
  for (int i = 0; i < 10; ++i) q += " a" + std::to_string(i) + ": nodes { ...A }";
  return q + " }\n" + fragment_fan("A", fragments);
}

TEST(FanOut, EveryFragmentIsAnsweredOnce) {
  const auto schema = tool::json_root_schema(kSizeSchema);
  ASSERT_TRUE(schema) << schema.error();
  for (const int fragments : {800, 8000}) {
    tool::RunInput input;
    input.document = fan_out(fragments);
    input.root = Json::parse(R"({"nodes": [{"id": 7}]})");
    const auto responses = tool::run(**schema, std::move(input));
    ASSERT_EQ(responses.size(), 1u);
    const Json& r = responses[0];
    ASSERT_FALSE(r.contains("errors")) << fragments << ": " << r["errors"][0].dump();
    const Json& data = r["data"];
    ASSERT_EQ(data.size(), 10u) << fragments;
    std::unordered_set<std::string> keys;
    for (int i = 0; i < fragments; ++i) keys.insert("b" + std::to_string(i));
    for (const auto& [root_key, nodes] : data.items()) {
      ASSERT_EQ(nodes.size(), 1u) << root_key;
      // Each key once: as many as the fragments, every one of theirs.
      ASSERT_EQ(nodes[0].size(), keys.size()) << root_key;
      for (const auto& [key, value] : nodes[0].items()) {
        ASSERT_TRUE(keys.contains(key)) << root_key << "." << key;
        ASSERT_EQ(value, 7) << root_key << "." << key;
      }
    }
  }
}

}  // namespace
}  // namespace graphql
