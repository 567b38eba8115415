#pragma once
// A schema from SDL text whose resolvers read a JSON root value: a field answers the member of
// its parent object named like it; {"__error": "text"} fails the field with that text;
// {"__arguments": true} answers the field's coerced arguments as JSON text; an object's
// "__typename" member names its type where the field's type is abstract. A subscription field
// answers the elements of its array one event at a time. Used by graphql_run and the tests.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graphql/error.hpp"
#include "graphql/schema.hpp"

namespace graphql::tool {

std::expected<std::unique_ptr<Schema>, std::string> json_root_schema(std::string_view sdl,
                                                                     SchemaOptions options = {});

struct RunInput {
  std::string document;
  Json root = Json::object();
  Json variables = Json::object();
  std::optional<std::string> operation_name;
};

// Answers the document on a fresh runtime: one response for a query or mutation, one per event
// for a subscription.
std::vector<Json> run(const Schema& schema, RunInput input);

}  // namespace graphql::tool
