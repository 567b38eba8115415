// Stream execution: sources start at the first pull, events are pulled only on demand, several
// root fields are merged across runtime threads, dropping a stream stops its sources, the streams
// of one request answer a snapshot item once between them, and a subscription's root fields are
// bounded per request and on the schema, each costing the same few KiB however many there are; a
// stream whose answers take longer than its interval rests between them.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/test_support.hpp"
#include "common/sync/timer.hpp"
#include "graphql/execution.hpp"
#include "graphql/schema.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#include <sanitizer/allocator_interface.h>
#define ZELK_STREAM_TEST_SANITIZED 1
#endif
#endif

namespace graphql {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// How long a test waits for an event before it gives up: only a test that would otherwise hang
// ends there, never one that a loaded machine holds up for seconds.
constexpr auto kStreamTestPatience = std::chrono::minutes(2);

struct Counters {
  std::atomic<int> created{0};
  std::atomic<int> pulls{0};
  std::atomic<int> live{0};
};

// Yields `count` events numbered from 0, suspending before each; with a negative count it waits
// for good at its first pull.
class Source : public EventStream {
 public:
  Source(Counters& c, int count) : c_(c), count_(count) { c_.live.fetch_add(1); }
  ~Source() override { c_.live.fetch_sub(1); }

  awaitable<std::optional<Resolved>> next() override {
    c_.pulls.fetch_add(1);
    if (count_ < 0) {
      co_await common::sync::sleep(std::chrono::hours(1));
      co_return std::nullopt;
    }
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
    if (next_ >= count_) co_return std::nullopt;
    co_return Resolved::object(std::make_shared<int>(next_++));
  }

 private:
  Counters& c_;
  int count_;
  int next_ = 0;
};

std::unique_ptr<Schema> make_schema(Counters& counters, SchemaOptions options = {}) {
  auto schema = std::make_unique<Schema>(std::move(options));
  TypeDef tick;
  tick.name = "Tick";
  FieldDef n;
  n.name = "n";
  n.type = ast::TypeRef::non_null(ast::TypeRef::named("Int"));
  n.resolve_sync = [](const ResolveContext& c) { return Resolved::leaf(c.parent_as<int>()); };
  tick.fields.push_back(std::move(n));
  schema->add_type(std::move(tick));
  TypeDef query;
  query.name = "Query";
  FieldDef q;
  q.name = "q";
  q.type = ast::TypeRef::named("Int");
  q.resolve_sync = [](const ResolveContext&) { return Resolved::leaf(1); };
  query.fields.push_back(std::move(q));
  schema->add_type(std::move(query));
  TypeDef sub;
  sub.name = "Subscription";
  for (const auto& [name, count] : {std::pair{"five", 5}, {"seven", 7}, {"stuck", -1}}) {
    FieldDef f;
    f.name = name;
    f.type = ast::TypeRef::non_null(ast::TypeRef::named("Tick"));
    f.subscribe = [&counters, count = count](const ResolveContext&)
        -> awaitable<std::expected<std::unique_ptr<EventStream>, std::string>> {
      counters.created.fetch_add(1);
      co_return std::make_unique<Source>(counters, count);
    };
    sub.fields.push_back(std::move(f));
  }
  schema->add_type(std::move(sub));
  schema->set_subscription("Subscription");
  EXPECT_TRUE(schema->finish());
  return schema;
}

std::unique_ptr<ResponseStream> open(const Schema& schema, std::string query) {
  Request r;
  r.query = std::move(query);
  return execute_stream(schema, std::move(r));
}

TEST(Streams, StartAtTheFirstPullAndPullOnlyOnDemand) {
  Counters counters;
  const auto schema = make_schema(counters);
  common::sync::Runtime runtime(common::sync::RuntimeOptions{.worker_threads = 1});
  auto stream = open(*schema, "subscription { five { n } }");
  EXPECT_EQ(counters.created.load(), 0);
  runtime.block_on([&]() -> awaitable<void> {
    auto first = co_await stream->next();
    ZELK_CO_ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->to_json().dump(), R"({"data":{"five":{"n":0}}})");
    EXPECT_EQ(counters.created.load(), 1);
    EXPECT_EQ(counters.pulls.load(), 1);
    co_await stream->next();
    co_await stream->next();
    EXPECT_EQ(counters.pulls.load(), 3);
  }());
}

// Events always due (every deadline already passed, as of a stream at an interval of 1 ms whose
// answers take longer than that), each pull's moment noted.
class Behind : public EventStream {
 public:
  explicit Behind(std::shared_ptr<std::vector<std::chrono::steady_clock::time_point>> pulls)
      : pulls_(std::move(pulls)) {}

