#pragma once
// Checks an executable document against a schema before it runs: every rule a request must meet,
// with one error (message and locations) per fault, in document order.

#include <vector>

#include "graphql/ast.hpp"
#include "graphql/error.hpp"
#include "graphql/schema.hpp"

namespace graphql {

std::vector<Error> validate(const Schema& schema, const ast::Document& document);

}  // namespace graphql
