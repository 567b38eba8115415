#pragma once
// The engine's executor, shared by one-shot and stream execution; not part of its interface.

#include <any>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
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
};

// The response field budget ran out.
struct ResponseTooLarge {};

class Executor {
 public:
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

  std::vector<Error>& errors() { return errors_; }
  std::vector<PathSegment>& path() { return path_; }
  const Json& variables() const { return prepared_->variables; }
  const std::any& data() const { return prepared_->data; }
  const Schema& schema() const { return schema_; }

 private:
  const Grouped& collect(const TypeDef& type, const std::vector<const ast::Field*>& fields);
  const FieldDef* field_def(const TypeDef& type, std::string_view name) const;
  void field_error(std::string message, const ast::Field& at);

  void collect_into(const TypeDef& type, const ast::SelectionSet& set, Grouped& g,
                    std::unordered_map<std::string_view, std::size_t>& index,
                    std::vector<std::string_view>& visited);
  bool included(const std::vector<ast::Directive>& directives) const;
  void finish_order(Grouped& g) const;
  bool complete_leaf(const TypeDef& t, const ast::Field& at, const Resolved& value, Json& out);
  void count_field();

  const Schema& schema_;
  std::shared_ptr<const Prepared> prepared_;
  std::vector<Error> errors_;
  std::vector<PathSegment> path_;
  std::size_t fields_ = 0;
  CollectCache cache_;
  std::vector<std::unique_ptr<Grouped>> uncached_;
};

}  // namespace graphql::internal
