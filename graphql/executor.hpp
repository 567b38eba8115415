#pragma once
// The engine's executor, shared by one-shot and stream execution; not part of its interface.

#include <any>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "graphql/execution.hpp"
#include "graphql/schema.hpp"

namespace graphql::internal {

// A request that parsed, validated and had its variables coerced.
struct Prepared {
  ast::Document document;
  const ast::Operation* operation = nullptr;
  Json variables = Json::object();
  std::any data;
  Resolved root;
};

std::expected<std::shared_ptr<Prepared>, Response> prepare(const Schema& schema, Request request);
// Runs a prepared query or mutation; a subscription answers the one-shot refusal.
boost::asio::awaitable<Response> run(const Schema& schema, std::shared_ptr<Prepared> prepared);

struct Grouped {
  // Response keys in selection order, each with the fields that answer it.
  std::vector<std::pair<std::string_view, std::vector<const ast::Field*>>> groups;
  // Indexes into `groups` in the order keys are written.
  std::vector<std::size_t> order;
  // Whether resolving this selection may wait (an awaitable resolver in it or below it), once
  // known; found once per grouping.
  std::optional<bool> may_wait;
};

// Where one strand of resolution records what it finds: its response path and its errors.
struct Trail {
  std::vector<PathSegment>& path;
  std::vector<Error>& errors;
};

// The response field budget ran out.
struct ResponseTooLarge {};

class Executor {
 public:
  // A large list is resolved with turns for the rest of the executor every `kItemsPerTurn` items,
  // or about every `kTurnEvery`: its resolution does not hold its thread (on the daemon's runtime,
  // every timer and socket of the context waits behind a running handler) for its whole length.
  static constexpr std::size_t kItemsPerTurn = 256;
  static constexpr std::chrono::microseconds kTurnEvery{1000};

  using CollectCache =
      std::unordered_map<const void*, std::unordered_map<const TypeDef*, std::unique_ptr<Grouped>>>;

  Executor(const Schema& schema, std::shared_ptr<const Prepared> prepared);

  // The groupings made so far, for the next Executor over the same prepared request: every event
  // of a subscription field groups its fields the same way, so they are grouped once per stream.
  CollectCache take_collect_cache() { return std::move(cache_); }
  void adopt_collect_cache(CollectCache cache) { cache_ = std::move(cache); }

  const Grouped& collect_root(const TypeDef& type, const ast::SelectionSet& set);

  // Fills `out` with the object; false when a non-null failure reaches this object.
  boost::asio::awaitable<bool> selection_set(const TypeDef& type, const Resolved& parent,
                                             const Grouped& grouped, Json& out);
  // Completes one value of `type`; false when the null must travel further up.
  boost::asio::awaitable<bool> complete(const ast::TypeRef& type, const TypeDef& parent_type,
                                        const FieldDef& def,
                                        const std::vector<const ast::Field*>& fields,
                                        Resolved value, Json& out);

  // The same with the trail a value is resolved on.
  boost::asio::awaitable<bool> selection_set(Trail trail, const TypeDef& type,
                                             const Resolved& parent, const Grouped& grouped,
                                             Json& out);
  boost::asio::awaitable<bool> complete(Trail trail, const ast::TypeRef& type,
                                        const TypeDef& parent_type, const FieldDef& def,
                                        const std::vector<const ast::Field*>& fields,
                                        Resolved value, Json& out);

  std::vector<Error>& errors() { return errors_; }
  std::vector<PathSegment>& path() { return path_; }
  const Json& variables() const { return prepared_->variables; }
  const std::any& data() const { return prepared_->data; }
  const Schema& schema() const { return schema_; }

 private:
  const Grouped& collect(const TypeDef& type, const std::vector<const ast::Field*>& fields);
  const FieldDef* field_def(const TypeDef& type, std::string_view name) const;
  void field_error(Trail trail, std::string message, const ast::Field& at);

  // A value resolved beside others: its own path (a copy of the parent's plus its segment) and
  // errors, merged into the parent's in order once all are done.
  struct Branch {
    std::vector<PathSegment> path;
    std::vector<Error> errors;
    char ok = 1;
    Trail trail() { return {path, errors}; }
  };

  // Resolves and completes the group `index` of `grouped` into `out`; `present` is cleared for a
  // field unknown to the type. False when the null must travel further up.
  boost::asio::awaitable<bool> field(Trail trail, const TypeDef& type, const Resolved& parent,
                                     const Grouped& grouped, std::size_t index, Json& out,
                                     char& present);
  boost::asio::awaitable<void> field_branch(Branch& branch, const TypeDef& type,
                                            const Resolved& parent, const Grouped& grouped,
                                            std::size_t index, Json& out, char& present);
  boost::asio::awaitable<void> item_branch(Branch& branch, const ast::TypeRef& type,
                                           const TypeDef& parent_type, const FieldDef& def,
                                           const std::vector<const ast::Field*>& fields,
                                           Resolved value, Json& out);
  // Whether resolving the selection, or a value of `def`'s type under `fields`, may wait: only
  // then is it worth resolving beside its siblings.
  bool may_wait(const TypeDef& type, const Grouped& grouped);
  bool may_wait(const TypeDef& type, const Grouped& grouped, std::size_t index);
  bool value_may_wait(const FieldDef& def, const std::vector<const ast::Field*>& fields);

  void collect_into(const TypeDef& type, const ast::SelectionSet& set, Grouped& g,
                    std::unordered_map<std::string_view, std::size_t>& index,
                    std::vector<std::string_view>& visited);
  bool included(const std::vector<ast::Directive>& directives) const;
  void finish_order(Grouped& g) const;
  bool complete_leaf(Trail trail, const TypeDef& t, const ast::Field& at, const Resolved& value,
                     Json& out);
  void count_field();
  // Before each list item: a turn through the executor when one is due.
  boost::asio::awaitable<void> take_turn();

  const Schema& schema_;
  std::shared_ptr<const Prepared> prepared_;
  std::vector<Error> errors_;
  std::vector<PathSegment> path_;
  std::size_t fields_ = 0;
  std::size_t items_since_turn_ = 0;
  std::chrono::steady_clock::time_point turn_at_{};  // when the items since the last turn began
  CollectCache cache_;
  std::vector<std::unique_ptr<Grouped>> uncached_;
};

}  // namespace graphql::internal
