// The engine driven from C++: a schema built in code with async resolvers, key order, the
// one-shot refusals, resolver failures, request data and the bounds on outside input.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "common/sync/notify.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/select.hpp"
#include "common/sync/semaphore.hpp"
#include "common/sync/task.hpp"
#include "common/sync/test_support.hpp"
#include "common/sync/timer.hpp"
#include "graphql/answer_bytes.hpp"
#include "graphql/execution.hpp"
#include "graphql/executor.hpp"
#include "graphql/schema.hpp"
#include "tests/support/heap_bytes.hpp"
#include "tests/support/heap_calls.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZELK_ENGINE_TEST_HEAP_HOOKS 1
#include <sanitizer/allocator_interface.h>
#endif
#endif

namespace graphql {
namespace {

// The bytes the calling thread has asked the heap for since the process began, counted by the
// allocator's hook: where work that makes a few large pieces (a document's syntax tree) ran, which
// its count of blocks does not tell. Plain thread-locals of the executable, as the hook may not
// allocate.
thread_local std::uint64_t engine_test_bytes_allocated = 0;
#ifdef ZELK_ENGINE_TEST_HEAP_HOOKS
void count_engine_test_bytes(const volatile void* /*block*/, std::size_t size) {
  engine_test_bytes_allocated += size;
}
void count_no_engine_test_free(const volatile void* /*block*/) {}
const bool kEngineTestBytesCounted = __sanitizer_install_malloc_and_free_hooks(
                                         count_engine_test_bytes, count_no_engine_test_free) != 0;
#else
const bool kEngineTestBytesCounted = false;
#endif

using ast::TypeRef;
using boost::asio::awaitable;

// How long a test waits for an event before it gives up: only a test that would otherwise hang
// ends there, never one that a loaded machine holds up for seconds.
constexpr auto kEngineTestPatience = std::chrono::minutes(2);

struct Item {
  std::int64_t id;
  std::string name;
};

FieldDef field(std::string name, ast::TypeRefPtr type, SyncResolver r = {}) {
  FieldDef f;
  f.name = std::move(name);
  f.type = std::move(type);
  f.resolve_sync = std::move(r);
  return f;
}

ast::TypeRefPtr named(const char* n) { return TypeRef::named(n); }
ast::TypeRefPtr nn(ast::TypeRefPtr t) { return TypeRef::non_null(std::move(t)); }
ast::TypeRefPtr list(ast::TypeRefPtr t) { return TypeRef::list(std::move(t)); }

// Objects, a union, an enum, a oneOf input, a failing non-null field and async resolvers.
std::unique_ptr<Schema> make_schema(SchemaOptions options = {}) {
  auto schema = std::make_unique<Schema>(std::move(options));
  TypeDef item;
  item.name = "Item";
  item.fields.push_back(field("id", nn(named("Int")), [](const ResolveContext& c) {
    return Resolved::leaf(c.parent_as<Item>().id);
  }));
  item.fields.push_back(field("name", nn(named("String")), [](const ResolveContext& c) {
    return Resolved::leaf(c.parent_as<Item>().name);
  }));
  item.fields.push_back(field("broken", nn(named("String")), [](const ResolveContext&) {
    return Resolved::error("broken on purpose");
  }));
  FieldDef slow;
  slow.name = "slow";
  slow.type = nn(named("Int"));
  slow.resolve = [](const ResolveContext& c) -> awaitable<Resolved> {
    // Suspends before answering, as a resolver that waits for I/O does.
    const std::int64_t id = c.parent_as<Item>().id;
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
    co_return Resolved::leaf(id * 10);
  };
  item.fields.push_back(std::move(slow));
  item.fields.push_back(
      field("self", named("Item"), [](const ResolveContext& c) { return c.parent; }));
  item.fields.push_back(field("picky", named("String"), [](const ResolveContext& c) {
    if (c.parent_as<Item>().id == 2) return Resolved::parent_error("no item two");
    return Resolved::leaf("fine");
  }));
  item.fields.push_back(field("fussy", named("String"), [](const ResolveContext& c) {
    if (c.parent_as<Item>().id != 2) return Resolved::leaf("fine");
    return Resolved::parent_error("item two is wrong", Resolved::ErrorPath::Parent);
  }));
  item.fields.push_back(field("throws", named("String"), [](const ResolveContext&) -> Resolved {
    throw std::runtime_error("resolver threw");
  }));
  schema->add_type(std::move(item));

  TypeDef other;
  other.name = "Other";
  other.fields.push_back(
      field("label", named("String"), [](const ResolveContext&) { return Resolved::leaf("o"); }));
  schema->add_type(std::move(other));

  TypeDef either;
  either.kind = TypeKind::Union;
  either.name = "Either";
  either.members = {"Item", "Other"};
  schema->add_type(std::move(either));

  TypeDef color;
  color.kind = TypeKind::Enum;
  color.name = "Color";
  color.values = {{"RED", "Warm.", std::nullopt}, {"BLUE", std::nullopt, std::nullopt}};
  schema->add_type(std::move(color));

  TypeDef by;
  by.kind = TypeKind::InputObject;
  by.name = "By";
  by.one_of = true;
  by.input_fields.push_back({"id", std::nullopt, named("Int"), std::nullopt, IntWidth::U16, {}});
  by.input_fields.push_back(
      {"name", std::nullopt, named("String"), std::nullopt, IntWidth::I64, {}});
  schema->add_type(std::move(by));

  TypeDef query;
  query.name = "Query";
  FieldDef items;
  items.name = "items";
  items.type = nn(list(nn(named("Item"))));
  items.resolve = [](const ResolveContext&) -> awaitable<Resolved> {
    std::vector<Resolved> out;
    for (std::int64_t i = 1; i <= 3; ++i) {
      out.push_back(Resolved::object(std::make_shared<Item>(Item{i, "item" + std::to_string(i)})));
    }
    co_return Resolved::list(std::move(out));
  };
  query.fields.push_back(std::move(items));
  FieldDef find = field("find", named("Item"), [](const ResolveContext& c) {
    const Json& by = c.args.at("by");
    if (by.contains("id")) {
      return Resolved::object(std::make_shared<Item>(Item{by["id"].get<std::int64_t>(), "by id"}));
    }
    return Resolved::object(std::make_shared<Item>(Item{0, by["name"].get<std::string>()}));
  });
  find.args.push_back({"by", std::nullopt, nn(named("By")), std::nullopt, IntWidth::I64, {}});
  query.fields.push_back(std::move(find));
  query.fields.push_back(field("either", named("Either"), [](const ResolveContext&) {
    return Resolved::object(std::make_shared<int>(0), "Other");
  }));
  query.fields.push_back(field("color", nn(named("Color")),
                               [](const ResolveContext&) { return Resolved::leaf("RED"); }));
  query.fields.push_back(field("caller", named("String"), [](const ResolveContext& c) {
    const auto* who = std::any_cast<std::string>(&c.data);
    return who ? Resolved::leaf(*who) : Resolved::null();
  }));
  query.fields.push_back(
      field("zeta", named("Int"), [](const ResolveContext&) { return Resolved::leaf(26); }));
  query.fields.push_back(
      field("alpha", named("Int"), [](const ResolveContext&) { return Resolved::leaf(1); }));
  schema->add_type(std::move(query));
  EXPECT_TRUE(schema->finish());
  return schema;
}

Response run(const Schema& schema, Request request) {
  common::sync::Runtime runtime(common::sync::RuntimeOptions{.worker_threads = 1});
  return runtime.block_on(execute(schema, std::move(request)));
}

Response run(const Schema& schema, std::string query) {
  Request r;
  r.query = std::move(query);
  return run(schema, std::move(r));
}

struct ExecCase {
  const char* name;
  const char* query;
  // Compared as text, so member order counts.
  const char* expected;
};

class Execute : public ::testing::TestWithParam<ExecCase> {};

TEST_P(Execute, AnswersInOrder) {
  const auto schema = make_schema();
  EXPECT_EQ(run(*schema, GetParam().query).to_json().dump(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Execute,
    ::testing::Values(
        ExecCase{
            "async_resolvers_in_lists", "{ items { slow id } }",
            R"({"data":{"items":[{"id":1,"slow":10},{"id":2,"slow":20},{"id":3,"slow":30}]}})"},
        ExecCase{"keys_sorted_bytewise", "{ zeta alpha Zed: zeta _x: alpha }",
                 R"({"data":{"Zed":26,"_x":1,"alpha":1,"zeta":26}})"},
        ExecCase{
            "failing_non_null_nulls_the_list_item_chain", "{ items { id broken } alpha }",
            R"({"data":null,"errors":[{"message":"broken on purpose","locations":[{"line":1,"column":14}],"path":["items",0,"broken"]}]})"},
        ExecCase{
            "resolver_exception_is_a_field_error", "{ items { throws } }",
            R"({"data":{"items":[{"throws":null},{"throws":null},{"throws":null}]},"errors":[{"message":"resolver threw","locations":[{"line":1,"column":11}],"path":["items",0,"throws"]},{"message":"resolver threw","locations":[{"line":1,"column":11}],"path":["items",1,"throws"]},{"message":"resolver threw","locations":[{"line":1,"column":11}],"path":["items",2,"throws"]}]})"},
        ExecCase{
            "parent_error_fails_the_object_not_the_field", "{ items { self { id picky name } } }",
            R"({"data":{"items":[{"self":{"id":1,"name":"item1","picky":"fine"}},{"self":null},{"self":{"id":3,"name":"item3","picky":"fine"}}]},"errors":[{"message":"no item two","locations":[{"line":1,"column":21}],"path":["items",1,"self","picky"]}]})"},
        ExecCase{
            "parent_error_at_the_objects_path", "{ items { self { id fussy } } }",
            R"({"data":{"items":[{"self":{"fussy":"fine","id":1}},{"self":null},{"self":{"fussy":"fine","id":3}}]},"errors":[{"message":"item two is wrong","locations":[{"line":1,"column":21}],"path":["items",1,"self"]}]})"},
        ExecCase{"union_member_named_by_the_resolver",
                 "{ either { __typename ... on Other { label } ... on Item { id } } }",
                 R"({"data":{"either":{"__typename":"Other","label":"o"}}})"},
        ExecCase{"oneof_by_id", "{ find(by: {id: 7}) { id name } }",
                 R"({"data":{"find":{"id":7,"name":"by id"}}})"},
        ExecCase{"oneof_by_name", "{ find(by: {name: \"n\"}) { name } }",
                 R"({"data":{"find":{"name":"n"}}})"},
        ExecCase{
            "oneof_width_checked", "{ find(by: {id: 65536}) { id } }",
            R"({"data":null,"errors":[{"message":"Invalid value for argument \"by\": Int cannot represent value 65536 as an unsigned 16-bit integer.","locations":[{"line":1,"column":12}]}]})"},
        ExecCase{"enum_by_name", "{ color }", R"({"data":{"color":"RED"}})"},
        ExecCase{
            "mutation_refused", "mutation { alpha }",
            R"({"data":null,"errors":[{"message":"Schema is not configured for mutations.","locations":[{"line":1,"column":1}]}]})"},
        ExecCase{
            "subscription_refused", "subscription { alpha }",
            R"({"data":null,"errors":[{"message":"Schema is not configured for subscriptions.","locations":[{"line":1,"column":1}]}]})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Resolvers that each wait until `expected` of them are waiting together (or give up after
// minutes): one after the other, the first would wait alone. Items that break do so in the reverse
// of their order (`broken`), each once the one after it has.
struct Gathering {
  std::atomic<int> arrived = 0;
  int expected = 0;
  std::mutex mutex;
  std::vector<std::int64_t> broke;
};

Resolver gather(std::shared_ptr<Gathering> gathering) {
  return [gathering](const ResolveContext&) -> awaitable<Resolved> {
    ++gathering->arrived;
    const auto deadline = std::chrono::steady_clock::now() + kEngineTestPatience;
    while (gathering->arrived < gathering->expected &&
           std::chrono::steady_clock::now() < deadline) {
      co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                 boost::asio::use_awaitable);
    }
    co_return Resolved::leaf(gathering->arrived.load());
  };
}

std::unique_ptr<Schema> gathering_schema(std::shared_ptr<Gathering> gathering) {
  auto schema = std::make_unique<Schema>();
  TypeDef item;
  item.name = "Item";
  FieldDef waits;
  waits.name = "waits";
  waits.type = nn(named("Int"));
  waits.resolve = gather(gathering);
  item.fields.push_back(std::move(waits));
  item.fields.push_back(field("id", nn(named("Int")), [](const ResolveContext& c) {
    return Resolved::leaf(c.parent_as<Item>().id);
  }));
  FieldDef broken;
  broken.name = "broken";
  broken.type = nn(named("String"));
  broken.resolve = [gathering](const ResolveContext& c) -> awaitable<Resolved> {
    const std::int64_t id = c.parent_as<Item>().id;
    const auto deadline = std::chrono::steady_clock::now() + kEngineTestPatience;
    for (;;) {
      {
        std::lock_guard lock(gathering->mutex);
        if (id == 3 ||
            std::find(gathering->broke.begin(), gathering->broke.end(), id + 1) !=
                gathering->broke.end() ||
            std::chrono::steady_clock::now() > deadline) {
          gathering->broke.push_back(id);
          break;
        }
      }
      co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                 boost::asio::use_awaitable);
    }
    co_return Resolved::error("item " + std::to_string(id) + " is broken");
  };
  item.fields.push_back(std::move(broken));
  schema->add_type(std::move(item));
  TypeDef query;
  query.name = "Query";
  FieldDef waits_here;
  waits_here.name = "waits";
  waits_here.type = named("Int");
  waits_here.resolve = gather(gathering);
  query.fields.push_back(std::move(waits_here));
  FieldDef items;
  items.name = "items";
  items.type = list(nn(named("Item")));
  items.resolve = [](const ResolveContext&) -> awaitable<Resolved> {
    std::vector<Resolved> out;
    for (std::int64_t i = 1; i <= 3; ++i) {
      out.push_back(Resolved::object(std::make_shared<Item>(Item{i, "item"})));
    }
    co_return Resolved::list(std::move(out));
  };
  query.fields.push_back(std::move(items));
  query.fields.push_back(
      field("alpha", named("Int"), [](const ResolveContext&) { return Resolved::leaf(1); }));
  schema->add_type(std::move(query));
  EXPECT_TRUE(schema->finish());
  return schema;
}

TEST(Execute, AwaitableSiblingsAndListItemsWaitTogether) {
  struct Case {
    const char* name;
    const char* query;
    int together;
    const char* expected;
  };
  const Case cases[] = {
      {"two siblings", "{ a: waits alpha b: waits }", 2, R"({"data":{"a":2,"alpha":1,"b":2}})"},
      {"siblings and the items of a list", "{ a: waits items { id waits } b: waits }", 5,
       R"({"data":{"a":5,"b":5,"items":[{"id":1,"waits":5},{"id":2,"waits":5},{"id":3,"waits":5}]}})"},
      // Every item fails, the last one first and the first one last; the list fails with the
      // first in list order, and only its error is kept, as when the items are resolved one
      // after the other.
      {"failing items", "{ items { waits broken } alpha }", 3,
       R"({"data":{"alpha":1,"items":null},"errors":[{"message":"item 1 is broken","locations":[{"line":1,"column":17}],"path":["items",0,"broken"]}]})"},
  };
  for (const auto& c : cases) {
    auto gathering = std::make_shared<Gathering>();
    gathering->expected = c.together;
    const auto schema = gathering_schema(gathering);
    common::sync::Runtime runtime(common::sync::RuntimeOptions{.worker_threads = 4});
    Request r;
    r.query = c.query;
    EXPECT_EQ(runtime.block_on(execute(*schema, std::move(r))).to_json().dump(), c.expected)
        << c.name;
    if (std::string_view(c.query).find("broken") != std::string_view::npos) {
      EXPECT_EQ(gathering->broke, (std::vector<std::int64_t>{3, 2, 1})) << c.name;
    }
  }
}

// A long list is resolved with turns for the rest of the executor: on one thread, a task that only
// yields sees the list part resolved, where a list resolved whole shows only none or all of it.
TEST(Execute, ALongListLetsTheExecutorRun) {
  constexpr int kItems = 1000;
  auto resolved = std::make_shared<std::atomic<int>>(0);
  Schema schema;
  TypeDef counted;
  counted.name = "Counted";
  counted.fields.push_back(field("n", nn(named("Int")), [resolved](const ResolveContext& c) {
    resolved->fetch_add(1);
    return Resolved::leaf(c.parent_as<int>());
  }));
  schema.add_type(std::move(counted));
  TypeDef query;
  query.name = "Query";
  query.fields.push_back(field("many", nn(list(nn(named("Counted")))), [](const ResolveContext&) {
    std::vector<Resolved> out;
    for (int i = 0; i < kItems; ++i) out.push_back(Resolved::object(std::make_shared<int>(i)));
    return Resolved::list(std::move(out));
  }));
  schema.add_type(std::move(query));
  ASSERT_TRUE(schema.finish());

  boost::asio::io_context io(1);
  std::optional<Response> answer;
  boost::asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        Request r;
        r.query = "{ many { n } }";
        answer = co_await execute(schema, std::move(r));
      },
      boost::asio::detached);
  std::vector<int> seen;
  boost::asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        while (!answer) {
          seen.push_back(resolved->load());
          co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                     boost::asio::use_awaitable);
        }
      },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->data["many"].size(), static_cast<std::size_t>(kItems));
  EXPECT_TRUE(std::ranges::any_of(seen, [](int n) { return n > 0 && n < kItems; }))
      << "the list was resolved without a turn for anything else";
}