  awaitable<std::optional<Resolved>> next() override {
    pulls_->push_back(std::chrono::steady_clock::now());
    co_return Resolved::object(std::make_shared<int>(static_cast<int>(pulls_->size())));
  }
  std::optional<std::chrono::steady_clock::time_point> due() const override {
    return std::chrono::steady_clock::now() - 1ms;
  }

 private:
  std::shared_ptr<std::vector<std::chrono::steady_clock::time_point>> pulls_;
};

// A stream whose answers take longer to build than its interval is paced to what it can deliver:
// after each answer it rests as long as the answer took before its next item is taken, so it
// never holds its thread for more than about half of the time, however short its interval. The
// same whether it is pulled as it goes or by a caller that waits for `due()` itself (a snapshot
// field's stream, which the daemon's ticks pull).
TEST(Streams, AStreamBehindItsIntervalRestsAsLongAsItsAnswerTook) {
  constexpr auto kBuild = 20ms;
  constexpr int kEvents = 5;
  auto pulls = std::make_shared<std::vector<std::chrono::steady_clock::time_point>>();
  Schema schema;
  TypeDef tick;
  tick.name = "Tick";
  FieldDef slow;
  slow.name = "slow";
  slow.type = ast::TypeRef::non_null(ast::TypeRef::named("Int"));
  // Holds its thread for the whole build, as a large answer's values do.
  slow.resolve_sync = [kBuild](const ResolveContext& c) {
    const auto until = std::chrono::steady_clock::now() + kBuild;
    while (std::chrono::steady_clock::now() < until) {
    }
    return Resolved::leaf(c.parent_as<int>());
  };
  tick.fields.push_back(std::move(slow));
  schema.add_type(std::move(tick));
  TypeDef query;
  query.name = "Query";
  FieldDef q;
  q.name = "q";
  q.type = ast::TypeRef::named("Int");
  q.resolve_sync = [](const ResolveContext&) { return Resolved::leaf(1); };
  query.fields.push_back(std::move(q));
  schema.add_type(std::move(query));
  TypeDef sub;
  sub.name = "Subscription";
  for (const auto& [name, snapshot] : {std::pair{"behind", false}, {"behind_snapshot", true}}) {
    FieldDef f;
    f.name = name;
    f.type = ast::TypeRef::non_null(ast::TypeRef::named("Tick"));
    f.snapshot_items = snapshot;
    f.subscribe = [pulls](const ResolveContext&)
        -> awaitable<std::expected<std::unique_ptr<EventStream>, std::string>> {
      co_return std::make_unique<Behind>(pulls);
    };
    sub.fields.push_back(std::move(f));
  }
  schema.add_type(std::move(sub));
  schema.set_subscription("Subscription");
  ASSERT_TRUE(schema.finish());
  common::sync::Runtime runtime(common::sync::RuntimeOptions{.worker_threads = 1});
  for (const std::string field : {"behind", "behind_snapshot"}) {
    pulls->clear();
    auto stream = open(schema, "subscription { " + field + " { slow } }");
    const bool by_due = field == "behind_snapshot";
    runtime.block_on([&]() -> awaitable<void> {
      for (int i = 1; i <= kEvents; ++i) {
        std::shared_ptr<const Response> event;
        if (by_due && i > 1) {
          const auto due = stream->due();
          ZELK_CO_ASSERT_TRUE(due.has_value());
          const auto now = std::chrono::steady_clock::now();
          if (*due > now) co_await common::sync::sleep(*due - now);
          event = co_await stream->next_shared_due();
        } else {
          event = co_await stream->next_shared();
        }
        ZELK_CO_ASSERT_TRUE(event != nullptr);
        EXPECT_EQ(event->to_json().dump(),
                  fmt::format(R"({{"data":{{"{}":{{"slow":{}}}}}}})", field, i));
      }
    }());
    ASSERT_EQ(pulls->size(), static_cast<std::size_t>(kEvents)) << field;
    // Each item is taken once the last answer's build and a rest as long have passed.
    for (std::size_t i = 1; i < pulls->size(); ++i) {
      EXPECT_GE((*pulls)[i] - (*pulls)[i - 1], 2 * kBuild) << field << ", pull " << i;
    }
  }
}

