// Stream execution: sources start at the first pull, events are pulled only on demand, several
// root fields are merged across runtime threads, and dropping a stream stops its sources.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>

#include "common/sync/runtime.hpp"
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

}  // namespace
}  // namespace graphql
