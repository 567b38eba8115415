#pragma once
// Test support for the Docker object types: a schema made of one module's types and one root
// field `r` answering a given value, run as the graph runs it; answers are compared with their
// objects' keys sorted, since the engine's key order is not what these tests check.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "common/sync/runtime.hpp"
#include "daemon/core/sys_graph/objects/docker/record/record.hpp"
#include "graphql/execution.hpp"

namespace zelkd::core::sys_graph::objects::docker::testing {

inline common::sync::Runtime& test_runtime() {
  static common::sync::Runtime rt(common::sync::RuntimeOptions{.worker_threads = 1});
  return rt;
}

// `register_types` adds the module's types; `root_type` is the root field's type reference.
inline std::string run_query(const std::function<void(SchemaParts&)>& register_types,
                             const std::string& root_type, graphql::Resolved value,
                             const std::string& query) {
  SchemaParts parts;
  register_types(parts);
  parts.query_field(QueryField::Docker, "r: " + root_type,
                    [value = std::move(value)](const graphql::ResolveContext&)
                        -> boost::asio::awaitable<graphql::Resolved> { co_return value; });
  auto schema = parts.build(std::any{});
  if (!schema) return "schema: " + schema.error();
  graphql::Request request;
  request.query = query;
  auto response = test_runtime().block_on(graphql::execute(**schema, std::move(request)));
  return response.to_json().dump();
}

// The JSON text with every object's keys sorted (a text that does not parse stays as it is).
inline std::string sorted(const std::string& json) {
  auto parsed = nlohmann::json::parse(json, nullptr, false);
  return parsed.is_discarded() ? json : parsed.dump();
}

// A decoded record (asserting that the text parses) shared as the Engine client hands it over.
inline std::shared_ptr<const Json> record(std::string_view text) {
  auto parsed = common::json::parse(text);
  if (!parsed) throw std::runtime_error("fixture does not parse: " + parsed.error().display());
  return std::make_shared<const Json>(std::move(*parsed));
}

}  // namespace zelkd::core::sys_graph::objects::docker::testing