TEST(Streams, SeveralRootFieldsAreMergedUntilAllEnd) {
  Counters counters;
  const auto schema = make_schema(counters);
  common::sync::Runtime runtime(common::sync::RuntimeOptions{.worker_threads = 4});
  auto stream = open(*schema, "subscription { five { n } s: seven { n } }");
  std::map<std::string, std::vector<std::int64_t>> seen;
  runtime.block_on([&]() -> awaitable<void> {
    int consumed = 0;
    while (auto r = co_await stream->next()) {
      ++consumed;
      // Each field has at most one pull outstanding beyond what was handed on.
      EXPECT_LE(counters.pulls.load(), consumed + 2);
      EXPECT_TRUE(r->ok()) << r->to_json().dump();
      for (const auto& [key, value] : r->data.items()) seen[key].push_back(value["n"].get<int>());
    }
  }());
  EXPECT_EQ(seen["five"], (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(seen["s"], (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(counters.live.load(), 0);
}

TEST(Streams, DroppingAMergedStreamStopsItsSources) {
  Counters counters;
  const auto schema = make_schema(counters);
  common::sync::Runtime runtime(common::sync::RuntimeOptions{.worker_threads = 4});
  auto stream = open(*schema, "subscription { five { n } stuck { n } }");
  runtime.block_on([&]() -> awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      auto r = co_await stream->next();
      ZELK_CO_ASSERT_TRUE(r.has_value());
    }
    // The stuck source waits for good; "five" may or may not have ended by now.
    EXPECT_GE(counters.live.load(), 1);
    stream.reset();
    EXPECT_TRUE(co_await common::sync::testing::eventually(
        [&] { return counters.live.load() == 0; }, kStreamTestPatience));
  }());
}

TEST(Streams, AQueryAnswersOnceAndEnds) {
  Counters counters;
  const auto schema = make_schema(counters);
  common::sync::Runtime runtime(common::sync::RuntimeOptions{.worker_threads = 1});
  auto stream = open(*schema, "{ q }");
  runtime.block_on([&]() -> awaitable<void> {
    auto first = co_await stream->next();
    ZELK_CO_ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->to_json().dump(), R"({"data":{"q":1}})");
    EXPECT_FALSE((co_await stream->next()).has_value());
  }());
}

// The events of subscriptions take their bytes from a share of their own: an event answer is
// kept with its share for as long as the response lives, an event past the share is answered with
// one error naming it, and the queries of the schema answer all the while.
TEST(Streams, EventAnswersDrawFromAShareOfTheirOwn) {
  Counters counters;
  SchemaOptions options;
  options.max_event_answers_bytes = 256;
  options.answer_wait = 50ms;
  const auto schema = make_schema(counters, options);
  common::sync::Runtime runtime(common::sync::RuntimeOptions{.worker_threads = 1});
  auto first = open(*schema, "subscription { five { n } }");
  auto second = open(*schema, "subscription { seven { a: n b: n c: n } }");
  runtime.block_on([&]() -> awaitable<void> {
    auto kept = co_await first->next();
    ZELK_CO_ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->to_json().dump(), R"({"data":{"five":{"n":0}}})");
    ZELK_CO_ASSERT_TRUE(kept->held != nullptr);
    const std::size_t one = kept->held->bytes();
    EXPECT_GT(one, 0u);
    EXPECT_EQ(schema->event_answers().held(), one);
    EXPECT_EQ(schema->query_answers().held(), 0u);
    // The second stream's answer, wider, does not fit beside the first: it is refused, until the
    // first goes.
    auto refused = co_await second->next();
    ZELK_CO_ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->to_json().dump(),
              R"({"data":null,"errors":[{"message":"The responses being built would hold more )"
              R"(than 256 bytes together; try again later."}]})");
    auto query = open(*schema, "{ q }");
    auto answered = co_await query->next();
    ZELK_CO_ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->to_json().dump(), R"({"data":{"q":1}})");
    kept.reset();
    EXPECT_EQ(schema->event_answers().held(), 0u);
    auto next = co_await second->next();
    ZELK_CO_ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->to_json().dump(), R"({"data":{"seven":{"a":1,"b":1,"c":1}}})");
  }());
}

