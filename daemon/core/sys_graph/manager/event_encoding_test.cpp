// A subscription event, and a query's answer, written in one pass are, byte for byte, the messages
// the map conversion and the protobuf encoder make of the same answer, for answers that test key
// order, text repair, lengths and the error root.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

#include "common/protocol/outgoing_message.hpp"
#include "common/protocol/value_conversions.hpp"
#include "common/sync/runtime.hpp"
#include "daemon/core/sys_graph/answer_encoding.hpp"
#include "daemon/core/sys_graph/manager/worker.hpp"
#include "pb_types/messages_v1.pb.h"
#include "tests/support/heap_bytes.hpp"
#include "tests/support/heap_calls.hpp"

namespace zelkd::core::sys_graph {
namespace {

using graphql::Json;

struct Case {
  const char* name;
  graphql::Response response;
};

graphql::Response data(Json value, Json extensions = Json::object()) {
  graphql::Response r;
  r.data = std::move(value);
  r.extensions = std::move(extensions);
  return r;
}

graphql::Response errors(std::vector<graphql::Error> list, Json partial = nullptr) {
  graphql::Response r;
  r.data = std::move(partial);
  r.errors = std::move(list);
  return r;
}

Json object(std::initializer_list<std::pair<std::string, Json>> entries) {
  Json out = Json::object();
  // Inserted in the order given: the engine keeps the selection's order, not the key order.
  for (const auto& [k, v] : entries) out[k] = v;
  return out;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"every scalar, nested, keys out of order",
                 data(object({{"z", 1},
                              {"a", object({{"y", -5},
                                            {"b", Json::array({1, "x", true, false, nullptr, 2.5,
                                                               Json::object(), Json::array()})},
                                            {"c", Json::array()}})},
                              {"m", std::numeric_limits<std::uint64_t>::max()},
                              {"n", std::numeric_limits<std::int64_t>::min()},
                              {"f", -0.0},
                              {"zero", 0},
                              {"empty", ""},
                              {"e", Json::object()}}))});
  out.push_back(
      {"texts and keys that are not UTF-8", data(object({{"ok\xff", "bad\xc3"},
                                                         {"\xe2\x82", "x"},
                                                         {"surrogate", "\xed\xa0\x80"},
                                                         {"overlong", "\xc0\xaf tail"},
                                                         {"fine", "\xc3\xa9\xe2\x82\xac"}}))});
  out.push_back({"keys equal once repaired: the later one stays",
                 data(object({{"a\xff", 1}, {"b", 2}, {"a\xfe", 3}}))});
  out.push_back({"keys past ASCII after ASCII, byte-wise",
                 data(object({{"\xc3\xa9", 1}, {"z", 2}, {"\x7f", 3}, {"A", 4}, {"", 5}}))});
  out.push_back({"lengths of two and three bytes at every level",
                 data(object({{"s", std::string(200, 'x')},
                              {"t", object({{"u", std::string(20000, 'y')},
                                            {"v", Json::array({std::string(130, 'z')})}})}}))});
  out.push_back({"null data", data(nullptr)});
  out.push_back({"empty object", data(Json::object())});
  out.push_back({"extensions are not sent", data(object({{"a", 1}}), object({{"trace", 1}}))});
  out.push_back(
      {"errors: partial data dropped",
       errors({graphql::Error{
                   "boom", {{1, 2}}, {std::string("a"), std::size_t{3}}, object({{"code", "X"}})},
               graphql::Error{"second", {}, {}, Json::object()}},
              object({{"a", 1}}))});
  return out;
}