TEST(Execute, SelectionOrderWhenAsked) {
  SchemaOptions options;
  options.sorted_keys = false;
  const auto schema = make_schema(options);
  EXPECT_EQ(run(*schema, "{ zeta alpha Zed: zeta }").to_json().dump(),
            R"({"data":{"zeta":26,"alpha":1,"Zed":26}})");
}

TEST(Execute, RequestDataReachesResolvers) {
  const auto schema = make_schema();
  Request r;
  r.query = "{ caller }";
  r.data = std::string("gateway");
  EXPECT_EQ(run(*schema, std::move(r)).to_json().dump(), R"({"data":{"caller":"gateway"}})");
}

TEST(Execute, SubscriptionThroughOneShotEntryIsRefused) {
  auto schema = std::make_unique<Schema>();
  TypeDef query;
  query.name = "Query";
  query.fields.push_back(
      field("a", named("Int"), [](const ResolveContext&) { return Resolved::leaf(1); }));
  schema->add_type(std::move(query));
  TypeDef sub;
  sub.name = "Subscription";
  sub.fields.push_back(field("a", named("Int")));
  schema->add_type(std::move(sub));
  schema->set_subscription("Subscription");
  ASSERT_TRUE(schema->finish());
  EXPECT_EQ(
      run(*schema, "subscription { a }").to_json().dump(),
      R"({"data":null,"errors":[{"message":"Subscriptions are not supported on this transport."}]})");
}

struct LimitCase {
  const char* name;
  SchemaOptions options;
  std::string query;
  std::string message;
};

SchemaOptions with(std::function<void(SchemaOptions&)> f) {
  SchemaOptions o;
  f(o);
  return o;
}

std::string fragment_bomb(int levels) {
  // Ten fields of one response key per level, each spreading the level below: comparing them
  // pairwise multiplies the work by a hundred per level, while the text stays small.
  std::string q = "{ items { ...F" + std::to_string(levels) + " } }\nfragment F0 on Item { id }\n";
  for (int i = 1; i <= levels; ++i) {
    q += "fragment F" + std::to_string(i) + " on Item {";
    for (int j = 0; j < 10; ++j) q += " self { ...F" + std::to_string(i - 1) + " }";
    q += " }\n";
  }
  return q;
}

// A chain of fragments X1 -> X2 -> ... -> Xn, each spreading the next; `tail` is spread by the
// last one (and defined before the chain when given).
std::string fragment_chain(int n, std::string tail = {}) {
  std::string q = "{ items { ...X1 } }\n";
  if (!tail.empty()) q += "fragment A on Item { ...B }\nfragment B on Item { id }\n";
  for (int i = 1; i <= n; ++i) {
    q += "fragment X" + std::to_string(i) + " on Item { ";
    if (i < n) {
      q += "...X" + std::to_string(i + 1);
    } else {
      q += tail.empty() ? "id" : "..." + tail;
    }
    q += " }\n";
  }
  return q;
}

