#pragma once
// Helpers shared by the engine's own files; not part of its interface.

#include <expected>
#include <string>
#include <unordered_map>

#include "common/hash/keyed_hash.hpp"
#include "graphql/ast.hpp"
#include "graphql/schema.hpp"

namespace graphql::internal {

std::expected<TypeDef, std::string> convert(const ast::TypeDefinition& def);
DirectiveDef convert(const ast::DirectiveDefinition& def);
InputValue convert(const ast::InputValueDefinition& def);

// Input coercion (values.cpp).
// The coerced values of a request's variables, found by name in constant time whatever names
// the document chose.
using VariableValues = common::hash::KeyedMap<Json>;
// A literal checked against a type with no variables at hand; the message of the first fault.
std::optional<std::string> check_literal(const Schema& schema, const ast::Value& value,
                                         const ast::TypeRef& type, IntWidth width);
// Coerces a literal, reading variables from the coerced `variables`. An unset `absent` result
// means the value is absent (a variable that was not given).
std::expected<std::optional<Json>, std::string> coerce_literal(const Schema& schema,
                                                               const ast::Value& value,
                                                               const ast::TypeRef& type,
                                                               IntWidth width,
                                                               const VariableValues* variables);
std::expected<Json, std::string> coerce_input(const Schema& schema, const Json& value,
                                              const ast::TypeRef& type, IntWidth width);
// The arguments of a field or directive, defaults applied; a message naming the argument.
std::expected<Json, std::string> coerce_arguments(const Schema& schema,
                                                  const std::vector<InputValue>& defs,
                                                  const std::vector<ast::Argument>& args,
                                                  const VariableValues& variables);
const char* width_name(IntWidth w);

}  // namespace graphql::internal