// The event as the map conversion and the protobuf encoder make it.
std::vector<std::uint8_t> through_map(const std::string& ticket, std::int64_t seconds,
                                      std::int32_t nanos, const graphql::Response& response) {
  auto map = to_json_map(to_json_map(response));
  EXPECT_TRUE(map.has_value());
  const char* root = response.errors.empty() ? "data" : "error";
  common::protocol::MessageEnvelopeBuilder builder;
  auto& event = builder.emplace<messages::v1::SysGraphSubscriptionEvent>();
  auto result =
      common::protocol::to_protobuf_struct(std::move(map->get_ref<nlohmann::json::object_t&>()));
  EXPECT_TRUE(result.has_value());
  *event.mutable_result() = std::move(*result);
  event.set_ticket(ticket);
  event.mutable_timestamp()->set_seconds(seconds);
  event.mutable_timestamp()->set_nanos(nanos);
  event.set_root(root);
  return std::move(builder).message_id("m").encode();
}

std::vector<std::uint8_t> in_one_pass(const std::string& ticket, std::int64_t seconds,
                                      std::int32_t nanos, const graphql::Response& response) {
  common::protocol::MessageEnvelopeBuilder builder;
  builder.set_encoded<messages::v1::SysGraphSubscriptionEvent>(
      encode_subscription_event(ticket, seconds, nanos, response));
  return std::move(builder).message_id("m").encode();
}

TEST(SubscriptionEventEncodingTest, SameBytesAsTheMapAndTheProtobufEncoder) {
  struct Stamp {
    std::string ticket;
    std::int64_t seconds;
    std::int32_t nanos;
  };
  const Stamp stamps[] = {
      {"sys_graph_sub_abcdefghijkl", 1'700'000'000, 999'999'999}, {"t", 0, 0}, {"", 5, 0}};
  for (const auto& c : cases()) {
    for (const auto& stamp : stamps) {
      SCOPED_TRACE(std::string(c.name) + " / ticket \"" + stamp.ticket + "\"");
      const auto expected = through_map(stamp.ticket, stamp.seconds, stamp.nanos, c.response);
      const auto got = in_one_pass(stamp.ticket, stamp.seconds, stamp.nanos, c.response);
      EXPECT_EQ(got, expected);
      // And the bytes are an event a reader takes back whole.
      common::protocol::MessageEnvelopeBuilder builder;
      builder.set_encoded<messages::v1::SysGraphSubscriptionEvent>(
          encode_subscription_event(stamp.ticket, stamp.seconds, stamp.nanos, c.response));
      const auto envelope = std::move(builder).build();
      EXPECT_EQ(envelope.sys_graph_subscription_event().ticket(), stamp.ticket);
      EXPECT_EQ(envelope.sys_graph_subscription_event().root(),
                c.response.errors.empty() ? "data" : "error");
      EXPECT_EQ(envelope.sys_graph_subscription_event().result().fields_size(), 1);
    }
  }
}

// A query's answer for the link, written in one pass, is byte for byte the SysGraphExecResponse
// that the map conversion and the protobuf encoder make of it.
TEST(ExecAnswerEncodingTest, SameBytesAsTheMapAndTheProtobufEncoder) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto map = to_json_map(to_json_map(c.response));
    ASSERT_TRUE(map.has_value());
    auto result =
        common::protocol::to_protobuf_struct(std::move(map->get_ref<nlohmann::json::object_t&>()));
    ASSERT_TRUE(result.has_value());
    messages::v1::SysGraphExecResponse expected;
    *expected.mutable_result() = std::move(*result);
    common::protocol::MessageEnvelopeBuilder through_map;
    through_map.emplace<messages::v1::SysGraphExecResponse>() = expected;
    common::protocol::MessageEnvelopeBuilder in_one_pass;
    in_one_pass.set_encoded<messages::v1::SysGraphExecResponse>(encode_exec_response(c.response));
    EXPECT_EQ(std::move(in_one_pass).message_id("m").encode(),
              std::move(through_map).message_id("m").encode());
  }
}