class Limits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(Limits, RefusesWithAClearError) {
  const auto& c = GetParam();
  const auto schema = make_schema(c.options);
  const Response r = run(*schema, c.query);
  ASSERT_EQ(r.errors.size(), 1u) << r.to_json().dump();
  EXPECT_EQ(r.errors[0].message, c.message);
  EXPECT_TRUE(r.data.is_null());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Limits,
    ::testing::Values(
        LimitCase{"document_size", with([](auto& o) { o.parse.max_bytes = 64; }),
                  "{ alpha " + std::string(80, ' ') + "}", "Document is larger than 64 bytes."},
        LimitCase{"token_count", with([](auto& o) { o.parse.max_tokens = 10; }),
                  "{ a1: alpha a2: alpha a3: alpha a4: alpha }",
                  "Syntax Error: Document holds more than 10 tokens."},
        LimitCase{"depth", with([](auto& o) { o.parse.max_depth = 2; }),
                  "{ items { id } find(by: {id: [[1]]}) { id } }",
                  "Syntax Error: Document nests deeper than 2 levels."},
        LimitCase{"response_fields", with([](auto& o) { o.max_response_fields = 7; }),
                  "{ items { id name } }", "The response would hold more than 7 fields."},
        LimitCase{"validation_work", with([](auto& o) { o.max_validation_steps = 50'000; }),
                  fragment_bomb(6), "The document is too complex to validate."},
        LimitCase{"fragment_chain", SchemaOptions{}, fragment_chain(33),
                  "Fragment spreads nest deeper than 32 levels."},
        LimitCase{"fragment_chain_through_a_fragment_seen_before", SchemaOptions{},
                  fragment_chain(31, "A"), "Fragment spreads nest deeper than 32 levels."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Limits, FragmentChainsUpToTheBoundRun) {
  const auto schema = make_schema();
  EXPECT_TRUE(run(*schema, fragment_chain(32)).ok());
  EXPECT_TRUE(run(*schema, fragment_chain(30, "A")).ok());
}

TEST(Limits, ResponseFieldBoundLetsSmallerAnswersThrough) {
  const auto schema = make_schema(with([](auto& o) { o.max_response_fields = 10; }));
  // One list field, three elements, two fields each: exactly ten.
  EXPECT_TRUE(run(*schema, "{ items { id name } }").ok());
}

// Resolvers that note how many of them run at once and what happens in which order. Each takes a
// few turns through the executor before it answers, so every strand free to start one has started
// it before any ends.
struct Observed {
  std::atomic<int> running = 0;
  std::atomic<int> most = 0;
  std::atomic<int> calls = 0;
  std::mutex mutex;
  std::vector<std::string> events;

  void note(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
};

awaitable<void> take_turns(int turns) {
  for (int i = 0; i < turns; ++i) {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
  }
}

bool listed(const Json& list, std::int64_t id) {
  for (const auto& v : list) {
    if (v == id) return true;
  }
  return false;
}

std::vector<Resolved> items_of(std::int64_t first, std::int64_t count) {
  std::vector<Resolved> out;
  for (std::int64_t i = first; i < first + count; ++i) {
    out.push_back(Resolved::object(std::make_shared<Item>(Item{i, "item"})));
  }
  return out;
}

FieldDef& field_of(TypeDef& type, std::string_view name) {
  for (auto& f : type.fields) {
    if (f.name == name) return f;
  }
  throw std::logic_error("no field " + std::string(name));
}

// Lists of items whose fields wait: `value` (counted as it runs), `check` (fails for the ids in
// `fail`, after more turns for those in `slow`), `maybe` (a nullable field that fails for even
// ids), `wide` (ten numbers, without waiting) and `children`; `step` notes when it starts and ends.
std::unique_ptr<Schema> spread_schema(std::shared_ptr<Observed> observed, SchemaOptions options) {
  auto schema = read_schema(R"(
    type Query {
      items(count: Int!): [Item!]
      one: Item
      step(name: String!): String!
    }
    type Mutation { step(name: String!): String! }
    type Item {
      id: Int!
      value: Int!
      check(fail: [Int!]! = [], slow: [Int!]! = []): Int!
      maybe: Int
      wide: [Int!]!
      children(count: Int!): [Item!]!
    })",
                            std::move(options));
  EXPECT_TRUE(schema) << schema.error();
  auto id_of = [](const ResolveContext& c) { return c.parent_as<Item>().id; };
  TypeDef& query = *schema->mutable_type("Query");
  field_of(query, "items").resolve_sync = [](const ResolveContext& c) {
    return Resolved::list(items_of(1, c.args.at("count").get<std::int64_t>()));
  };
  field_of(query, "one").resolve_sync = [](const ResolveContext&) {
    return Resolved::object(std::make_shared<Item>(Item{1, "one"}));
  };
  Resolver step = [observed](const ResolveContext& c) -> awaitable<Resolved> {
    const auto name = c.args.at("name").get<std::string>();
    observed->note("start " + name);
    co_await take_turns(3);
    observed->note("end " + name);
    co_return Resolved::leaf(name);
  };
  field_of(query, "step").resolve = step;
  field_of(*schema->mutable_type("Mutation"), "step").resolve = step;
  TypeDef& item = *schema->mutable_type("Item");
  field_of(item, "id").resolve_sync = [id_of](const ResolveContext& c) {
    return Resolved::leaf(id_of(c));
  };
  field_of(item, "value").resolve = [observed,
                                     id_of](const ResolveContext& c) -> awaitable<Resolved> {
    const std::int64_t id = id_of(c);
    ++observed->calls;
    const int now = ++observed->running;
    for (int most = observed->most;
         most < now && !observed->most.compare_exchange_weak(most, now);) {
    }
    co_await take_turns(3);
    --observed->running;
    co_return Resolved::leaf(id);
  };
  field_of(item, "check").resolve = [id_of](const ResolveContext& c) -> awaitable<Resolved> {
    const std::int64_t id = id_of(c);
    co_await take_turns(listed(c.args.at("slow"), id) ? 30 : 1);
    if (listed(c.args.at("fail"), id)) co_return Resolved::error(fmt::format("item {} failed", id));
    co_return Resolved::leaf(id);
  };
  field_of(item, "maybe").resolve = [id_of](const ResolveContext& c) -> awaitable<Resolved> {
    const std::int64_t id = id_of(c);
    co_await take_turns(1);
    if (id % 2 == 0) co_return Resolved::error(fmt::format("maybe {}", id));
    co_return Resolved::leaf(id);
  };
  field_of(item, "wide").resolve_sync = [](const ResolveContext&) {
    std::vector<Resolved> out;
    for (int i = 0; i < 10; ++i) out.push_back(Resolved::leaf(i));
    return Resolved::list(std::move(out));
  };
  field_of(item, "children").resolve_sync = [id_of](const ResolveContext& c) {
    return Resolved::list(items_of(id_of(c) * 100 + 1, c.args.at("count").get<std::int64_t>()));
  };
  EXPECT_TRUE(schema->finish());
  return std::make_unique<Schema>(std::move(*schema));
}

SchemaOptions in_flight(std::size_t k, std::size_t max_fields = 1'000'000) {
  SchemaOptions o;
  o.max_in_flight = k;
  o.max_response_fields = max_fields;
  return o;
}

TEST(Spread, AtMostTheBoundOfResolversRunAtOnceForTheWholeRequest) {
  struct Case {
    const char* name;
    std::size_t k;
    std::string query;
    int calls;
  };
  std::string siblings = "{ one {";
  for (int i = 0; i < 10; ++i) siblings += " v" + std::to_string(i) + ": value";
  siblings += " } }";
  const Case cases[] = {
      {"items of a list", 4, "{ items(count: 50) { value } }", 50},
      {"items of lists in the items of a list", 4,
       "{ items(count: 8) { children(count: 8) { value } } }", 64},
      {"sibling fields", 4, siblings, 10},
      {"siblings that are lists", 4,
       "{ a: items(count: 6) { value } b: items(count: 6) { value } }", 12},
      {"one at a time", 1, "{ items(count: 10) { value } }", 10},
      {"the default bound", SchemaOptions{}.max_in_flight, "{ items(count: 100) { value } }", 100},
  };
  for (const auto& c : cases) {
    auto observed = std::make_shared<Observed>();
    const auto schema = spread_schema(observed, in_flight(c.k));
    const Response side_by_side = run(*schema, c.query);
    EXPECT_TRUE(side_by_side.ok()) << c.name << ": " << side_by_side.to_json().dump();
    EXPECT_EQ(observed->calls, c.calls) << c.name;
    // The window is kept full: every strand the bound allows ran at once, and never more.
    EXPECT_EQ(observed->most, static_cast<int>(c.k)) << c.name;
    const auto one_by_one = spread_schema(std::make_shared<Observed>(), in_flight(1));
    EXPECT_EQ(side_by_side.to_json().dump(), run(*one_by_one, c.query).to_json().dump()) << c.name;
  }
}

// The answer as data and errors, each error as its message and its path.
std::string outcome(const Response& r) {
  std::string out = r.data.dump();
  for (const auto& e : r.errors) {
    out += " | " + e.message + " @";
    for (const auto& segment : e.path) {
      out += std::visit([](const auto& s) { return " " + fmt::format("{}", s); }, segment);
    }
  }
  return out;
}

TEST(Spread, TheAnswerIsTheOneOfARunInOrder) {
  struct Case {
    const char* name;
    std::size_t budget;
    std::string query;
    std::string expected;
  };
  const std::string too_large = "null | The response would hold more than 20 fields. @";
  const Case cases[] = {
      // A run in order stops at the first item: three fields.
      {"the first item fails and the items after it would overrun the budget", 20,
       "{ items(count: 4) { check(fail: [1]) wide } }",
       "{\"items\":null} | item 1 failed @ items 0 check"},
      {"the first item fails last, after the items behind it overran the budget", 20,
       "{ items(count: 4) { check(fail: [1], slow: [1]) wide } }",
       "{\"items\":null} | item 1 failed @ items 0 check"},
      {"items fail in the reverse of their order", 1000,
       "{ items(count: 4) { check(fail: [1, 3], slow: [1]) } }",
       "{\"items\":null} | item 1 failed @ items 0 check"},
      {"no item fails and the budget runs out", 20, "{ items(count: 4) { check wide } }",
       too_large},
      // Sixteen fields up to the failing second item, while the items after it count more.
      {"a later item fails and the slow first one stays within the budget", 20,
       "{ items(count: 4) { check(fail: [2], slow: [1]) wide } }",
       "{\"items\":null} | item 2 failed @ items 1 check"},
      // Thirteen fields an item: the second passes the budget before the third fails.
      {"the budget runs out before a later failure is reached", 20,
       "{ items(count: 4) { check(fail: [3], slow: [1]) wide } }", too_large},
      {"the errors before the failing item are kept, those after it dropped", 1000,
       "{ items(count: 4) { maybe check(fail: [3]) } }",
       "{\"items\":null} | maybe 2 @ items 1 maybe | item 3 failed @ items 2 check"},
      {"sibling fields: the first failing one in selection order", 1000,
       "{ one { a: check(fail: [1], slow: [1]) b: check(fail: [1]) c: value } }",
       "{\"one\":null} | item 1 failed @ one a"},
      // One field for the list, two for each of three items.
      {"exactly the budget", 7, "{ items(count: 3) { check } }",
       "{\"items\":[{\"check\":1},{\"check\":2},{\"check\":3}]}"},
      {"one over the budget", 6, "{ items(count: 3) { check } }",
       "null | The response would hold more than 6 fields. @"},
  };
  for (const auto& c : cases) {
    for (const std::size_t k : {std::size_t{4}, std::size_t{1}}) {
      const auto schema = spread_schema(std::make_shared<Observed>(), in_flight(k, c.budget));
      EXPECT_EQ(outcome(run(*schema, c.query)), c.expected) << c.name << ", " << k << " at once";
    }
  }
}

// Lists that each hold the one permit of a pool until their items are dropped, as the system
// graph's process lists hold descriptors. The lists take the permit in the order b, c, a, so
// that c, which a run in order reaches after a, holds it while a waits for it. The items of b and
// c together pass the field budget: a strand that waited there while holding the permit would
// wait for a, and a for it, for ever. The answer must be the one of a run in order, and come.
TEST(Spread, AListPastTheBudgetHoldsNothingThatTheListsBeforeItWaitFor) {
  struct Case {
    const char* name;
    std::string query;
    std::string expected;
  };
  const std::string a = "a: held(name: \"a\") { id } ";
  const std::string b_and_c = "b: held(name: \"b\") { id wide } c: held(name: \"c\") { id wide } ";
  const Case cases[] = {
      {"the lists after the first pass the budget", "{ " + a + b_and_c + "}",
       "null | The response would hold more than 60 fields. @"},
      {"a field after the first list fails once that list holds the permit",
       "{ " + a + "d: fails " + b_and_c + "}", "null | d failed @ d"},
  };
  for (const auto& c : cases) {
    struct Order {
      common::sync::Semaphore pool{1};
      std::vector<std::string> holders;
      bool c_waits = false;
    };
    auto order = std::make_shared<Order>();
    auto schema = read_schema(R"(
      type Query { held(name: String!): [Item!]! fails: Int! }
      type Item { id: Int! wide: [Int!]! })",
                              in_flight(4, 60));
    ASSERT_TRUE(schema) << schema.error();
    TypeDef& query = *schema->mutable_type("Query");
    field_of(query, "held").resolve = [order](const ResolveContext& ctx) -> awaitable<Resolved> {
      const auto name = ctx.args.at("name").get<std::string>();
      // b takes the permit first; c asks once b holds it, a once c waits for it.
      if (name == "c") {
        while (order->holders.empty()) co_await take_turns(1);
        order->c_waits = true;
      } else if (name == "a") {
        while (!order->c_waits) co_await take_turns(1);
        co_await take_turns(3);
      }
      auto permit = co_await order->pool.acquire();
      if (!permit) co_return Resolved::error("the pool was closed");
      order->holders.push_back(name);
      auto held = std::make_shared<common::sync::SemaphorePermit>(std::move(*permit));
      std::vector<Resolved> items;
      // Two fields an item of a, thirteen an item of b or c (itself, its id, its wide list and the
      // list's ten numbers): with their lists, a and b count 47, b and c 80.
      for (std::int64_t i = 0; i < 3; ++i) {
        items.push_back(Resolved::object(
            std::make_shared<std::pair<Item, decltype(held)>>(Item{i, name}, held)));
      }
      co_return Resolved::list(std::move(items));
    };
    field_of(query, "fails").resolve = [order](const ResolveContext&) -> awaitable<Resolved> {
      while (std::find(order->holders.begin(), order->holders.end(), "a") == order->holders.end()) {
        co_await take_turns(1);
      }
      co_return Resolved::error("d failed");
    };
    TypeDef& item = *schema->mutable_type("Item");
    using HeldItem = std::pair<Item, std::shared_ptr<common::sync::SemaphorePermit>>;
    field_of(item, "id").resolve_sync = [](const ResolveContext& ctx) {
      return Resolved::leaf(ctx.parent_as<HeldItem>().first.id);
    };
    field_of(item, "wide").resolve_sync = [](const ResolveContext&) {
      std::vector<Resolved> out;
      for (int i = 0; i < 10; ++i) out.push_back(Resolved::leaf(i));
      return Resolved::list(std::move(out));
    };
    ASSERT_TRUE(schema->finish());
    common::sync::Runtime runtime(common::sync::RuntimeOptions{.worker_threads = 1});
    Request request;
    request.query = c.query;
    auto answer = runtime.block_on(
        common::sync::timeout(kEngineTestPatience, execute(*schema, std::move(request))));
    std::string took;
    for (const auto& name : order->holders) took += name + " ";
    ASSERT_TRUE(answer) << c.name << ": no answer; the permit went to " << took;
    EXPECT_EQ(outcome(*answer), c.expected) << c.name;
    // Nothing is left holding the permit.
    EXPECT_TRUE(order->pool.try_acquire()) << c.name;
  }
}

TEST(Spread, MutationRootFieldsRunOneAfterTheOther) {
  const std::string fields = R"( { a: step(name: "a") b: step(name: "b") c: step(name: "c") })";
  struct Case {
    std::string operation;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"mutation", {"start a", "end a", "start b", "end b", "start c", "end c"}},
      // The same fields of a query are resolved side by side.
      {"query", {"start a", "start b", "start c", "end a", "end b", "end c"}},
  };
  for (const auto& c : cases) {
    auto observed = std::make_shared<Observed>();
    const auto schema = spread_schema(observed, SchemaOptions{});
    EXPECT_EQ(run(*schema, c.operation + fields).to_json().dump(),
              R"({"data":{"a":"a","b":"b","c":"c"}})");
    EXPECT_EQ(observed->events, c.events) << c.operation;
  }
}

}  // namespace

namespace internal {

struct ExecutorTestPeer {
  static const Grouped& collect(Executor& executor, const TypeDef& type,
                                const std::vector<const ast::Field*>& fields) {
    return executor.collect(type, fields);
  }
};

namespace {

TEST(Spread, MergedKeysAreGroupedOncePerType) {
  const auto schema = spread_schema(std::make_shared<Observed>(), SchemaOptions{});
  Request request;
  request.query =
      "{ one { c: children(count: 3) { id } c: children(count: 3) { value ...V } } }\n"
      "fragment V on Item { c: id }";
  auto prepared = prepare(*schema, std::move(request));
  ASSERT_TRUE(prepared);
  const auto& one = std::get<ast::Field>((*prepared)->operation->selection_set.items[0].node);
  std::vector<const ast::Field*> merged;
  for (const auto& selection : one.selection_set.items) {
    merged.push_back(&std::get<ast::Field>(selection.node));
  }
  ASSERT_EQ(merged.size(), 2u);
  Executor executor(*schema, *prepared);
  const TypeDef& item = *schema->type("Item");
  const Grouped& first = ExecutorTestPeer::collect(executor, item, merged);
  // Every item of the list asks again, with the same fields.
  const std::vector<const ast::Field*> again = merged;
  EXPECT_EQ(&ExecutorTestPeer::collect(executor, item, again), &first);
  std::vector<std::string_view> keys;
  for (const auto& [key, fields] : first.groups) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string_view>{"id", "value", "c"}));
  EXPECT_EQ(graphql::run(*schema,
                         "{ one { c: children(count: 2) { id } c: children(count: 2) { value } } }")
                .to_json()
                .dump(),
            R"({"data":{"one":{"c":[{"id":101,"value":101},{"id":102,"value":102}]}}})");
}

}  // namespace
}  // namespace internal