// Each subscription draws from a part of the event budget of its own. One whose answers hold
// more than its part is the one refused, at once (nothing pulled beside it waits for its bytes),
// while a small one beside it is answered; once it lets its kept answer go, it is answered again.
TEST(Streams, ASubscriptionPastItsPartIsRefusedNeverASmallOneBesideIt) {
  std::string wide = "subscription { seven {";
  for (int i = 0; i < 40; ++i) wide += " a" + std::to_string(i) + ": n";
  wide += " } }";
  const std::string narrow = "subscription { five { n } }";
  common::sync::Runtime runtime(common::sync::RuntimeOptions{.worker_threads = 1});
  // The bytes one answer of each takes, on a budget that holds plenty.
  const auto bytes_of = [&](const std::string& query) {
    Counters counters;
    const auto schema = make_schema(counters);
    auto stream = open(*schema, query);
    return runtime.block_on([&]() -> awaitable<std::size_t> {
      auto answer = co_await stream->next();
      co_return answer && answer->held ? answer->held->bytes() : 0;
    }());
  };
  const std::size_t wide_bytes = bytes_of(wide);
  const std::size_t narrow_bytes = bytes_of(narrow);
  ASSERT_GT(narrow_bytes, 0u);
  ASSERT_GT(wide_bytes, 4 * narrow_bytes);

  Counters counters;
  SchemaOptions options;
  // Room for two wide answers together, half of it each subscription's own.
  options.max_event_answers_bytes = 2 * wide_bytes;
  options.event_answers_parts = 2;
  // Far past what the test waits for the refusal: one that waited for bytes would not come.
  options.answer_wait = std::chrono::hours(1);
  const auto schema = make_schema(counters, options);
  auto big = open(*schema, wide);
  auto small = open(*schema, narrow);
  runtime.block_on([&]() -> awaitable<void> {
    auto kept = co_await big->next();
    ZELK_CO_ASSERT_TRUE(kept.has_value() && kept->ok());
    auto refused = co_await common::sync::timeout(kStreamTestPatience, big->next());
    EXPECT_TRUE(refused.has_value()) << "the refusal waited for bytes";
    ZELK_CO_ASSERT_TRUE(refused.has_value() && refused->has_value());
    EXPECT_EQ((*refused)->to_json().dump(),
              fmt::format(R"({{"data":null,"errors":[{{"message":"The responses being built )"
                          R"(would hold more than {} bytes together; try again later."}}]}})",
                          2 * wide_bytes));
    auto answered = co_await small->next();
    ZELK_CO_ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->to_json().dump(), R"({"data":{"five":{"n":0}}})");
    EXPECT_EQ(schema->event_answers().held(), wide_bytes + narrow_bytes);
    kept.reset();
    auto again = co_await big->next();
    ZELK_CO_ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->ok()) << again->to_json().dump();
  }());
  EXPECT_EQ(schema->event_answers().held(), 0u);
}

// Two streams of one schema pull the same items (the same objects) by turns, as subscriptions
// sharing a reading do. A field whose items are snapshots answers each item once for the streams
// of one request; any difference in the request, or a field without snapshot items, answers per
// stream.
struct SnapshotFixture {
  std::atomic<int> resolved{0};
  std::vector<std::shared_ptr<const int>> items{std::make_shared<const int>(10),
                                                std::make_shared<const int>(20),
                                                std::make_shared<const int>(30)};
  std::unique_ptr<Schema> schema = std::make_unique<Schema>();

  class Items : public EventStream {
   public:
    explicit Items(const std::vector<std::shared_ptr<const int>>& items) : items_(items) {}
    awaitable<std::optional<Resolved>> next() override {
      if (next_ >= items_.size()) co_return std::nullopt;
      co_return Resolved::object(items_[next_++]);
    }

   private:
    const std::vector<std::shared_ptr<const int>>& items_;
    std::size_t next_ = 0;
  };

  SnapshotFixture() {
    TypeDef reading;
    reading.name = "Reading";
    FieldDef n;
    n.name = "n";
    n.type = ast::TypeRef::non_null(ast::TypeRef::named("Int"));
    n.resolve_sync = [this](const ResolveContext& c) {
      resolved.fetch_add(1);
      return Resolved::leaf(c.parent_as<int>());
    };
    reading.fields.push_back(std::move(n));
    schema->add_type(std::move(reading));
    TypeDef query;
    query.name = "Query";
    FieldDef q;
    q.name = "q";
    q.type = ast::TypeRef::named("Int");
    query.fields.push_back(std::move(q));
    schema->add_type(std::move(query));
    TypeDef sub;
    sub.name = "Subscription";
    for (const auto& [name, snapshot] : {std::pair{"snapshot", true}, {"own", false}}) {
      FieldDef f;
      f.name = name;
      f.type = ast::TypeRef::non_null(ast::TypeRef::named("Reading"));
      f.snapshot_items = snapshot;
      f.subscribe = [this](const ResolveContext&)
          -> awaitable<std::expected<std::unique_ptr<EventStream>, std::string>> {
        co_return std::make_unique<Items>(items);
      };
      sub.fields.push_back(std::move(f));
    }
    schema->add_type(std::move(sub));
    schema->set_subscription("Subscription");
    EXPECT_TRUE(schema->finish());
  }
};