// The workers of a manager write a shared answer once: its copies get the bytes written for it,
// and no answer ever gets another's, whether its bytes are still kept or written again after more
// answers came than are kept.
TEST(SubscriptionEventEncodingTest, SharedAnswersWrittenOnceAndOnlyForTheirCopies) {
  SysGraphAnswerBytes answers;
  std::vector<graphql::Response> shared;
  for (auto& c : cases()) {
    c.response.shared = std::make_shared<const int>(0);
    shared.push_back(std::move(c.response));
  }
  ASSERT_GT(shared.size(), SysGraphAnswerBytes::kKept);
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < shared.size(); ++i) {
      SCOPED_TRACE("answer " + std::to_string(i) + ", pass " + std::to_string(pass));
      const graphql::Response copy = shared[i];
      const auto first = answers.fields_of(copy);
      const auto again = answers.fields_of(shared[i]);
      EXPECT_EQ(*first, encode_answer_fields(shared[i]));
      EXPECT_EQ(again, first);  // the same bytes, not written twice
    }
  }
  // An answer nobody shares is written for itself every time.
  graphql::Response own = shared.front();
  own.shared = nullptr;
  const auto one = answers.fields_of(own);
  const auto two = answers.fields_of(own);
  EXPECT_NE(one, two);
  EXPECT_EQ(*one, encode_answer_fields(own));
  EXPECT_EQ(*two, *one);
}