namespace {

// What the resolvers of a field with a large list argument cost the engine: each parse of an id,
// each read of the arguments into the resolvers' form, and the form each resolver was handed.
// Answers as large as asked: `text` a string of that many bytes; `items` that many objects whose
// `name` is a short text and whose `late` waits before it answers (so that items are resolved side
// by side) and `broken` fails. `gate` holds every resolver of `late` until it is opened, and notes
// the requests (their data, a number) that reached it.
struct SizedGate {
  std::atomic<bool> open{true};
  std::mutex mutex;
  std::set<int> reached;
  // The most the heap held while a resolver ran past the gate.
  std::atomic<std::size_t> most_heap{0};
  // The heap when a `stuck` resolver was reached, which then never answers; 0 before.
  std::atomic<std::size_t> stuck_heap{0};
  // The heap blocks that the thread which resolved a `name` last had allocated and freed by then,
  // and that thread; the same of the thread that reached a `stuck` resolver.
  std::atomic<std::uint64_t> allocations_at_name{0};
  std::atomic<std::uint64_t> frees_at_name{0};
  std::atomic<std::thread::id> name_thread{};
  std::atomic<std::uint64_t> allocations_at_stuck{0};
  std::atomic<std::uint64_t> frees_at_stuck{0};
  std::atomic<std::thread::id> stuck_thread{};

  std::size_t reached_count() {
    std::lock_guard lock(mutex);
    return reached.size();
  }
};

std::unique_ptr<Schema> sized_schema(
    SchemaOptions options, std::shared_ptr<SizedGate> gate = std::make_shared<SizedGate>()) {
  auto schema = read_schema(R"(
    type Query { text(bytes: Int!): String  items(count: Int!): [Item!]!
                 records(count: Int!, bytes: Int!): [Item!]! }
    type Subscription { items(count: Int!): [Item!]!  bag(count: Int!): Bag! }
    type Bag { items: [Item!]! }
    type Item { id: Int! name: String! late: Int! broken: Int  stuck(at: Int!): Int
                lump(texts: Int!): Lump!  numbers(count: Int!): Lump!  members(count: Int!): Lump!
                grown_texts(count: Int!, length: Int!): Lump! }
    scalar Lump)",
                            std::move(options));
  EXPECT_TRUE(schema) << schema.error();
  auto built = std::make_unique<Schema>(std::move(*schema));
  // One event: the list of items, as the query's field answers it.
  struct OneList : EventStream {
    explicit OneList(std::int64_t n) : count(n) {}
    awaitable<std::optional<Resolved>> next() override {
      if (std::exchange(sent, true)) co_return std::nullopt;
      co_return Resolved::list(items_of(0, count));
    }
    std::int64_t count;
    bool sent = false;
  };
  field_of(*built->mutable_type("Subscription"), "items").subscribe = [](const ResolveContext& c)
      -> awaitable<std::expected<std::unique_ptr<EventStream>, std::string>> {
    co_return std::make_unique<OneList>(c.args.at("count").get<std::int64_t>());
  };
  // One event: a snapshot, whose answer the field's streams keep until the next.
  struct OneBag : EventStream {
    explicit OneBag(std::int64_t n) : count(n) {}
    awaitable<std::optional<Resolved>> next() override {
      if (std::exchange(sent, true)) co_return std::nullopt;
      co_return Resolved::object(std::make_shared<std::int64_t>(count));
    }
    std::int64_t count;
    bool sent = false;
  };
  FieldDef& bag = field_of(*built->mutable_type("Subscription"), "bag");
  bag.snapshot_items = true;
  bag.subscribe = [](const ResolveContext& c)
      -> awaitable<std::expected<std::unique_ptr<EventStream>, std::string>> {
    co_return std::make_unique<OneBag>(c.args.at("count").get<std::int64_t>());
  };
  field_of(*built->mutable_type("Bag"), "items").resolve_sync = [](const ResolveContext& c) {
    return Resolved::list(items_of(0, c.parent_as<std::int64_t>()));
  };
  TypeDef& query = *built->mutable_type("Query");
  field_of(query, "text").resolve_sync = [](const ResolveContext& c) {
    return Resolved::leaf(std::string(c.args.at("bytes").get<std::size_t>(), 'x'));
  };
  field_of(query, "items").resolve_sync = [](const ResolveContext& c) {
    return Resolved::list(items_of(0, c.args.at("count").get<std::int64_t>()));
  };
  // Items that hold data of their own, as a record read from the system does: each one's name
  // holds `bytes` characters, which none of its fields answers.
  field_of(query, "records").resolve_sync = [](const ResolveContext& c) {
    const auto bytes = c.args.at("bytes").get<std::size_t>();
    std::vector<Resolved> out;
    for (std::int64_t i = 0; i < c.args.at("count").get<std::int64_t>(); ++i) {
      auto item = std::make_shared<Item>(Item{i, std::string(bytes, 'r')});
      // Its block (with the count make_shared keeps beside it) and its name's.
      const std::size_t held = internal::answer_bytes::block(sizeof(Item) + 16) +
                               internal::answer_bytes::text(item->name);
      out.push_back(Resolved::object(std::move(item), {}, held));
    }
    return Resolved::list(std::move(out));
  };
  TypeDef& item = *built->mutable_type("Item");
  field_of(item, "id").resolve_sync = [](const ResolveContext& c) {
    return Resolved::leaf(c.parent_as<Item>().id);
  };
  field_of(item, "name").resolve_sync = [gate](const ResolveContext& c) {
    gate->allocations_at_name.store(zelk::test::allocations_here());
    gate->frees_at_name.store(zelk::test::frees_here());
    gate->name_thread.store(std::this_thread::get_id());
    return Resolved::leaf(fmt::format("item number {:08}", c.parent_as<Item>().id));
  };
  field_of(item, "late").resolve = [gate](const ResolveContext& c) -> awaitable<Resolved> {
    if (const int* request = std::any_cast<int>(&c.data)) {
      std::lock_guard lock(gate->mutex);
      gate->reached.insert(*request);
    }
    while (!gate->open.load()) co_await take_turns(1);
    const std::size_t held = zelk::test::heap_bytes();
    for (std::size_t most = gate->most_heap;
         most < held && !gate->most_heap.compare_exchange_weak(most, held);) {
    }
    co_return Resolved::leaf(c.parent_as<Item>().id);
  };
  field_of(item, "broken").resolve_sync = [](const ResolveContext& c) {
    return Resolved::error(fmt::format("item {} is broken", c.parent_as<Item>().id));
  };
  // Values grown one piece at a time, as a resolver writes what it reads: each keeps the room its
  // last growth left spare.
  field_of(item, "numbers").resolve_sync = [](const ResolveContext& c) {
    Json numbers = Json::array();
    const auto n = c.args.at("count").get<std::int64_t>();
    for (std::int64_t i = 0; i < n; ++i) numbers.push_back(i);
    return Resolved::leaf(std::move(numbers));
  };
  field_of(item, "members").resolve_sync = [](const ResolveContext& c) {
    Json members = Json::object();
    const auto n = c.args.at("count").get<std::int64_t>();
    for (std::int64_t i = 0; i < n; ++i) members["m" + std::to_string(i)] = i;
    return Resolved::leaf(std::move(members));
  };
  field_of(item, "grown_texts").resolve_sync = [](const ResolveContext& c) {
    Json texts = Json::array();
    const auto n = c.args.at("count").get<std::size_t>();
    const auto length = c.args.at("length").get<std::size_t>();
    texts.get_ref<Json::array_t&>().reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      std::string text;
      for (std::size_t j = 0; j < length; ++j) text += static_cast<char>('a' + j % 26);
      texts.push_back(std::move(text));
    }
    return Resolved::leaf(std::move(texts));
  };
  field_of(item, "lump").resolve_sync = [](const ResolveContext& c) {
    Json texts = Json::array();
    const auto n = c.args.at("texts").get<std::int64_t>();
    for (std::int64_t i = 0; i < n; ++i) texts.push_back(fmt::format("item number {:08}", i));
    return Resolved::leaf(std::move(texts));
  };
  field_of(item, "stuck").resolve = [gate](const ResolveContext& c) -> awaitable<Resolved> {
    const std::int64_t id = c.parent_as<Item>().id;
    if (id == c.args.at("at").get<std::int64_t>()) {
      gate->allocations_at_stuck.store(zelk::test::allocations_here());
      gate->frees_at_stuck.store(zelk::test::frees_here());
      gate->stuck_thread.store(std::this_thread::get_id());
      gate->stuck_heap.store(zelk::test::heap_bytes());
      co_await common::sync::sleep(std::chrono::hours(1));
    }
    co_return Resolved::leaf(id);
  };
  EXPECT_TRUE(built->finish());
  return built;
}

