/*
 * Turns GraphQL source text into tokens, one for each call of `next`, without building a tree. A
 * call skips ignored text, counts the token against the limit, then picks by the first byte
 * between punctuation, a name, and the readers for numbers, strings and block strings. The readers
 * share the cursor `pos_` with the line number and line start, and `location` derives positions
 * from those, so a position must be asked for before the cursor's line moves on. Errors come back
 * as values located in the source.
 */
#include "graphql/lexer.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/text/utf8.hpp"

namespace graphql {

namespace {

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_continue(char c) { return is_name_start(c) || is_digit(c); }

// The value of a hex digit in either case ('b' gives 11), or -1, which the escape reader takes as
// the end of the digits or as a fault.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The cast matters where `char` is signed: a byte from 0x80 up would otherwise be negative. A
// visible byte is quoted, another is written by number, so a NUL gives U+0000.
std::string printable(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return fmt::format("\"{}\"", c);
  return fmt::format("U+{:04X}", u);
}

}  // namespace

const char* describe(TokenKind kind) {
  switch (kind) {
    case TokenKind::End:
      return "<EOF>";
    case TokenKind::Bang:
      return "\"!\"";
    case TokenKind::Dollar:
      return "\"$\"";
    case TokenKind::Amp:
      return "\"&\"";
    case TokenKind::ParenL:
      return "\"(\"";
    case TokenKind::ParenR:
      return "\")\"";
    case TokenKind::Spread:
      return "\"...\"";
    case TokenKind::Colon:
      return "\":\"";
    case TokenKind::Equals:
      return "\"=\"";
    case TokenKind::At:
      return "\"@\"";
    case TokenKind::BracketL:
      return "\"[\"";
    case TokenKind::BracketR:
      return "\"]\"";
    case TokenKind::BraceL:
      return "\"{\"";
    case TokenKind::Pipe:
      return "\"|\"";
    case TokenKind::BraceR:
      return "\"}\"";
    case TokenKind::Name:
      return "Name";
    case TokenKind::Int:
      return "Int";
    case TokenKind::Float:
      return "Float";
    case TokenKind::String:
      return "String";
    case TokenKind::BlockString:
      return "BlockString";
  }
  // Reached only by a value that matches no case; with no `default`, compilers can warn when a new
  // kind is left out of the switch.
  return "?";
}

Lexer::Lexer(std::string_view source, std::size_t max_tokens)
    : src_(source), max_tokens_(max_tokens) {
  // The line start moves past the byte order mark too; otherwise the mark would count as a
  // character and the first token would sit at column 2.
  if (src_.starts_with("\xEF\xBB\xBF")) pos_ = 3, line_start_ = 3;
}

ast::Location Lexer::location(std::size_t pos) const {
  // Tokens are asked for in order along a line: the column is counted on from the last position
  // asked for, so that a document on one long line costs one pass over it, not one per token.
  if (column_line_start_ != line_start_ || pos < column_pos_) {
    // A new line, or a position before the last one asked for, cannot be counted on from, so the
    // count restarts at column 1 of the current line.
    column_line_start_ = line_start_;
    column_pos_ = line_start_;
    column_ = 1;
  }
  // Columns count code points, not bytes: UTF-8 continuation bytes (10xxxxxx) add nothing. In a
  // line that starts with a two-byte letter and then x, the x is at byte offset 2 but column 2,
  // not 3.
  for (const std::size_t end = std::min(pos, src_.size()); column_pos_ < end; ++column_pos_) {
    if ((static_cast<unsigned char>(src_[column_pos_]) & 0xC0) != 0x80) ++column_;
  }
  return {static_cast<std::uint32_t>(line_), column_};
}

// `pos` must lie on the line the lexer is on, since the line number reported is the current one.
Error Lexer::error_at(std::size_t pos, std::string message) const {
  Error e;
  e.message = "Syntax Error: " + std::move(message);
  e.locations.push_back(location(pos));
  return e;
}

// Commas count as blank space. A comment stops before its line end, which the next pass then
// counts, so the line number stays right after it.
void Lexer::skip_ignored() {
  while (pos_ < src_.size()) {
    const char c = src_[pos_];
    if (c == ' ' || c == '\t' || c == ',') {
      ++pos_;
    } else if (c == '\n') {
      ++pos_;
      ++line_;
      line_start_ = pos_;
    } else if (c == '\r') {
      ++pos_;
      // "\r\n" is one line end; taken as two, it would advance the line number twice.
      if (pos_ < src_.size() && src_[pos_] == '\n') ++pos_;
      ++line_;
      line_start_ = pos_;
    } else if (c == '#') {
      while (pos_ < src_.size() && src_[pos_] != '\n' && src_[pos_] != '\r') ++pos_;
    } else if (src_.substr(pos_).starts_with("\xEF\xBB\xBF")) {
      pos_ += 3;
    } else {
      break;
    }
  }
}

std::expected<Token, Error> Lexer::next() {
  skip_ignored();
  const std::size_t start = pos_;
  if (pos_ >= src_.size()) return Token{TokenKind::End, {}, location(start)};
  // The end of the text is answered above this, so it never counts and can be asked for
  // repeatedly. With a limit of 3 the third token passes and a fourth is refused before it is
  // read.
  if (++tokens_ > max_tokens_) {
    return std::unexpected(
        error_at(start, fmt::format("Document holds more than {} tokens.", max_tokens_)));
  }
  const char c = src_[pos_];
  // Moves the cursor past the token but locates it at `start`, its first byte.
  auto punct = [&](TokenKind k, std::size_t len) {
    pos_ += len;
    return Token{k, {}, location(start)};
  };
  switch (c) {
    case '!':
      return punct(TokenKind::Bang, 1);
    case '$':
      return punct(TokenKind::Dollar, 1);
    case '&':
      return punct(TokenKind::Amp, 1);
    case '(':
      return punct(TokenKind::ParenL, 1);
    case ')':
      return punct(TokenKind::ParenR, 1);
    case ':':
      return punct(TokenKind::Colon, 1);
    case '=':
      return punct(TokenKind::Equals, 1);
    case '@':
      return punct(TokenKind::At, 1);
    case '[':
      return punct(TokenKind::BracketL, 1);
    case ']':
      return punct(TokenKind::BracketR, 1);
    case '{':
      return punct(TokenKind::BraceL, 1);
    case '|':
      return punct(TokenKind::Pipe, 1);
    case '}':
      return punct(TokenKind::BraceR, 1);
    case '.':
      if (src_.substr(pos_).starts_with("...")) return punct(TokenKind::Spread, 3);
      return std::unexpected(error_at(start, "Unexpected \".\", expected \"...\"."));
    case '"':
      // The triple quote is tested first, because `read_string` would take its first two quotes
      // for a complete empty string.
      if (src_.substr(pos_).starts_with("\"\"\"")) return read_block_string(start);
      return read_string(start);
    default:
      break;
  }
  if (is_name_start(c)) {
    while (pos_ < src_.size() && is_name_continue(src_[pos_])) ++pos_;
    return Token{TokenKind::Name, std::string(src_.substr(start, pos_ - start)), location(start)};
  }
  if (c == '-' || is_digit(c)) return read_number(start);
  return std::unexpected(error_at(start, fmt::format("Unexpected character {}.", printable(c))));
}

// Checks the form of the number and keeps its text as written, so no value can overflow here. "12"
// is an Int; "1.5", "1e3" and "-0.5e+3" are Floats, a fraction or an exponent being enough.
std::expected<Token, Error> Lexer::read_number(std::size_t start) {
  bool is_float = false;
  if (src_[pos_] == '-') ++pos_;
  if (pos_ >= src_.size() || !is_digit(src_[pos_])) {
    return std::unexpected(error_at(pos_, "Invalid number, expected digit after \"-\"."));
  }
  // A leading zero must stand alone before any fraction or exponent: "0", "-0" and "0.5" pass,
  // while "007" fails at its second digit.
  if (src_[pos_] == '0') {
    ++pos_;
    if (pos_ < src_.size() && is_digit(src_[pos_])) {
      return std::unexpected(error_at(pos_, "Invalid number, unexpected digit after 0."));
    }
  } else {
    while (pos_ < src_.size() && is_digit(src_[pos_])) ++pos_;
  }
  if (pos_ < src_.size() && src_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= src_.size() || !is_digit(src_[pos_])) {
      return std::unexpected(error_at(pos_, "Invalid number, expected digit after \".\"."));
    }
    while (pos_ < src_.size() && is_digit(src_[pos_])) ++pos_;
  }
  if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) ++pos_;
    if (pos_ >= src_.size() || !is_digit(src_[pos_])) {
      return std::unexpected(error_at(pos_, "Invalid number, expected digit in exponent."));
    }
    while (pos_ < src_.size() && is_digit(src_[pos_])) ++pos_;
  }
  // Without this check "12abc" would split into the Int 12 and the Name abc, and "1.2.3" would not
  // be refused at its second dot.
  if (pos_ < src_.size() && (src_[pos_] == '.' || is_name_start(src_[pos_]))) {
    return std::unexpected(
        error_at(pos_, fmt::format("Invalid number, unexpected {}.", printable(src_[pos_]))));
  }
  return Token{is_float ? TokenKind::Float : TokenKind::Int,
               std::string(src_.substr(start, pos_ - start)), location(start)};
}