// An event's fields are counted as the heap holds them, spare room included: beside the answer
// they were written from while both live (a snapshot's answer stays kept after its event is
// written), alone once the answer has gone, and not at all once they have gone too. For fields
// written on the runtime and on the blocking pool, kept for the answer's copies or not.
TEST(SubscriptionEventEncodingTest, AnEventsFieldsAreCountedAsTheHeapHoldsThem) {
  struct Case {
    const char* name;
    int texts;
    bool shared;
  };
  const Case cases[] = {
      {"small, written on the runtime", 3'000, false},
      {"large, written on the blocking pool", 100'000, false},
      {"large, kept for the answer's copies", 100'000, true},
  };
  // What the fields' holder, its coroutine frames and a blocking-pool thread's first job add, past
  // what is counted: far less than the fields of the smallest case.
  constexpr std::size_t kSlack = 16 * 1024;
  common::sync::Runtime runtime(common::sync::RuntimeOptions{.worker_threads = 1});
  // What the runtime and the blocking pool make once, at their first use, is made before.
  for (const bool large : {false, true}) {
    auto warm = std::make_shared<graphql::Response>();
    warm->held = std::make_shared<graphql::AnswerBudget::Share>(
        std::make_shared<graphql::AnswerBudget>(std::size_t{1} << 30)->share());
    ASSERT_TRUE(warm->held->grow(large ? SysGraphAnswerBytes::kWriteOnRuntime : 1));
    ASSERT_TRUE(runtime.block_on(SysGraphAnswerBytes::fields_for_event(nullptr, warm)));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SysGraphAnswerBytes answers;
    auto budget = std::make_shared<graphql::AnswerBudget>(std::size_t{1} << 30);
    const std::size_t before = zelk::test::heap_bytes();
    auto response = std::make_shared<graphql::Response>();
    response->data = Json::object();
    auto& texts = response->data["texts"] = Json::array();
    for (int i = 0; i < c.texts; ++i)
      texts.push_back(fmt::format("a text that takes heap {:08}", i));
    if (c.shared) response->shared = std::make_shared<const int>(0);
    response->held = std::make_shared<graphql::AnswerBudget::Share>(budget->share());
    // The answer counted as the heap holds it.
    ASSERT_TRUE(response->held->grow(zelk::test::heap_bytes() - before));
    ASSERT_EQ(response->held->bytes() >= SysGraphAnswerBytes::kWriteOnRuntime, c.texts > 10'000)
        << "written where the case says";
    auto fields = runtime.block_on(
        SysGraphAnswerBytes::fields_for_event(c.shared ? &answers : nullptr, response));
    ASSERT_TRUE(fields);
    ASSERT_GT(fields->size(), static_cast<std::size_t>(c.texts) * 30);
    ASSERT_GT(fields->size(), 4 * kSlack);
    const std::size_t both = zelk::test::heap_bytes() - before;
    EXPECT_GE(budget->held() + kSlack, both) << "the answer and its fields";
    response.reset();
    const std::size_t alone = zelk::test::heap_bytes() - before;
    EXPECT_GE(budget->held() + kSlack, alone) << "the fields alone";
    EXPECT_LE(budget->held(), alone + kSlack) << "the fields alone";
    fields.reset();
    EXPECT_EQ(budget->held(), 0u);
  }
}

// An event's fields are written into room taken from the answer's budget before they are written,
// as much as the answer counts: at its highest while they are written, the heap holds no more
// than the answer, that room, and the copy that leaves out what the room kept spare, which is
// counted while it is made. Grown as they were written, the fields held up to three times their
// length besides the answer, counted only once written. The answer is of long texts, whose fields
// come close to its count and pass a power of two by a tenth, where growth leaves the most spare.
// The figure is the heap's bytes in use as the allocator's hooks count every block.
TEST(SubscriptionEventEncodingTest, AnEventsFieldsHoldNoMoreThanTheirShareWhileWritten) {
  if (!zelk::test::heap_calls_counted()) GTEST_SKIP() << "this build counts no heap calls";
  // What the fields' holder, the job's frames and the runtime add past what is counted.
  constexpr std::int64_t kSlack = 64 * 1024;
  constexpr std::size_t kTexts = 9'200;
  common::sync::Runtime runtime(common::sync::RuntimeOptions{.worker_threads = 1});
  // What the runtime and the blocking pool make once, at their first use, is made before.
  {
    auto warm = std::make_shared<graphql::Response>();
    warm->held = std::make_shared<graphql::AnswerBudget::Share>(
        std::make_shared<graphql::AnswerBudget>(std::size_t{1} << 30)->share());
    ASSERT_TRUE(warm->held->grow(SysGraphAnswerBytes::kWriteOnRuntime));
    ASSERT_TRUE(runtime.block_on(SysGraphAnswerBytes::fields_for_event(nullptr, warm)));
  }
  auto budget = std::make_shared<graphql::AnswerBudget>(std::size_t{1} << 30);
  const std::int64_t before = zelk::test::heap_in_use();
  auto response = std::make_shared<graphql::Response>();
  response->data = Json::object();
  auto& texts = response->data["texts"] = Json::array();
  texts.get_ref<Json::array_t&>().reserve(kTexts);
  for (std::size_t i = 0; i < kTexts; ++i) texts.push_back(std::string(2000, 't'));
  response->held = std::make_shared<graphql::AnswerBudget::Share>(budget->share());
  // The answer counted as the heap holds it.
  const std::int64_t answer = zelk::test::heap_in_use() - before;
  ASSERT_TRUE(response->held->grow(static_cast<std::size_t>(answer)));
  zelk::test::reset_heap_peak();
  auto fields = runtime.block_on(SysGraphAnswerBytes::fields_for_event(nullptr, response));
  const std::int64_t most = zelk::test::heap_peak() - before;
  ASSERT_TRUE(fields);
  const auto written = static_cast<std::int64_t>(fields->size());
  ASSERT_GT(written, answer * 9 / 10) << "the fields are not close to the answer's count";
  ASSERT_GT(written, std::int64_t{1} << 24) << "the fields are not past a power of two";
  EXPECT_LE(most, 2 * answer + written + kSlack)
      << "the answer holds " << (answer >> 10) << " KiB and its fields " << (written >> 10)
      << " KiB; the heap grew by " << (most >> 10) << " KiB at its highest while they were written";
  // Once written, the fields are counted as they are, beside the answer.
  EXPECT_EQ(budget->held(), static_cast<std::size_t>(answer) + fields->capacity() + 1);
  response.reset();
  fields.reset();
  EXPECT_EQ(budget->held(), 0u);
}

}  // namespace
}  // namespace zelkd::core::sys_graph
