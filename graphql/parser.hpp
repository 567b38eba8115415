#pragma once
// Parses GraphQL text into a syntax tree: the whole executable grammar and the type-system
// definitions that schema text uses. Bounds the text's size, its tokens and its nesting.

#include <cstddef>
#include <expected>
#include <string_view>

#include "graphql/ast.hpp"
#include "graphql/error.hpp"

namespace graphql {

struct ParseLimits {
  std::size_t max_bytes = 1024 * 1024;
  std::size_t max_tokens = 100'000;
  // Nesting of selection sets, list and object values and list types.
  std::size_t max_depth = 32;
};

std::expected<ast::Document, Error> parse(std::string_view text, const ParseLimits& limits = {});

}  // namespace graphql
