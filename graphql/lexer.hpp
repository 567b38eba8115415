#pragma once
// Splits GraphQL source text into tokens. Ignores white space, commas, comments and a leading
// byte-order mark; decodes string and block-string values; counts tokens against a bound.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "graphql/ast.hpp"
#include "graphql/error.hpp"

namespace graphql {

enum class TokenKind : std::uint8_t {
  End,
  Bang,
  Dollar,
  Amp,
  ParenL,
  ParenR,
  Spread,
  Colon,
  Equals,
  At,
  BracketL,
  BracketR,
  BraceL,
  Pipe,
  BraceR,
  Name,
  Int,
  Float,
  String,
  BlockString,
};

const char* describe(TokenKind kind);

struct Token {
  TokenKind kind = TokenKind::End;
  // The name or number text, or the decoded string value.
  std::string value;
  ast::Location loc;
};

class Lexer {
 public:
  Lexer(std::string_view source, std::size_t max_tokens);

  // The next token; an End token at the end of the text.
  std::expected<Token, Error> next();

 private:
  Error error_at(std::size_t pos, std::string message) const;
  ast::Location location(std::size_t pos) const;
  void skip_ignored();
  std::expected<Token, Error> read_number(std::size_t start);
  std::expected<Token, Error> read_string(std::size_t start);
  std::expected<Token, Error> read_block_string(std::size_t start);

  std::string_view src_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  std::size_t tokens_ = 0;
  std::size_t max_tokens_;
  // The column last counted: at `column_pos_` of the line starting at `column_line_start_`.
  mutable std::size_t column_line_start_ = 0;
  mutable std::size_t column_pos_ = 0;
  mutable std::uint32_t column_ = 1;
};

// Decodes the raw text between block-string quotes (common indentation and blank first and last
// lines removed).
std::string block_string_value(std::string_view raw);

}  // namespace graphql