SchemaOptions answer_bytes_at_most(std::size_t per_answer, std::size_t all = std::size_t{256} << 20,
                                   std::size_t k = 32,
                                   std::chrono::milliseconds wait = std::chrono::seconds(20)) {
  SchemaOptions o = in_flight(k);
  o.max_response_bytes = per_answer;
  o.max_query_answers_bytes = all;
  o.answer_wait = wait;
  return o;
}

// An answer is counted in bytes as it is built, its values, its errors and the lists it is made
// from, and refused once it would hold more than its limit, with one error that names the limit;
// within it the answer is whole. Items resolved side by side answer as a run in order does.
TEST(AnswerBytes, PastItsLimitAResponseIsRefusedNamingIt) {
  struct Case {
    const char* name;
    SchemaOptions options;
    std::string query;
    // The answer, or the refusal's message.
    std::optional<std::string> refused;
  };
  const std::string by_default = "The response would hold more than 67108864 bytes.";
  const std::string small = "The response would hold more than 65536 bytes.";
  const Case cases[] = {
      {"a text past the default limit", SchemaOptions{},
       "{ text(bytes: " + std::to_string((std::size_t{64} << 20) + 1) + ") }", by_default},
      {"a text within it", SchemaOptions{}, "{ text(bytes: 1000000) }", std::nullopt},
      {"many small values", answer_bytes_at_most(64 << 10), "{ items(count: 1000) { id name } }",
       small},
      {"the same within a larger limit", answer_bytes_at_most(1 << 20),
       "{ items(count: 1000) { id name } }", std::nullopt},
      {"values resolved side by side", answer_bytes_at_most(64 << 10),
       "{ items(count: 1000) { late name } }", small},
      {"errors", answer_bytes_at_most(64 << 10), "{ items(count: 1000) { broken } }", small},
      {"a wide selection", answer_bytes_at_most(64 << 10),
       [] {
         std::string q = "{";
         for (int i = 0; i < 2000; ++i)
           q += " a_rather_long_alias_number_" + std::to_string(i) + ": text(bytes: 1)";
         return q + " }";
       }(),
       small},
  };
  for (const auto& c : cases) {
    // The default figures once; the small ones with items side by side and one after the other.
    const bool by_default = c.options.max_response_bytes == SchemaOptions{}.max_response_bytes;
    for (const std::size_t k : {std::size_t{4}, std::size_t{1}}) {
      if (by_default && k == 1) continue;
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(k) + " at once");
      SchemaOptions options = c.options;
      options.max_in_flight = k;
      const auto schema = sized_schema(options);
      const Response r = run(*schema, c.query);
      if (c.refused) {
        ASSERT_EQ(r.errors.size(), 1u) << outcome(r).substr(0, 300);
        EXPECT_EQ(r.errors[0].message, *c.refused);
        EXPECT_TRUE(r.data.is_null());
      } else {
        EXPECT_TRUE(r.errors.empty()) << outcome(r).substr(0, 300);
        EXPECT_TRUE(r.data.is_object());
      }
    }
  }
}

// The heap blocks the calling thread has allocated and freed so far: read on a runtime's one
// thread before and after a stretch of work, they tell what that work made and let go there,
// which the machine's load cannot move.
struct HeapCallsHere {
  std::uint64_t allocations = zelk::test::allocations_here();
  std::uint64_t frees = zelk::test::frees_here();

  // Blocks made here since, and not let go here: what the work still holds of what it made.
  std::int64_t kept_until(std::uint64_t allocations_then, std::uint64_t frees_then) const {
    return static_cast<std::int64_t>(allocations_then - allocations) -
           static_cast<std::int64_t>(frees_then - frees);
  }
};