// Expects the cursor on the opening quote and gives the text with its escapes decoded. A raw line
// end or the end of the source leaves the loop for the unterminated error, so the token stays on
// one line and `start` can still be located at the end.
std::expected<Token, Error> Lexer::read_string(std::size_t start) {
  ++pos_;
  std::string value;
  while (pos_ < src_.size()) {
    const char c = src_[pos_];
    if (c == '"') {
      ++pos_;
      return Token{TokenKind::String, std::move(value), location(start)};
    }
    if (c == '\n' || c == '\r') break;
    if (c == '\\') {
      // Kept so that a bad escape is reported at its backslash, which the cursor has passed by
      // then.
      const std::size_t esc = pos_;
      if (pos_ + 1 >= src_.size()) break;
      const char e = src_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case '"':
          value.push_back('"');
          continue;
        case '\\':
          value.push_back('\\');
          continue;
        case '/':
          value.push_back('/');
          continue;
        case 'b':
          value.push_back('\b');
          continue;
        case 'f':
          value.push_back('\f');
          continue;
        case 'n':
          value.push_back('\n');
          continue;
        case 'r':
          value.push_back('\r');
          continue;
        case 't':
          value.push_back('\t');
          continue;
        case 'u':
          // Leaves the switch only; the simple escapes `continue` the outer loop and so skip the
          // hex reading below.
          break;
        default:
          return std::unexpected(
              error_at(esc, fmt::format("Invalid character escape sequence: \\{}.", e)));
      }
      // Reads what follows the u, either braces around one or more digits or exactly four digits.
      // On failure the cursor stays put and `cp` may hold a partial value.
      auto read_hex = [&](std::uint32_t& cp) -> bool {
        if (pos_ < src_.size() && src_[pos_] == '{') {
          std::size_t p = pos_ + 1;
          cp = 0;
          std::size_t digits = 0;
          while (p < src_.size() && hex_digit(src_[p]) >= 0) {
            cp = cp * 16 + static_cast<std::uint32_t>(hex_digit(src_[p]));
            // Checked at each digit, so `cp` cannot overflow 32 bits however many digits the
            // braces hold.
            if (cp > 0x10FFFF) return false;
            ++p;
            ++digits;
          }
          if (digits == 0 || p >= src_.size() || src_[p] != '}') return false;
          pos_ = p + 1;
          return true;
        }
        if (pos_ + 4 > src_.size()) return false;
        cp = 0;
        for (std::size_t i = 0; i < 4; ++i) {
          const int d = hex_digit(src_[pos_ + i]);
          if (d < 0) return false;
          cp = cp * 16 + static_cast<std::uint32_t>(d);
        }
        pos_ += 4;
        return true;
      };
      std::uint32_t cp = 0;
      auto bad = [&] { return std::unexpected(error_at(esc, "Invalid Unicode escape sequence.")); };
      if (!read_hex(cp)) return bad();
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A leading surrogate must be followed by an escaped trailing one.
        if (!src_.substr(pos_).starts_with("\\u")) return bad();
        pos_ += 2;
        std::uint32_t low = 0;
        if (!read_hex(low) || low < 0xDC00 || low > 0xDFFF) return bad();
        // Each surrogate carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        // A trailing surrogate with no leading one before it is no character and has no valid
        // UTF-8 form.
        return bad();
      }
      common::text::append_utf8(value, cp);
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
      return std::unexpected(
          error_at(pos_, fmt::format("Invalid character within String: {}.", printable(c))));
    }
    // Copies a whole UTF-8 sequence at a time, so the value never holds half a character.
    const std::size_t n = common::text::utf8_sequence_length(src_, pos_);
    if (n == 0) return std::unexpected(error_at(pos_, "Invalid UTF-8 within String."));
    value.append(src_.substr(pos_, n));
    pos_ += n;
  }
  return std::unexpected(error_at(pos_, "Unterminated string."));
}