TEST(Streams, SnapshotItemsAreAnsweredOnceForTheStreamsOfOneRequest) {
  struct Stream {
    std::string query;
    Json variables = Json::object();
    std::optional<std::string> operation;
  };
  struct Case {
    const char* name;
    Stream a, b;
    bool shared;
    // What each stream answers for the item 10.
    const char* first_a;
    const char* first_b;
  };
  const std::string with_flag = "subscription S($x: Boolean!) { snapshot { n @include(if: $x) } }";
  const Case cases[] = {
      {"one request",
       {"subscription { snapshot { n } }"},
       {"subscription { snapshot { n } }"},
       true,
       R"({"data":{"snapshot":{"n":10}}})",
       R"({"data":{"snapshot":{"n":10}}})"},
      {"another response key",
       {"subscription { snapshot { n } }"},
       {"subscription { s: snapshot { n } }"},
       false,
       R"({"data":{"snapshot":{"n":10}}})",
       R"({"data":{"s":{"n":10}}})"},
      {"other variables",
       {with_flag, {{"x", true}}},
       {with_flag, {{"x", false}}},
       false,
       R"({"data":{"snapshot":{"n":10}}})",
       R"({"data":{"snapshot":{}}})"},
      {"the same variables",
       {with_flag, {{"x", true}}},
       {with_flag, {{"x", true}}},
       true,
       R"({"data":{"snapshot":{"n":10}}})",
       R"({"data":{"snapshot":{"n":10}}})"},
      {"an operation named and one not",
       {with_flag, {{"x", true}}, "S"},
       {with_flag, {{"x", true}}},
       false,
       R"({"data":{"snapshot":{"n":10}}})",
       R"({"data":{"snapshot":{"n":10}}})"},
      {"a field without snapshot items",
       {"subscription { own { n } }"},
       {"subscription { own { n } }"},
       false,
       R"({"data":{"own":{"n":10}}})",
       R"({"data":{"own":{"n":10}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotFixture fixture;
    common::sync::Runtime runtime(common::sync::RuntimeOptions{.worker_threads = 1});
    auto open_one = [&](const Stream& s) {
      Request r;
      r.query = s.query;
      r.variables = s.variables;
      r.operation_name = s.operation;
      return execute_stream(*fixture.schema, std::move(r));
    };
    auto a = open_one(c.a);
    auto b = open_one(c.b);
    std::vector<std::shared_ptr<const void>> tokens;
    runtime.block_on([&]() -> awaitable<void> {
      for (std::size_t i = 0; i < fixture.items.size(); ++i) {
        // One stream read-only, as the subscription workers read, the other by copies.
        auto from_a = co_await a->next_shared();
        auto from_b = co_await b->next();
        ZELK_CO_ASSERT_TRUE(from_a != nullptr && from_b.has_value());
        // Each stream's answer is its own request's answer to this item.
        auto as_item = [&](std::string text) {
          return text.replace(text.find("10"), 2, std::to_string(*fixture.items[i]));
        };
        const std::string first_b = c.first_b;
        EXPECT_EQ(from_a->to_json().dump(), as_item(c.first_a));
        EXPECT_EQ(from_b->to_json().dump(),
                  first_b.find("10") == std::string::npos ? first_b : as_item(first_b));
        // Every answer to a snapshot item carries a token, and one request's streams carry the
        // same; no answer carries another request's.
        const bool snapshot_field = c.a.query.find("own") == std::string::npos;
        EXPECT_EQ(from_a->shared != nullptr, snapshot_field);
        EXPECT_EQ(from_b->shared != nullptr, snapshot_field);
        EXPECT_EQ(from_a->shared == from_b->shared, c.shared || !snapshot_field);
        tokens.push_back(from_a->shared);
      }
      EXPECT_EQ(co_await a->next_shared(), nullptr);
      EXPECT_FALSE((co_await b->next()).has_value());
    }());
    // Every item was resolved once when shared, and once per stream otherwise (less the items of
    // a stream whose selection holds no `n`).
    const int per_stream = static_cast<int>(fixture.items.size());
    const int expected = c.shared ? per_stream
                         : std::string(c.first_b).find("\"n\"") == std::string::npos
                             ? per_stream
                             : 2 * per_stream;
    EXPECT_EQ(fixture.resolved.load(), expected);
    if (tokens[0]) {
      // Each item's answer has its own token.
      EXPECT_NE(tokens[0], tokens[1]);
      EXPECT_NE(tokens[1], tokens[2]);
    }
  }
}

// Streams of one request on several threads, pulling the same items at once: whichever stream
// answers an item first, every stream gets that item's answer.
TEST(Streams, SnapshotAnswersOfStreamsOnSeveralThreads) {
  SnapshotFixture fixture;
  common::sync::Runtime runtime(common::sync::RuntimeOptions{.worker_threads = 4});
  constexpr int kStreams = 8;
  auto pull_all =
      [&](std::shared_ptr<ResponseStream> stream) -> awaitable<std::vector<std::string>> {
    std::vector<std::string> answers;
    while (auto r = co_await stream->next_shared()) answers.push_back(r->to_json().dump());
    co_return answers;
  };
  std::vector<std::vector<std::string>> got;
  runtime.block_on([&]() -> awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    std::vector<common::sync::JoinHandle<std::vector<std::string>>> pulls;
    for (int i = 0; i < kStreams; ++i) {
      std::shared_ptr<ResponseStream> stream =
          open(*fixture.schema, "subscription { snapshot { n } }");
      pulls.push_back(common::sync::spawn(executor, pull_all(std::move(stream))));
    }
    for (auto& pull : pulls) {
      auto answers = co_await pull.join();
      ZELK_CO_ASSERT_TRUE(answers.has_value());
      got.push_back(std::move(*answers));
    }
  }());
  const std::vector<std::string> expected = {R"({"data":{"snapshot":{"n":10}}})",
                                             R"({"data":{"snapshot":{"n":20}}})",
                                             R"({"data":{"snapshot":{"n":30}}})"};
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kStreams));
  for (const auto& answers : got) EXPECT_EQ(answers, expected);
}