// An answer refused past its limit once it has built tens of MiB of values lets them go off the
// runtime, a query's and a subscription event's alike: on a runtime of one thread, which builds
// every value (hundreds of thousands of blocks), that thread frees few of them from the last value
// resolved to the refusal in hand; freeing them there held every task queued behind it for as
// long as the freeing took.
TEST(AnswerBytes, ARefusedAnswersValuesAreLetGoOffTheRuntime) {
  if (!zelk::test::heap_calls_counted()) GTEST_SKIP() << "this build counts no heap calls";
  auto gate = std::make_shared<SizedGate>();
  const auto schema = sized_schema(answer_bytes_at_most(std::size_t{48} << 20), gate);
  // Few items, of many fields each: the list is made at once, its values are many.
  std::string fields;
  for (int i = 0; i < 60; ++i) fields += " a" + std::to_string(i) + ": name";
  const std::string selection = "items(count: 10000) {" + fields + " }";
  struct Case {
    const char* name;
    std::function<awaitable<std::optional<Response>>()> answer;
  };
  const Case cases[] = {
      {"a query",
       [&]() -> awaitable<std::optional<Response>> {
         Request request;
         request.query = "{ " + selection + " }";
         co_return co_await execute(*schema, std::move(request));
       }},
      {"a subscription's event",
       [&]() -> awaitable<std::optional<Response>> {
         Request request;
         request.query = "subscription { " + selection + " }";
         auto stream = execute_stream(*schema, std::move(request));
         co_return co_await stream->next();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::sync::Runtime runtime(common::sync::RuntimeOptions{.worker_threads = 1});
    std::optional<HeapCallsHere> at_start;
    std::uint64_t frees_at_end = 0;
    std::thread::id runtime_thread;
    auto answer = runtime.block_on([&]() -> awaitable<std::optional<Response>> {
      runtime_thread = std::this_thread::get_id();
      at_start.emplace();
      auto r = co_await c.answer();
      frees_at_end = zelk::test::frees_here();
      co_return r;
    }());
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->errors.size(), 1u) << outcome(*answer).substr(0, 300);
    EXPECT_EQ(answer->errors[0].message, "The response would hold more than 50331648 bytes.");
    ASSERT_EQ(gate->name_thread.load(), runtime_thread) << "the values were built elsewhere";
    // What the answer had built and held when it was refused, as the runtime's thread counts it.
    const std::int64_t built =
        at_start->kept_until(gate->allocations_at_name.load(), gate->frees_at_name.load());
    ASSERT_GT(built, 500'000) << "the refused answer had not built much";
    const auto let_go_here = static_cast<std::int64_t>(frees_at_end - gate->frees_at_name.load());
    EXPECT_LT(let_go_here, built / 2) << "the runtime's thread freed " << let_go_here
                                      << " blocks of the " << built << " the refused answer held";
  }
}

// An answer cut short while it is built (a wait beside it that ends first, as a deadline does; its
// task aborted, as when its link closes or its caller goes) lets go of what it had built off the
// runtime, a query's and a subscription event's alike, its items built one after the other or
// side by side: on a runtime of one thread, which built the frames' tens of MiB of values, that
// thread frees few of their blocks from the cut until they have gone. Its share of the budget is
// held until they have gone.
TEST(AnswerBytes, AnAnswerCutShortLetsGoOfWhatItBuiltOffTheRuntime) {
  if (!zelk::test::heap_calls_counted()) GTEST_SKIP() << "this build counts no heap calls";
  enum class Cut : std::uint8_t { WaitEndsFirst, TaskAborted };
  struct Case {
    const char* name;
    bool event;
    Cut cut;
    std::size_t k;
  };
  const Case cases[] = {
      {"a query, a wait ends first", false, Cut::WaitEndsFirst, 1},
      {"a query, its task aborted", false, Cut::TaskAborted, 1},
      {"a query of items side by side, a wait ends first", false, Cut::WaitEndsFirst, 4},
      {"a query of items side by side, its task aborted", false, Cut::TaskAborted, 4},
      {"an event, a wait ends first", true, Cut::WaitEndsFirst, 1},
      {"an event, its task aborted", true, Cut::TaskAborted, 1},
  };
  // The last item never answers: every item before it is built, then the answer is cut. Each
  // item is a lump of many texts, which the resolver makes at once.
  const std::string selection = "items(count: 200) { lump(texts: 1000) stuck(at: 199) }";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<SizedGate>();
    const auto schema = sized_schema(
        answer_bytes_at_most(std::size_t{200} << 20, std::size_t{512} << 20, c.k), gate);
    common::sync::Runtime runtime(common::sync::RuntimeOptions{.worker_threads = 1});
    const std::size_t before = zelk::test::heap_bytes();
    std::optional<HeapCallsHere> at_start;
    std::thread::id runtime_thread;
    auto answer = [&]() -> awaitable<void> {
      runtime_thread = std::this_thread::get_id();
      at_start.emplace();
      Request request;
      if (c.event) {
        request.query = "subscription { " + selection + " }";
        auto stream = execute_stream(*schema, std::move(request));
        (void)co_await stream->next();
      } else {
        request.query = "{ " + selection + " }";
        (void)co_await execute(*schema, std::move(request));
      }
      ADD_FAILURE() << "the answer was not cut";
    };
    std::uint64_t frees_at_cut = 0;
    auto stuck = [&]() -> awaitable<void> {
      while (gate->stuck_heap.load() == 0)
        co_await common::sync::sleep(std::chrono::milliseconds(1));
      frees_at_cut = zelk::test::frees_here();
    };
    // Once let go, the budget holds nothing of it.
    const auto let_go = [&] {
      return schema->query_answers().held() == 0 && schema->event_answers().held() == 0;
    };
    bool gone = false;
    std::uint64_t frees_once_gone = 0;
    ASSERT_TRUE(runtime.block_on(common::sync::spawn(runtime.executor(), [&]() -> awaitable<void> {
                                   if (c.cut == Cut::WaitEndsFirst) {
                                     co_await common::sync::select(answer(), stuck());
                                   } else {
                                     auto task = common::sync::spawn(runtime.executor(), answer);
                                     co_await stuck();
                                     task.abort();
                                   }
                                   gone = co_await common::sync::testing::eventually(
                                       let_go, kEngineTestPatience);
                                   frees_once_gone = zelk::test::frees_here();
                                 }).join()));
    EXPECT_TRUE(gone) << "the budget still holds the answer cut";
    ASSERT_GT(gate->stuck_heap.load(), before + (std::size_t{10} << 20))
        << "the answer cut had not built much";
    ASSERT_EQ(gate->stuck_thread.load(), runtime_thread) << "the answer was built elsewhere";
    const std::int64_t built =
        at_start->kept_until(gate->allocations_at_stuck.load(), gate->frees_at_stuck.load());
    ASSERT_GT(built, 100'000) << "the answer cut had not built much";
    const auto let_go_here = static_cast<std::int64_t>(frees_once_gone - frees_at_cut);
    EXPECT_LT(let_go_here, built / 2) << "the runtime's thread freed " << let_go_here
                                      << " blocks of the " << built << " the answer cut held";
    EXPECT_EQ(schema->query_answers().held(), 0u);
    EXPECT_EQ(schema->event_answers().held(), 0u);
  }
}

// A subscription whose snapshot field keeps a large answer lets it go off the runtime when its
// stream ends: on a runtime of one thread, which built the answer, that thread frees few of its
// blocks from the stream's drop until the answer has gone.
TEST(AnswerBytes, AnEndedStreamsKeptAnswerIsLetGoOffTheRuntime) {
  if (!zelk::test::heap_calls_counted()) GTEST_SKIP() << "this build counts no heap calls";
  const auto schema = sized_schema(SchemaOptions{});
  std::string fields;
  for (int i = 0; i < 60; ++i) fields += " a" + std::to_string(i) + ": name";
  common::sync::Runtime runtime(common::sync::RuntimeOptions{.worker_threads = 1});
  Request request;
  request.query = "subscription { bag(count: 5000) { items {" + fields + " } } }";
  std::unique_ptr<ResponseStream> stream = execute_stream(*schema, std::move(request));
  // The bytes of the answer kept, and the blocks the runtime's thread made for it and still holds.
  const auto [kept, built] =
      runtime.block_on([&]() -> awaitable<std::pair<std::size_t, std::int64_t>> {
        const HeapCallsHere at_start;
        std::size_t bytes = 0;
        {
          auto answer = co_await stream->next_shared();
          if (answer && answer->errors.empty() && answer->held) bytes = answer->held->bytes();
        }
        co_return std::pair{
            bytes, at_start.kept_until(zelk::test::allocations_here(), zelk::test::frees_here())};
      }());
  ASSERT_GT(kept, std::size_t{16} << 20) << "the answer kept is not large";
  ASSERT_GT(built, 500'000) << "the answer kept holds few blocks made on the runtime";
  bool gone = false;
  std::int64_t let_go_here = 0;
  runtime.block_on([&]() -> awaitable<void> {
    const std::uint64_t frees = zelk::test::frees_here();
    stream.reset();
    // Once let go, the event budget holds nothing of it.
    gone = co_await common::sync::testing::eventually(
        [&] { return schema->event_answers().held() == 0; }, kEngineTestPatience);
    let_go_here = static_cast<std::int64_t>(zelk::test::frees_here() - frees);
  }());
  EXPECT_TRUE(gone);
  EXPECT_EQ(schema->event_answers().held(), 0u);
  EXPECT_LT(let_go_here, built / 2) << "the runtime's thread freed " << let_go_here
                                    << " blocks of the " << built << " the kept answer held";
}

// The answers kept at once hold no more than the schema's budget for them, 256 MiB: four answers
// of 60 MiB fit, the fifth waits for room and is refused with one error naming the budget once its
// wait is over, until one of the four goes.
TEST(AnswerBytes, AnswersKeptAtOnceStayWithinTheBudget) {
  const auto schema = sized_schema(SchemaOptions{});
  const std::string query = "{ text(bytes: " + std::to_string(std::size_t{60} << 20) + ") }";
  std::vector<Response> kept;
  for (int i = 0; i < 4; ++i) {
    kept.push_back(run(*schema, query));
    ASSERT_TRUE(kept.back().errors.empty()) << i << ": " << outcome(kept.back()).substr(0, 300);
    EXPECT_EQ(kept.back().data["text"].get_ref<const std::string&>().size(), std::size_t{60} << 20);
  }
  const Response refused = run(*schema, query);
  ASSERT_EQ(refused.errors.size(), 1u) << outcome(refused).substr(0, 300);
  EXPECT_EQ(refused.errors[0].message,
            "The responses being built would hold more than 268435456 bytes together; try again "
            "later.");
  EXPECT_TRUE(refused.data.is_null());
  kept.erase(kept.begin());
  EXPECT_TRUE(run(*schema, query).errors.empty());
}

// An answer that finds the budget spent waits, the oldest only, for bytes given back: it is
// answered once a kept answer goes, and refused with one error naming the budget when none goes
// before its wait is over.
TEST(AnswerBytes, TheOldestAnswerWaitsForBytesGivenBack) {
  const std::string query = "{ text(bytes: 600000) }";
  const std::string refusal =
      "The responses being built would hold more than 1048576 bytes together; try again later.";
  const struct {
    const char* name;
    std::chrono::milliseconds wait;
    bool given_back;
    std::optional<std::string> refused;
  } cases[] = {
      {"a kept answer goes while it waits", kEngineTestPatience, true, std::nullopt},
      {"none goes", std::chrono::milliseconds(50), false, refusal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto schema = sized_schema(answer_bytes_at_most(1 << 20, 1 << 20, 32, c.wait));
    std::optional<Response> kept = run(*schema, query);
    ASSERT_TRUE(kept->errors.empty()) << outcome(*kept).substr(0, 300);
    common::sync::Runtime runtime(common::sync::RuntimeOptions{.worker_threads = 1});
    Request request;
    request.query = query;
    auto second = common::sync::spawn(runtime.executor(), execute(*schema, std::move(request)));
    if (c.given_back) {
      const auto limit = std::chrono::steady_clock::now() + kEngineTestPatience;
      while (schema->query_answers().waiting() == 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_EQ(schema->query_answers().waiting(), 1u);
      kept.reset();
    }
    auto answer = runtime.block_on(second.join());
    ASSERT_TRUE(answer);
    if (c.refused) {
      ASSERT_EQ(answer->errors.size(), 1u) << outcome(*answer).substr(0, 300);
      EXPECT_EQ(answer->errors[0].message, *c.refused);
    } else {
      EXPECT_TRUE(answer->errors.empty()) << outcome(*answer).substr(0, 300);
      EXPECT_EQ(answer->data["text"].get_ref<const std::string&>().size(), 600000u);
    }
    EXPECT_EQ(schema->query_answers().waiting(), 0u);
  }
}

// Many requests built side by side on four threads, all in flight together: what their answers
// hold never passes the budget, however many there are. One answer of about 480 KiB fits a budget
// of 2 MiB; of 24 built at once the oldest to find the budget spent waits for room and is
// answered, most others are refused with one error naming the budget, those answered hold no more
// than it together, and once all are let go the budget is empty again. The answers are kept until
// the end, so one that comes to wait once all the others have ended (each refused one has given
// its bytes back by then) waits for nothing: its request is ended there, as a deadline would.
TEST(AnswerBytes, AnswersBuiltSideBySideStayWithinTheBudget) {
  constexpr std::size_t kBudget = 2 << 20;
  constexpr int kRequests = 24;
  const std::string query = "{ items(count: 1500) { id late name } }";
  const std::string over_budget =
      "The responses being built would hold more than 2097152 bytes together; try again later.";
  auto gate = std::make_shared<SizedGate>();
  // Longer than the test: the oldest waits until bytes are given back, however long the machine
  // takes to give them.
  const auto schema =
      sized_schema(answer_bytes_at_most(16 << 20, kBudget, 8, kEngineTestPatience), gate);
  const Response alone = run(*schema, query);
  ASSERT_TRUE(alone.errors.empty()) << outcome(alone).substr(0, 300);
  ASSERT_TRUE(alone.held);
  EXPECT_GT(alone.held->bytes(), std::size_t{400} << 10);
  EXPECT_LT(alone.held->bytes(), kBudget / 3);

  gate->open = false;
  common::sync::Runtime runtime(common::sync::RuntimeOptions{.worker_threads = 4});
  const std::size_t before = zelk::test::heap_bytes();
  std::atomic<int> ended = 0;
  std::vector<common::sync::JoinHandle<Response>> requests;
  for (int i = 0; i < kRequests; ++i) {
    Request request;
    request.query = query;
    request.data = i;
    requests.push_back(common::sync::spawn(
        runtime.executor(),
        [&schema, &ended, request = std::move(request)]() -> awaitable<Response> {
          Response r = co_await execute(*schema, request);
          ++ended;
          co_return r;
        }));
  }
  // Every request has reached its items' first wait, or was refused before, or is the oldest that
  // waits for room (for the bytes of those at the gate), when the gate opens.
  const AnswerBudget& budget = schema->query_answers();
  const auto in_flight = [&] { return gate->reached_count() + ended.load() + budget.waiting(); };
  const auto patience = std::chrono::steady_clock::now() + kEngineTestPatience;
  while (in_flight() < kRequests && std::chrono::steady_clock::now() < patience) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(in_flight(), static_cast<std::size_t>(kRequests));
  gate->open = true;
  // Every request ends, or all the others have and it waits for the answers kept.
  while (!(ended.load() == kRequests || (ended.load() == kRequests - 1 && budget.waiting() == 1)) &&
         std::chrono::steady_clock::now() < patience) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(ended.load(), kRequests - 1) << "the requests did not end";
  std::vector<Response> answers;
  std::size_t cut = 0;
  for (auto& request : requests) {
    // One that ends between the look and the abort answers all the same: cut is what the join
    // says, not what the look said.
    if (!request.is_finished()) request.abort();
    auto joined = runtime.block_on(request.join());
    if (joined) {
      answers.push_back(std::move(*joined));
    } else {
      ++cut;
    }
  }
  EXPECT_LE(cut, 1u);
  std::size_t whole = 0;
  for (const auto& r : answers) {
    if (r.errors.empty()) {
      ++whole;
      ASSERT_EQ(r.data["items"].size(), 1500u);
      ASSERT_TRUE(r.held);
    } else {
      ASSERT_EQ(r.errors.size(), 1u) << outcome(r).substr(0, 300);
      EXPECT_EQ(r.errors[0].message, over_budget);
    }
  }
  EXPECT_GE(whole, 1u);
  EXPECT_LE(whole, 4u);
  // What the request ended while it waited had built is let go, and its share of the budget with
  // it: the budget holds the answers kept.
  std::size_t kept_bytes = alone.held->bytes();
  for (const auto& r : answers) kept_bytes += r.held ? r.held->bytes() : 0;
  const auto until = std::chrono::steady_clock::now() + kEngineTestPatience;
  while (budget.held() != kept_bytes && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(budget.held(), kept_bytes);
  // What the answers kept hold in memory, as the heap counts it, and the most it grew while they
  // were built: within the budget, and past it by no more than a fixed base for what the 24
  // requests hold besides their answers (documents, frames, the executors' state).
  constexpr std::size_t kBase = 1 << 20;
  const std::size_t with_answers = zelk::test::heap_bytes();
  answers.clear();
  const std::size_t without = zelk::test::heap_bytes();
  EXPECT_LE(with_answers - without, kBudget);
  EXPECT_LE(gate->most_heap.load() - before, kBudget + kBase);
  EXPECT_EQ(schema->query_answers().held(), alone.held->bytes());
}

// What the answers built at once hold in the heap, at its highest while they are built, answered
// and refused, stays within the budget, 32 MiB, and a margin, flat from 4 answers at once to 8:
// their values are counted as the heap holds them, with the room that values grown one piece at
// a time keep spare (a list of numbers, an object of members, texts), not as their contents. So
// the answers kept at once are as many as the budget holds. Counted by their contents they were
// twice the budget. The figure is the heap's bytes in use as the allocator's hooks count every
// block, at its highest since the answers began.
TEST(AnswerBytes, AnswersBuiltAtOnceHoldNoMoreThanTheBudgetInTheHeap) {
  if (!zelk::test::heap_calls_counted()) GTEST_SKIP() << "this build counts no heap calls";
  constexpr std::size_t kBudget = std::size_t{32} << 20;
  // What the heap holds besides the answers' values: the runtime, the requests' documents and
  // frames, the items each list is made from, their arguments. Flat: the same for 8 answers as
  // for 4.
  constexpr std::int64_t kMargin = std::int64_t{4} << 20;
  const std::string over_budget =
      "The responses being built would hold more than 33554432 bytes together; try again later.";
  struct Case {
    const char* name;
    std::string query;
  };
  // Each answer holds about 13 MiB: counted by their contents, four fit the budget at once.
  const Case cases[] = {
      {"lists of numbers", "{ items(count: 800) { numbers(count: 513) } }"},
      {"objects of members", "{ items(count: 270) { members(count: 513) } }"},
      {"texts", "{ items(count: 800) { grown_texts(count: 16, length: 481) } }"},
      // Items that hold 8 KiB each of their own, 3.2 MiB an answer, while the answer is built
      // from them: counted with it, as their resolver says what they hold. Uncounted, they were
      // held beside values that took the whole budget: 8 answers at once went 10 MiB past it.
      {"items that hold data",
       "{ items: records(count: 400, bytes: 8192) { id numbers(count: 513) } }"},
  };
  for (const Case& c : cases) {
    for (const int at_once : {4, 8}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(at_once) + " at once");
      // The oldest answer that finds the budget spent waits for the others' refusals; one that
      // comes to wait for the answers kept (given back only once all have ended) is refused after
      // it.
      const auto schema = sized_schema(
          answer_bytes_at_most(std::size_t{64} << 20, kBudget, 4, std::chrono::seconds(2)));
      // One thread: the answers' steps follow one another as the engine's turns order them, so the
      // heap's highest point is one of that sequence, not of how the machine's scheduler ran
      // several threads at once.
      common::sync::Runtime runtime(common::sync::RuntimeOptions{.worker_threads = 1});
      zelk::test::reset_heap_peak();
      const std::int64_t before = zelk::test::heap_in_use();
      std::vector<common::sync::JoinHandle<Response>> requests;
      for (int i = 0; i < at_once; ++i) {
        Request request;
        request.query = c.query;
        requests.push_back(
            common::sync::spawn(runtime.executor(), execute(*schema, std::move(request))));
      }
      std::vector<Response> kept;
      int answered = 0;
      for (auto& request : requests) {
        auto joined = runtime.block_on(request.join());
        ASSERT_TRUE(joined);
        if (joined->errors.empty()) {
          ++answered;
          EXPECT_TRUE(joined->data["items"].is_array());
        } else {
          ASSERT_EQ(joined->errors.size(), 1u) << outcome(*joined).substr(0, 300);
          EXPECT_EQ(joined->errors[0].message, over_budget);
        }
        kept.push_back(std::move(*joined));
      }
      const std::int64_t most = zelk::test::heap_peak() - before;
      EXPECT_GE(answered, 1);
      EXPECT_LE(schema->query_answers().held(), kBudget);
      EXPECT_LE(most, static_cast<std::int64_t>(kBudget) + kMargin)
          << answered << " answered; the heap grew by " << (most >> 10) << " KiB at its highest";
      kept.clear();
      EXPECT_EQ(schema->query_answers().held(), 0u);
    }
  }
}

struct ArgumentWork {
  std::size_t parses = 0;
  std::size_t reads = 0;
  std::size_t resolves = 0;
  std::set<const void*> forms;
};

// `parents` objects, each with `pick(ids:)`: its ids parsed one by one (a scalar of its own), read
// into a count, and answered from that count.
std::unique_ptr<Schema> argument_schema(std::shared_ptr<ArgumentWork> work, int parents) {
  auto built = read_schema(R"(
    scalar Id
    type Query { parents: [Parent!]! }
    type Parent { pick(ids: [Id!]): Int }
  )");
  EXPECT_TRUE(built) << built.error();
  auto schema = std::make_unique<Schema>(std::move(*built));
  schema->mutable_type("Id")->parse = [work](const Json& v) -> std::expected<Json, std::string> {
    ++work->parses;
    if (!v.is_number_integer()) return std::unexpected("not an id");
    return v;
  };
  schema->mutable_type("Query")->fields[0].resolve_sync = [parents](const ResolveContext&) {
    std::vector<Resolved> out;
    for (int i = 0; i < parents; ++i) out.push_back(Resolved::object(std::make_shared<int>(i)));
    return Resolved::list(std::move(out));
  };
  FieldDef& pick = schema->mutable_type("Parent")->fields[0];
  pick.read_args =
      [work](const Json& args) -> std::expected<std::shared_ptr<const void>, std::string> {
    ++work->reads;
    const auto ids = args.find("ids");
    if (ids == args.end() || !ids->is_array()) return std::unexpected("no ids");
    return std::make_shared<const std::size_t>(ids->size());
  };
  pick.resolve_sync = [work](const ResolveContext& c) {
    ++work->resolves;
    const auto* count = c.args_read_as<std::size_t>();
    if (!count) return Resolved::error("nothing read");
    work->forms.insert(count);
    return Resolved::leaf(Json(*count));
  };
  EXPECT_TRUE(schema->finish());
  return schema;
}

// A large list argument under many parents: coerced (each id parsed) and read once for each field
// of the document, whether written in the document or given as a variable, not once per parent;
// every parent's resolver is handed that one form. A list that cannot be read fails each parent's
// field with its message.
TEST(Arguments, ALargeListUnderManyParentsIsCoercedOnce) {
  constexpr int kParents = 200;
  constexpr int kIds = 500;
  std::string ids = "[";
  for (int i = 0; i < kIds; ++i) ids += (i ? ", " : "") + std::to_string(i);
  ids += "]";
  const struct {
    const char* name;
    std::string query;
    Json variables;
    // Fields of the document that take the list, each coerced and read once.
    std::size_t fields;
    // Ids parsed: those of a literal by validation and once more by its coercion, those of a
    // variable once, as the request's variables are coerced.
    std::size_t parses;
  } cases[] = {
      {"literal", "{ parents { pick(ids: " + ids + ") } }", Json(), 1, 2 * kIds},
      {"variable", "query($ids: [Id!]) { parents { pick(ids: $ids) } }",
       Json{{"ids", Json::parse(ids)}}, 1, kIds},
      {"two aliases", "{ parents { a: pick(ids: " + ids + ") b: pick(ids: " + ids + ") } }", Json(),
       2, 4 * kIds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto work = std::make_shared<ArgumentWork>();
    const auto schema = argument_schema(work, kParents);
    Request request;
    request.query = c.query;
    request.variables = c.variables;
    const Response r = run(*schema, std::move(request));
    ASSERT_TRUE(r.errors.empty()) << r.to_json().dump().substr(0, 300);
    ASSERT_EQ(r.data["parents"].size(), static_cast<std::size_t>(kParents));
    for (const auto& p : r.data["parents"]) {
      for (const auto& [key, value] : p.items()) EXPECT_EQ(value, kIds) << key;
    }
    EXPECT_EQ(work->parses, c.parses);
    EXPECT_EQ(work->reads, c.fields);
    EXPECT_EQ(work->resolves, c.fields * kParents);
    EXPECT_EQ(work->forms.size(), c.fields);
  }

  auto work = std::make_shared<ArgumentWork>();
  const auto schema = argument_schema(work, kParents);
  const Response r = run(*schema, "{ parents { pick } }");
  ASSERT_EQ(r.errors.size(), static_cast<std::size_t>(kParents));
  EXPECT_EQ(r.errors[0].message, "no ids");
  EXPECT_EQ(r.data["parents"][0], Json::parse(R"({"pick":null})"));
  EXPECT_EQ(work->reads, 1u);
  EXPECT_EQ(work->resolves, 0u);
}

// Work that grows with the request leaves the runtime's threads: reading and checking a large
// document, and taking a large list argument, on a runtime of one thread. Before the first
// resolver runs, that thread has asked the heap for far fewer bytes than reading the document
// takes (read there, it asks for all of them). From then on a ticker takes a turn whenever that
// thread is free, and the argument's reader waits until it has seen the ticker move, which on the
// runtime's one thread it would see stand still. A small document and small arguments are taken at
// once, on the runtime's thread.
TEST(Arguments, LargeRequestsAreTakenOffTheRuntimesThreads) {
  struct Seen {
    std::atomic<std::uint64_t> ticks = 0;
    // The heap bytes the first resolver's thread had asked for by then, and that thread.
    std::atomic<bool> resolved = false;
    std::atomic<std::uint64_t> bytes_at_first_resolver = 0;
    std::atomic<std::thread::id> first_resolver_thread{};
    // Told when the first resolver runs: the ticker starts then.
    std::atomic<common::sync::Notify*> first_resolved{nullptr};
    std::atomic<int> reads = 0;
    std::atomic<int> reads_that_saw_ticks = 0;
    // How long a read waits to see the ticker move.
    std::atomic<std::chrono::milliseconds> patience{std::chrono::milliseconds(0)};
  };
  auto seen = std::make_shared<Seen>();
  auto built = read_schema(R"(
    type Query { parents: [Parent!]! }
    type Parent { count(ids: [Int!]): Int }
  )");
  ASSERT_TRUE(built) << built.error();
  Schema schema(std::move(*built));
  schema.mutable_type("Query")->fields[0].resolve_sync = [seen](const ResolveContext&) {
    if (!seen->resolved.exchange(true)) {
      seen->bytes_at_first_resolver = engine_test_bytes_allocated;
      seen->first_resolver_thread = std::this_thread::get_id();
      if (common::sync::Notify* resolved = seen->first_resolved.load()) resolved->notify_one();
    }
    return Resolved::list(
        {Resolved::object(std::make_shared<int>(0)), Resolved::object(std::make_shared<int>(1))});
  };
  FieldDef& count = schema.mutable_type("Parent")->fields[0];
  count.read_args =
      [seen](const Json& args) -> std::expected<std::shared_ptr<const void>, std::string> {
    ++seen->reads;
    const std::uint64_t from = seen->ticks.load();
    const auto deadline = std::chrono::steady_clock::now() + seen->patience.load();
    while (seen->ticks.load() < from + 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    if (seen->ticks.load() >= from + 3) ++seen->reads_that_saw_ticks;
    return std::make_shared<const std::size_t>(args.at("ids").size());
  };
  count.resolve_sync = [](const ResolveContext& c) {
    return Resolved::leaf(Json(*c.args_read_as<std::size_t>()));
  };
  ASSERT_TRUE(schema.finish());

  const struct {
    const char* name;
    std::size_t ids;
    bool off_the_runtime;
    // Long for a read that should see the ticker; for one that should not, what shows it stood.
    std::chrono::milliseconds patience;
  } cases[] = {{"large", 50'000, true, kEngineTestPatience},
               {"small", 3, false, std::chrono::milliseconds(200)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen->ticks = 0;
    seen->resolved = false;
    seen->reads = 0;
    seen->reads_that_saw_ticks = 0;
    seen->patience = c.patience;
    std::string ids;
    for (std::size_t i = 0; i < c.ids; ++i) ids += (i ? ", " : "") + std::to_string(i);
    const std::string query = "{ parents { count(ids: [" + ids + "]) } }";
    // The bytes reading and checking the document asks the heap for, counted on this thread.
    std::uint64_t document_bytes = 0;
    {
      Request alone;
      alone.query = query;
      const std::uint64_t before = engine_test_bytes_allocated;
      const auto prepared = internal::prepare(schema, std::move(alone));
      document_bytes = engine_test_bytes_allocated - before;
      ASSERT_TRUE(prepared);
    }
    common::sync::Runtime rt(common::sync::RuntimeOptions{.worker_threads = 1});
    std::atomic<bool> done = false;
    common::sync::Notify first_resolved;
    seen->first_resolved = &first_resolved;
    auto ticker = common::sync::spawn(rt.executor(), [seen, &done]() -> awaitable<void> {
      co_await seen->first_resolved.load()->notified();
      while (!done.load()) {
        ++seen->ticks;
        co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                   boost::asio::use_awaitable);
      }
    });
    std::thread::id runtime_thread;
    std::uint64_t bytes_at_start = 0;
    Request request;
    request.query = query;
    const Response r = rt.block_on([&]() -> awaitable<Response> {
      runtime_thread = std::this_thread::get_id();
      bytes_at_start = engine_test_bytes_allocated;
      co_return co_await execute(schema, std::move(request));
    }());
    done = true;
    ticker.abort();  // should no resolver have run
    (void)rt.block_on(ticker.join());
    seen->first_resolved = nullptr;
    ASSERT_TRUE(r.errors.empty()) << r.to_json().dump().substr(0, 300);
    EXPECT_EQ(r.data["parents"][1]["count"], c.ids);
    EXPECT_EQ(seen->reads.load(), 1);
    if (c.off_the_runtime) {
      EXPECT_EQ(seen->reads_that_saw_ticks.load(), 1);
      if (kEngineTestBytesCounted) {
        ASSERT_EQ(seen->first_resolver_thread.load(), runtime_thread);
        ASSERT_GT(document_bytes, std::uint64_t{1} << 20) << "the document is read into few bytes";
        const std::uint64_t asked_here = seen->bytes_at_first_resolver.load() - bytes_at_start;
        EXPECT_LT(asked_here, document_bytes / 2)
            << "the runtime's thread asked for " << asked_here
            << " bytes before the first resolver; reading the document asks for " << document_bytes;
      }
    } else {
      EXPECT_EQ(seen->reads_that_saw_ticks.load(), 0);
    }
  }
  if (!kEngineTestBytesCounted) {
    GTEST_SKIP() << "this build has no allocator hooks: where the document was read is unchecked";
  }
}

// The CPU time of this process (every thread: a large document is prepared on the blocking pool).
std::chrono::nanoseconds process_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// An object of keys the document chooses, as a JSON-object argument, costs each key the same
// time from 10,000 keys to 90,000: each is appended, not looked for among all those before it
// (which makes a key of the larger object cost nine times one of the smaller). The object arrives
// whole, its keys in their order, whether written in the document or given as a variable.
// The time is the process's CPU time, the least of three runs, so that a busy machine's waits do
// not count; only the ratio of the two sizes is looked at.
TEST(Arguments, AnObjectOfManyKeysCostsEachKeyTheSame) {
  SchemaOptions options;
  options.parse.max_bytes = 4 << 20;
  options.parse.max_tokens = 1'000'000;
  options.max_validation_steps = 10'000'000;
  auto built = read_schema(R"(
    scalar Obj
    type Query { keys(obj: Obj): String! })",
                           std::move(options));
  ASSERT_TRUE(built) << built.error();
  built->mutable_type("Obj")->parse = [](const Json& v) -> std::expected<Json, std::string> {
    return v;
  };
  built->mutable_type("Query")->fields[0].resolve_sync = [](const ResolveContext& c) {
    const Json& obj = c.args.at("obj");
    // How many keys, the first and the last.
    return Resolved::leaf(
        fmt::format("{} {} {}", obj.size(), obj.begin().key(), std::prev(obj.end()).key()));
  };
  Schema& schema = *built;
  ASSERT_TRUE(schema.finish());

  const auto request_of = [](bool literal, std::size_t keys) {
    Request r;
    if (literal) {
      r.query = "{ keys(obj: {";
      for (std::size_t i = 0; i < keys; ++i) r.query += fmt::format(" k{}: {}", i, i);
      r.query += " }) }";
    } else {
      r.query = "query($o: Obj) { keys(obj: $o) }";
      // Appended as the request's reader does: the object's own insertion searches every key.
      Json o = Json::object();
      auto& members = static_cast<Json::object_t::Container&>(o.get_ref<Json::object_t&>());
      for (std::size_t i = 0; i < keys; ++i) members.emplace_back(fmt::format("k{}", i), i);
      r.variables = {{"o", std::move(o)}};
    }
    return r;
  };
  // The least CPU time of three runs for one key.
  const auto per_key = [&](bool literal, std::size_t keys) {
    std::chrono::nanoseconds least = std::chrono::nanoseconds::max();
    for (int i = 0; i < 3; ++i) {
      Request r = request_of(literal, keys);
      const auto from = process_cpu_time();
      const Response answer = run(schema, std::move(r));
      least = std::min(least, process_cpu_time() - from);
      EXPECT_TRUE(answer.errors.empty()) << answer.to_json().dump().substr(0, 300);
      EXPECT_EQ(answer.data["keys"], fmt::format("{} k0 k{}", keys, keys - 1));
    }
    return std::chrono::duration<double>(least).count() / static_cast<double>(keys);
  };
  for (const bool literal : {true, false}) {
    SCOPED_TRACE(literal ? "a literal" : "a variable");
    const double small = per_key(literal, 10'000);
    const double large = per_key(literal, 90'000);
    EXPECT_LT(large / small, 3.0) << "a key of 10,000 " << small * 1e9 << " ns, of 90,000 "
                                  << large * 1e9 << " ns";
  }
}

TEST(Schema, FinishRefusesBrokenTypes) {
  struct Case {
    const char* sdl;
    const char* error;
  };
  const Case cases[] = {
      {"type Query { a: Missing }", "Field \"Query.a\" has no output type named \"Missing\"."},
      {"type Query { a: Int } type Query { b: Int }", "Type \"Query\" is defined more than once."},
      {"type Query { a(x: Query): Int }", "Argument \"Query.a(x:)\" has no input type."},
      {"type Query { a: U } union U = Query | Int",
       "Union \"U\" member \"Int\" is not an object type."},
      {"type Query { a: Int } input I @oneOf { x: Int! }",
       "OneOf input field \"I.x\" must be nullable and have no default."},
      {"type Query implements Node { a: Int } interface Node { id: ID }",
       "Interface field \"Node.id\" is missing from \"Query\"."},
      {"type Other { a: Int }", "Root type \"Query\" is not an object type."},
  };
  for (const auto& c : cases) {
    auto s = build_schema(c.sdl);
    ASSERT_FALSE(s) << c.sdl;
    EXPECT_EQ(s.error(), c.error) << c.sdl;
  }
}

TEST(Errors, DebugFormNamesEveryPart) {
  Error e;
  e.message = "boom";
  e.locations = {{2, 3}};
  e.path = {std::string("a"), std::size_t{1}};
  e.extensions = {{"code", "X"}};
  EXPECT_EQ(
      e.debug(),
      R"(Error { message: "boom", locations: [Pos(2:3)], path: ["a", 1], extensions: {"code":"X"} })");
  EXPECT_EQ(
      e.to_json().dump(),
      R"({"message":"boom","locations":[{"line":2,"column":3}],"path":["a",1],"extensions":{"code":"X"}})");
  // Bytes that are not UTF-8 (a file's or an answer's, carried into a message) are shown replaced.
  e.message = "bad \xff";
  e.path = {std::string("k\xfe")};
  e.extensions = {{"why", "\xc3"}};
  EXPECT_EQ(
      e.debug(),
      "Error { message: \"bad \xef\xbf\xbd\", locations: [Pos(2:3)], path: [\"k\xef\xbf\xbd\"], "
      "extensions: {\"why\":\"\xef\xbf\xbd\"} }");
}

}  // namespace
}  // namespace graphql