std::expected<Token, Error> Lexer::read_block_string(std::size_t start) {
  // Taken before reading, since the line number moves on with each line end inside the string.
  const ast::Location loc = location(start);
  pos_ += 3;
  std::string raw;
  while (pos_ < src_.size()) {
    if (src_.substr(pos_).starts_with("\"\"\"")) {
      pos_ += 3;
      return Token{TokenKind::BlockString, block_string_value(raw), loc};
    }
    // The one escape of a block string; unhandled, its quotes would close the string. Other
    // backslashes stay as text, so \n remains two characters.
    if (src_.substr(pos_).starts_with("\\\"\"\"")) {
      raw.append("\"\"\"");
      pos_ += 4;
      continue;
    }
    const char c = src_[pos_];
    if (c == '\n' || c == '\r') {
      // Each form of line end becomes "\n", the one separator `block_string_value` splits on.
      raw.push_back('\n');
      ++pos_;
      if (c == '\r' && pos_ < src_.size() && src_[pos_] == '\n') ++pos_;
      ++line_;
      line_start_ = pos_;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
      return std::unexpected(
          error_at(pos_, fmt::format("Invalid character within String: {}.", printable(c))));
    }
    const std::size_t n = common::text::utf8_sequence_length(src_, pos_);
    if (n == 0) return std::unexpected(error_at(pos_, "Invalid UTF-8 within String."));
    raw.append(src_.substr(pos_, n));
    pos_ += n;
  }
  return std::unexpected(error_at(pos_, "Unterminated string."));
}