// Bytes the process has allocated and not freed.
std::size_t heap_in_use() {
#ifdef ZELK_STREAM_TEST_SANITIZED
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// A schema whose one subscription field hands every stream the same snapshot item once and then
// waits for good, so that a subscription stays open with each root field answered once.
struct HeldSnapshots {
  std::shared_ptr<const int> item = std::make_shared<const int>(7);
  std::unique_ptr<Schema> schema;

  // Sources not yet dropped.
  std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);

  class Held : public EventStream {
   public:
    Held(std::shared_ptr<const int> item, std::shared_ptr<std::atomic<int>> live)
        : item_(std::move(item)), live_(std::move(live)) {
      live_->fetch_add(1);
    }
    ~Held() override { live_->fetch_sub(1); }
    awaitable<std::optional<Resolved>> next() override {
      if (item_) co_return Resolved::object(std::exchange(item_, nullptr));
      co_await common::sync::sleep(std::chrono::hours(1));
      co_return std::nullopt;
    }

   private:
    std::shared_ptr<const int> item_;
    std::shared_ptr<std::atomic<int>> live_;
  };

  explicit HeldSnapshots(SchemaOptions options = {}) {
    auto built = read_schema(R"(
      type Query { q: Int }
      type Reading { n: Int! }
      type Subscription { snapshot: Reading! }
    )",
                             std::move(options));
    EXPECT_TRUE(built) << built.error();
    schema = std::make_unique<Schema>(std::move(*built));
    auto& n = schema->mutable_type("Reading")->fields[0];
    n.resolve_sync = [](const ResolveContext& c) { return Resolved::leaf(c.parent_as<int>()); };
    auto& snapshot = schema->mutable_type("Subscription")->fields[0];
    snapshot.snapshot_items = true;
    snapshot.subscribe = [this](const ResolveContext&)
        -> awaitable<std::expected<std::unique_ptr<EventStream>, std::string>> {
      co_return std::make_unique<Held>(item, live);
    };
    EXPECT_TRUE(schema->finish());
  }
};

// A subscription of `fields` aliased root fields of the snapshot field.
std::string aliased_snapshots(std::size_t fields) {
  std::string query = "subscription {";
  for (std::size_t i = 0; i < fields; ++i) query += fmt::format(" s{}: snapshot {{ n }}", i);
  return query + " }";
}

// The first `wanted` answers of a stream, or fewer when it ends before.
awaitable<std::vector<Response>> first_answers(ResponseStream& stream, std::size_t wanted) {
  std::vector<Response> answers;
  while (answers.size() < wanted) {
    auto r = co_await stream.next();
    if (!r) break;
    answers.push_back(std::move(*r));
  }
  co_return answers;
}

