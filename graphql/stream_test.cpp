// Stream execution: sources start at the first pull, events are pulled only on demand, several
// root fields are merged across runtime threads, dropping a stream stops its sources, and the
// streams of one request answer a snapshot item once between them.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>

#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/test_support.hpp"
#include "common/sync/timer.hpp"
#include "graphql/execution.hpp"
#include "graphql/schema.hpp"

namespace graphql {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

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

std::unique_ptr<Schema> make_schema(Counters& counters) {
  auto schema = std::make_unique<Schema>();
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
    EXPECT_TRUE(
        co_await common::sync::testing::eventually([&] { return counters.live.load() == 0; }, 10s));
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

}  // namespace
}  // namespace graphql