// Removes the indentation the lines share, and the blank lines at both ends. The raw lines "", "
// a", "      b", "  " share an indent of 4 and give "a\n  b".
std::string block_string_value(std::string_view raw) {
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  // Runs one step past the end so that the last line is added too; an empty text gives one empty
  // line.
  for (std::size_t i = 0; i <= raw.size(); ++i) {
    if (i == raw.size() || raw[i] == '\n') {
      lines.push_back(raw.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  auto indent_of = [](std::string_view l) {
    std::size_t n = 0;
    while (n < l.size() && (l[n] == ' ' || l[n] == '\t')) ++n;
    return n;
  };
  std::optional<std::size_t> common;
  // The first line follows the opening quotes directly, so its indent is neither measured nor
  // removed. Lines of blanks alone are not measured either, or a short one would lower the shared
  // indent.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t indent = indent_of(lines[i]);
    if (indent < lines[i].size() && (!common || indent < *common)) common = indent;
  }
  if (common) {
    for (std::size_t i = 1; i < lines.size(); ++i) {
      // A blank line may be shorter than the shared indent; `substr` throws when it starts past
      // the end, so the cut is clamped.
      lines[i] = lines[i].substr(std::min(*common, lines[i].size()));
    }
  }
  auto blank = [&](std::string_view l) { return indent_of(l) == l.size(); };
  // Blank lines between others are kept. When all are blank the two bounds meet and the result is
  // empty.
  std::size_t first = 0;
  std::size_t last = lines.size();
  while (first < last && blank(lines[first])) ++first;
  while (last > first && blank(lines[last - 1])) --last;
  std::string out;
  for (std::size_t i = first; i < last; ++i) {
    if (i > first) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

}  // namespace graphql