// Past either bound a subscription is answered with one error and ends, before any of its sources
// starts; within them every root field answers. The schema's bound counts the streams of the
// subscriptions still open, and what a dropped one held is free again.
TEST(Streams, RootFieldsAreBoundedPerSubscriptionAndOnTheSchema) {
  HeldSnapshots fixture(SchemaOptions{.max_subscription_fields = 3, .max_subscription_streams = 5});
  common::sync::Runtime runtime(common::sync::RuntimeOptions{.worker_threads = 2});
  struct Step {
    const char* name;
    std::size_t fields;
    // Subscriptions opened by the steps before that are dropped first.
    std::vector<std::size_t> drop;
    // Empty: every root field answers.
    std::string error;
  };
  const std::string too_many = "The subscription selects 4 root fields; at most 3 are allowed.";
  const std::string no_room =
      "The subscription's 3 root fields would pass the 5 subscription streams that may run at "
      "once.";
  const Step steps[] = {
      {"more fields than a subscription may select", 4, {}, too_many},
      {"as many as it may", 3, {}, ""},
      {"more than the schema has left", 3, {}, no_room},
      {"as many as it has left", 2, {}, ""},
      {"none left",
       1,
       {},
       "The subscription's 1 root fields would pass the 5 subscription "
       "streams that may run at once."},
      {"what a dropped subscription held", 3, {1}, ""},
  };
  std::vector<std::unique_ptr<ResponseStream>> open_streams;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    for (const std::size_t i : step.drop) open_streams.at(i).reset();
    auto stream = open(*fixture.schema, aliased_snapshots(step.fields));
    const std::size_t wanted = step.error.empty() ? step.fields : 1;
    auto answers = runtime.block_on(first_answers(*stream, wanted));
    ASSERT_EQ(answers.size(), wanted);
    if (step.error.empty()) {
      std::set<std::string> keys;
      for (const auto& r : answers) {
        EXPECT_TRUE(r.ok()) << r.to_json().dump();
        for (const auto& [key, value] : r.data.items()) {
          EXPECT_EQ(value, Json({{"n", 7}}));
          keys.insert(key);
        }
      }
      EXPECT_EQ(keys.size(), step.fields);
    } else {
      EXPECT_TRUE(answers[0].data.is_null());
      ASSERT_EQ(answers[0].errors.size(), 1u);
      EXPECT_EQ(answers[0].errors[0].message, step.error);
      EXPECT_TRUE(runtime.block_on(first_answers(*stream, 1)).empty()) << "the refusal ends it";
    }
    open_streams.push_back(std::move(stream));
  }
}

// A subscription's memory grows with its root fields and no faster: each field's stream holds
// its own few KiB, the same at the bound as at a tenth of it, and no copy of the document.
TEST(Streams, EachRootFieldCostsTheSameFewKiBUpToTheBound) {
  HeldSnapshots fixture;
  const std::size_t bound = fixture.schema->options().max_subscription_fields;
  common::sync::Runtime runtime(common::sync::RuntimeOptions{.worker_threads = 1});
  auto per_field = [&](std::size_t fields) {
    const std::string query = aliased_snapshots(fields);
    const std::size_t before = heap_in_use();
    auto stream = open(*fixture.schema, query);
    auto answers = runtime.block_on(first_answers(*stream, fields));
    EXPECT_EQ(answers.size(), fields);
    for (const auto& r : answers) EXPECT_TRUE(r.ok()) << r.to_json().dump();
    answers.clear();
    const std::size_t held = heap_in_use() - before;
    // Gone whole before the next measure begins.
    stream.reset();
    EXPECT_TRUE(runtime.block_on(common::sync::testing::eventually(
        [&] { return fixture.live->load() == 0; }, kStreamTestPatience)));
    return static_cast<double>(held) / static_cast<double>(fields);
  };
  (void)per_field(bound / 10);  // what the first subscription sets up once for all
  const double at_tenth = per_field(bound / 10);
  const double at_bound = per_field(bound);
  RecordProperty("bytes_per_field_at_a_tenth", static_cast<int>(at_tenth));
  RecordProperty("bytes_per_field_at_the_bound", static_cast<int>(at_bound));
  EXPECT_LE(at_bound, 2 * at_tenth) << at_tenth << " bytes per field at " << bound / 10;
  EXPECT_LE(at_bound, 8 * 1024.0);
}

// Where the engine's code runs inside a job it sends to the blocking pool, a hook of the schema
// holds that job: a scalar's parse while a large request's variables are coerced, a field's
// argument reader while large arguments are taken.
struct HeldJob {
  enum class Where : std::uint8_t { Variables, Arguments };
  Where where = Where::Variables;
  std::mutex mu;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  std::atomic<int> calls{0};

  // In the job: the first call waits until `release`.
  void hold_here(Where here) {
    if (here != where) return;
    std::unique_lock lock(mu);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  }
  bool wait_entered() {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kStreamTestPatience, [&] { return entered; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    changed.notify_all();
  }
};

// `scalar Held`, `Query.f(v: Held, big: [Int!]): Int` and `Subscription.s(big: [Int!]): Tick!`,
// whose parse and readers go through `held`, each reading its capture once more after it.
std::shared_ptr<const Schema> make_held_schema(Counters& counters,
                                               const std::shared_ptr<HeldJob>& held) {
  auto schema = std::make_unique<Schema>();
  TypeDef scalar;
  scalar.kind = TypeKind::Scalar;
  scalar.name = "Held";
  scalar.parse = [held](const Json& v) -> std::expected<Json, std::string> {
    held->hold_here(HeldJob::Where::Variables);
    held->calls.fetch_add(1);
    return v;
  };
  schema->add_type(std::move(scalar));
  const auto reader =
      [held](const Json&) -> std::expected<std::shared_ptr<const void>, std::string> {
    held->hold_here(HeldJob::Where::Arguments);
    held->calls.fetch_add(1);
    return nullptr;
  };
  const auto arg = [](const char* name, ast::TypeRefPtr type) {
    InputValue v;
    v.name = name;
    v.type = std::move(type);
    return v;
  };
  const auto ints = [] {
    return ast::TypeRef::list(ast::TypeRef::non_null(ast::TypeRef::named("Int")));
  };
  TypeDef tick;
  tick.name = "Tick";
  FieldDef n;
  n.name = "n";
  n.type = ast::TypeRef::non_null(ast::TypeRef::named("Int"));
  n.resolve_sync = [](const ResolveContext& c) { return Resolved::leaf(c.parent_as<int>()); };
  tick.fields.push_back(std::move(n));
  schema->add_type(std::move(tick));
  TypeDef query;
  query.name = "Query";
  FieldDef f;
  f.name = "f";
  f.type = ast::TypeRef::named("Int");
  f.args.push_back(arg("v", ast::TypeRef::named("Held")));
  f.args.push_back(arg("big", ints()));
  f.read_args = reader;
  f.resolve_sync = [](const ResolveContext&) { return Resolved::leaf(1); };
  query.fields.push_back(std::move(f));
  schema->add_type(std::move(query));
  TypeDef sub;
  sub.name = "Subscription";
  FieldDef s;
  s.name = "s";
  s.type = ast::TypeRef::non_null(ast::TypeRef::named("Tick"));
  s.args.push_back(arg("big", ints()));
  s.read_args = reader;
  s.subscribe = [&counters](const ResolveContext&)
      -> awaitable<std::expected<std::unique_ptr<EventStream>, std::string>> {
    co_return std::make_unique<Source>(counters, 1);
  };
  sub.fields.push_back(std::move(s));
  schema->add_type(std::move(sub));
  schema->set_subscription("Subscription");
  EXPECT_TRUE(schema->finish());
  return schema;
}

awaitable<void> answer_once(std::shared_ptr<const Schema> schema, Request request) {
  (void)co_await execute(*schema, std::move(request));
}

awaitable<void> pull_once(ResponseStream* stream) { (void)co_await stream->next(); }

// A job the engine sent to the blocking pool that is still running when the runtime ends (which
// waits for no job past its shutdown time) owns the schema it reads: the caller that lent it the
// schema is gone, and so is every other holder, before the job goes on. For every job that reads
// the schema: a large request prepared, and large arguments taken for a query and for a stream.
TEST(OffRuntimeJobs, AJobLeftRunningPastTheRuntimesEndHoldsItsSchema) {
  std::string big = "[";
  for (int i = 0; i < 5000; ++i) big += (i == 0 ? "" : ",") + std::to_string(i);
  big += "]";
  const struct {
    const char* name;
    HeldJob::Where where;
    bool stream;
    const char* query;
    std::string variables;
  } cases[] = {
      {"a large request prepared", HeldJob::Where::Variables, false,
       "query($v: Held, $big: [Int!]) { f(v: $v, big: $big) }", R"({"v": 1, "big": )" + big + "}"},
      {"large arguments of a query taken", HeldJob::Where::Arguments, false,
       "query($big: [Int!]) { f(big: $big) }", R"({"big": )" + big + "}"},
      {"large arguments of a stream taken", HeldJob::Where::Arguments, true,
       "subscription($big: [Int!]) { s(big: $big) { n } }", R"({"big": )" + big + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Counters counters;
    auto held = std::make_shared<HeldJob>();
    held->where = c.where;
    std::shared_ptr<const Schema> schema = make_held_schema(counters, held);
    const std::weak_ptr<const Schema> watched = schema;
    Request request;
    request.query = c.query;
    request.variables = Json::parse(c.variables);
    std::unique_ptr<ResponseStream> stream;
    bool entered = false;
    {
      common::sync::Runtime runtime(
          common::sync::RuntimeOptions{.worker_threads = 1, .shutdown_timeout = 100ms});
      if (c.stream) {
        stream = execute_stream(schema, std::move(request));
        (void)common::sync::spawn(runtime.executor(), pull_once(stream.get()));
      } else {
        (void)common::sync::spawn(runtime.executor(), answer_once(schema, std::move(request)));
      }
      entered = held->wait_entered();
    }
    // The runtime has left the job running and dropped its caller: the schema's last holder here
    // goes, then the job goes on.
    stream.reset();
    schema.reset();
    held->release();
    ASSERT_TRUE(entered);
    // The job ends, and the schema goes with it.
    const auto until = std::chrono::steady_clock::now() + kStreamTestPatience;
    while (!watched.expired() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(watched.expired());
    EXPECT_GE(held->calls.load(), 1);
  }
}

}  // namespace
}  // namespace graphql
