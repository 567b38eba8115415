/*
 * Turns GraphQL text into an ast::Document by recursive descent with a single token of lookahead,
 * tok_. Each grammar method expects tok_ to be the first token of its construct and leaves it on
 * the first token after, so methods can be chained without backtracking. Lexical and syntax errors
 * are thrown as Failure from any depth, and parse() turns them into an Error result. Recursion is
 * bounded by depth_, which the Nest guard raises and lowers around each nested construct.
 */
#include "graphql/parser.hpp"

#include <fmt/format.h>

#include "graphql/lexer.hpp"

namespace graphql {

namespace {

using ast::Location;
using Kind = TokenKind;

// Parse failures unwind through this; it never leaves the file.
struct Failure {
  Error error;
};

class Parser {
 public:
  // The lexer takes a view of the text, so the text must outlive the parser.
  Parser(std::string_view text, const ParseLimits& limits)
      : lexer_(text, limits.max_tokens), max_depth_(limits.max_depth) {}

  ast::Document document() {
    // Loads the first token; before this, tok_ is a default End token and every peek would see the
    // end of the text.
    advance();
    ast::Document doc;
    // A text with no tokens, such as one holding only comments, is an error rather than an empty
    // document.
    if (peek(Kind::End)) fail_here("Unexpected <EOF>.");
    while (!peek(Kind::End)) definition(doc);
    return doc;
  }

 private:
  // Tokens.
  void advance() {
    // Overwrites tok_, so anything needed from the current token must be copied or moved out
    // first. A lexer error is passed on as it came, without the prefix that fail_at() adds.
    auto t = lexer_.next();
    if (!t) throw Failure{std::move(t.error())};
    tok_ = std::move(*t);
  }
  bool peek(Kind k) const { return tok_.kind == k; }
  bool peek_name(std::string_view n) const { return tok_.kind == Kind::Name && tok_.value == n; }
  [[noreturn]] void fail_at(Location loc, std::string message) {
    Error e;
    e.message = "Syntax Error: " + std::move(message);
    e.locations.push_back(loc);
    throw Failure{std::move(e)};
  }
  [[noreturn]] void fail_here(std::string message) { fail_at(tok_.loc, std::move(message)); }
  std::string describe_current() const {
    // Names and numbers are quoted with their text; a string token is described by its kind alone,
    // which keeps long values out of messages.
    if (tok_.kind == Kind::Name) return fmt::format("Name \"{}\"", tok_.value);
    if (tok_.kind == Kind::Int || tok_.kind == Kind::Float) {
      return fmt::format("{} \"{}\"", graphql::describe(tok_.kind), tok_.value);
    }
    return graphql::describe(tok_.kind);
  }
  [[noreturn]] void unexpected() { fail_here(fmt::format("Unexpected {}.", describe_current())); }
  Location expect(Kind k) {
    if (!peek(k)) {
      fail_here(fmt::format("Expected {}, found {}.", graphql::describe(k), describe_current()));
    }
    // Saved before advance() replaces tok_, so the caller gets the location of the expected token
    // and not of the one after it.
    const Location loc = tok_.loc;
    advance();
    return loc;
  }
  // Consumes the token only on a match. List loops run until skip() finds the closing token; if it
  // is missing, the item method meets End and throws, so the loop can't run forever.
  bool skip(Kind k) {
    if (!peek(k)) return false;
    advance();
    return true;
  }
  void expect_keyword(std::string_view kw) {
    if (!peek_name(kw))
      fail_here(fmt::format("Expected \"{}\", found {}.", kw, describe_current()));
    advance();
  }
  // Keywords reach the parser as ordinary Name tokens, so a field or argument may be called "type"
  // or "query". The text is moved out before advance() replaces the token.
  std::string name() {
    if (!peek(Kind::Name)) fail_here(fmt::format("Expected Name, found {}.", describe_current()));
    std::string n = std::move(tok_.value);
    advance();
    return n;
  }

  // Nesting bound.
  struct Nest {
    // With a bound of 32 the 32nd level passes and the 33rd fails. When the constructor throws,
    // the destructor doesn't run and depth_ stays one too high; that has no effect, because the
    // Failure ends the whole parse.
    explicit Nest(Parser& p) : p_(p) {
      if (++p_.depth_ > p_.max_depth_) {
        p_.fail_here(fmt::format("Document nests deeper than {} levels.", p_.max_depth_));
      }
    }
    ~Nest() { --p_.depth_; }
    Parser& p_;
  };

  // Definitions.
  void definition(ast::Document& doc) {
    // The shorthand form sets no type, name or variables, so the operation keeps the defaults of
    // ast::Operation for them.
    if (peek(Kind::BraceL)) {
      ast::Operation op;
      op.loc = tok_.loc;
      op.selection_set = selection_set();
      doc.operations.push_back(std::move(op));
      return;
    }
    // A description may precede a type-system definition but not an operation, a fragment or an
    // extension. For those the flag makes every branch below fail, and unexpected() reports the
    // keyword.
    const bool described = peek(Kind::String) || peek(Kind::BlockString);
    std::optional<std::string> description;
    if (described) {
      description = tok_.value;
      advance();
    }
    if (!peek(Kind::Name)) unexpected();
    // A reference into tok_, valid only until the next advance(). The comparisons all finish
    // before a branch calls a method that consumes the token.
    const std::string& kw = tok_.value;
    if (!described && (kw == "query" || kw == "mutation" || kw == "subscription")) {
      doc.operations.push_back(operation());
    } else if (!described && kw == "fragment") {
      doc.fragments.push_back(fragment());
    } else if (kw == "schema" || kw == "scalar" || kw == "type" || kw == "interface" ||
               kw == "union" || kw == "enum" || kw == "input" || kw == "directive" ||
               (!described && kw == "extend")) {
      type_system(doc, std::move(description));
    } else {
      unexpected();
    }
  }

  ast::Operation operation() {
    ast::Operation op;
    op.loc = tok_.loc;
    if (tok_.value == "query") {
      op.type = ast::OperationType::Query;
    } else if (tok_.value == "mutation") {
      op.type = ast::OperationType::Mutation;
    } else {
      // Can only be "subscription", since definition() lets in just the three operation keywords.
      op.type = ast::OperationType::Subscription;
    }
    advance();
    if (peek(Kind::Name)) op.name = name();
    if (peek(Kind::ParenL)) {
      advance();
      // The body runs before the closing token is looked for, so empty parentheses are rejected:
      // variable_definition() expects a dollar sign and finds the parenthesis.
      do {
        op.variables.push_back(variable_definition());
      } while (!skip(Kind::ParenR));
    }
    // Arguments of directives on an operation may use variables, unlike those on a variable
    // definition, which are parsed as constants.
    op.directives = directives(false);
    op.selection_set = selection_set();
    return op;
  }

  ast::VariableDefinition variable_definition() {
    ast::VariableDefinition v;
    v.loc = expect(Kind::Dollar);
    v.name = name();
    expect(Kind::Colon);
    v.type = type_ref();
    if (skip(Kind::Equals)) v.default_value = value(true);
    v.directives = directives(true);
    return v;
  }

  ast::Fragment fragment() {
    ast::Fragment f;
    f.loc = tok_.loc;
    advance();
    // "on" can't be a fragment's name, because selection() reads "... on" as the start of an
    // inline fragment's type condition.
    if (peek_name("on")) unexpected();
    f.name = name();
    expect_keyword("on");
    f.type_condition_loc = tok_.loc;
    f.type_condition = name();
    f.directives = directives(false);
    f.selection_set = selection_set();
    return f;
  }

  ast::SelectionSet selection_set() {
    ast::SelectionSet set;
    set.loc = tok_.loc;
    // Counted before the brace is consumed, so a document that is too deep is reported at the
    // brace that opens the extra level. The guard lasts until the set is complete.
    Nest nest(*this);
    expect(Kind::BraceL);
    // Needs at least one selection; an empty pair of braces fails in selection(), which expects a
    // name.
    do {
      set.items.push_back(selection());
    } while (!skip(Kind::BraceR));
    return set;
  }

  ast::Selection selection() {
    if (peek(Kind::Spread)) {
      const Location loc = tok_.loc;
      advance();
      // A name other than "on" makes this a fragment spread. Otherwise it is an inline fragment,
      // whose type condition is optional: "... on User { id }", "... @include(if: $a) { id }" and
      // "... { id }" all take the path below.
      if (peek(Kind::Name) && tok_.value != "on") {
        ast::FragmentSpread s;
        s.loc = loc;
        s.name = name();
        s.directives = directives(false);
        return {std::move(s)};
      }
      ast::InlineFragment f;
      f.loc = loc;
      if (peek_name("on")) {
        advance();
        f.type_condition = name();
      }
      f.directives = directives(false);
      f.selection_set = selection_set();
      return {std::move(f)};
    }
    ast::Field f;
    f.loc = tok_.loc;
    f.name = name();
    // Whether the first name is an alias is known only once a colon follows. For "small: picture",
    // "small" is read as the name, moved to alias, and "picture" becomes the name.
    if (skip(Kind::Colon)) {
      f.alias = std::move(f.name);
      f.name = name();
    }
    f.arguments = arguments(false);
    f.directives = directives(false);
    if (peek(Kind::BraceL)) f.selection_set = selection_set();
    return {std::move(f)};
  }

  std::vector<ast::Argument> arguments(bool constant) {
    std::vector<ast::Argument> args;
    // No opening parenthesis means no arguments, but once it is open at least one argument is
    // needed.
    if (!skip(Kind::ParenL)) return args;
    do {
      ast::Argument a;
      a.loc = tok_.loc;
      a.name = name();
      expect(Kind::Colon);
      a.value = value(constant);
      args.push_back(std::move(a));
    } while (!skip(Kind::ParenR));
    return args;
  }

  std::vector<ast::Directive> directives(bool constant) {
    std::vector<ast::Directive> out;
    while (peek(Kind::At)) {
      ast::Directive d;
      d.loc = tok_.loc;
      advance();
      d.name = name();
      d.arguments = arguments(constant);
      out.push_back(std::move(d));
    }
    return out;
  }

  // With constant set, variables are refused at every level, because the flag is handed down to
  // list items and object fields. Defaults and type-system directives use it.
  ast::Value value(bool constant) {
    ast::Value v;
    v.loc = tok_.loc;
    switch (tok_.kind) {
      case Kind::Dollar:
        if (constant) {
          // Steps past the dollar sign so the message can name the variable, while v.loc still
          // points at the sign. If no name follows, the message shows the sign alone.
          advance();
          fail_at(v.loc, fmt::format("Unexpected variable \"${}\" in constant value.",
                                     peek(Kind::Name) ? tok_.value : std::string()));
        }
        advance();
        v.kind = ast::Value::Kind::Variable;
        v.text = name();
        return v;
      case Kind::Int:
        v.kind = ast::Value::Kind::Int;
        // Numbers stay as their source text; nothing is converted or range-checked here, so an
        // integer of any length parses.
        v.text = std::move(tok_.value);
        advance();
        return v;
      case Kind::Float:
        v.kind = ast::Value::Kind::Float;
        v.text = std::move(tok_.value);
        advance();
        return v;
      case Kind::String:
      // Both string forms give the same kind of value, so the tree doesn't record which one was
      // written.
      case Kind::BlockString:
        v.kind = ast::Value::Kind::String;
        v.text = std::move(tok_.value);
        advance();
        return v;
      case Kind::Name:
        // The three reserved words are told apart before the text is moved away; any other name is
        // an enum value.
        if (tok_.value == "true" || tok_.value == "false") {
          v.kind = ast::Value::Kind::Boolean;
          v.boolean = tok_.value == "true";
        } else if (tok_.value == "null") {
          v.kind = ast::Value::Kind::Null;
        } else {
          v.kind = ast::Value::Kind::Enum;
          v.text = std::move(tok_.value);
        }
        advance();
        return v;
      case Kind::BracketL: {
        // The guard lives in the braces of this case, so depth_ drops again on return. Unlike a
        // selection set, a list or an object may be empty, hence the test before the first item.
        Nest nest(*this);
        advance();
        v.kind = ast::Value::Kind::List;
        while (!skip(Kind::BracketR)) v.list.push_back(value(constant));
        return v;
      }
      case Kind::BraceL: {
        Nest nest(*this);
        advance();
        v.kind = ast::Value::Kind::Object;
        while (!skip(Kind::BraceR)) {
          std::string field = name();
          expect(Kind::Colon);
          // Fields are appended in source order, and a repeated name is kept as a second entry.
          v.fields.emplace_back(std::move(field), value(constant));
        }
        return v;
      }
      default:
        unexpected();
    }
  }

  // Wrappers are built from the inside out: "[Int!]!" becomes NonNull of List of NonNull of Int. A
  // NonNull node shares the location of the type it wraps, and only list brackets count towards
  // the nesting bound.
  ast::TypeRefPtr type_ref() {
    const Location loc = tok_.loc;
    std::shared_ptr<ast::TypeRef> t;
    if (peek(Kind::BracketL)) {
      Nest nest(*this);
      advance();
      auto inner = type_ref();
      expect(Kind::BracketR);
      t = std::make_shared<ast::TypeRef>();
      t->kind = ast::TypeRef::Kind::List;
      t->of = std::move(inner);
    } else {
      t = std::make_shared<ast::TypeRef>();
      t->name = name();
    }
    t->loc = loc;
    // Takes at most one mark. A second one, as in "Int!!", is left in tok_ and rejected by the
    // caller, which expects something else there.
    if (peek(Kind::Bang)) {
      advance();
      auto nn = std::make_shared<ast::TypeRef>();
      nn->kind = ast::TypeRef::Kind::NonNull;
      nn->of = std::move(t);
      nn->loc = loc;
      return nn;
    }
    return t;
  }

  // Type-system definitions.
  void type_system(ast::Document& doc, std::optional<std::string> description) {
    // The location of the definition's keyword, or of "extend" for an extension, and not of a
    // description before it.
    const Location loc = tok_.loc;
    bool extension = false;
    if (peek_name("extend")) {
      extension = true;
      advance();
      if (!peek(Kind::Name)) unexpected();
    }
    // A copy, because the next advance() overwrites the token and kw is compared all the way down.
    const std::string kw = tok_.value;
    advance();
    if (kw == "schema") {
      ast::SchemaDefinition s;
      s.description = std::move(description);
      s.extension = extension;
      s.loc = loc;
      s.directives = directives(true);
      if (skip(Kind::BraceL)) {
        do {
          // Kept because name() moves on before the operation word is judged, and the error should
          // point at that word.
          const Location at = tok_.loc;
          const std::string op = name();
          ast::OperationType t;
          if (op == "query") {
            t = ast::OperationType::Query;
          } else if (op == "mutation") {
            t = ast::OperationType::Mutation;
          } else if (op == "subscription") {
            t = ast::OperationType::Subscription;
          } else {
            fail_at(at, fmt::format("Unexpected Name \"{}\".", op));
          }
          expect(Kind::Colon);
          s.roots.emplace_back(t, name());
        } while (!skip(Kind::BraceR));
      }
      // non_executable lists the definitions of all kinds in source order, which the separate
      // vectors for schemas, types and directives can't show.
      doc.non_executable.push_back({"schema", {}, loc});
      doc.schemas.push_back(std::move(s));
      return;
    }
    if (kw == "directive") {
      if (extension) fail_at(loc, "Unexpected Name \"directive\".");
      ast::DirectiveDefinition d;
      d.description = std::move(description);
      d.loc = loc;
      expect(Kind::At);
      d.name = name();
      d.arguments = input_values(Kind::ParenL, Kind::ParenR);
      if (peek_name("repeatable")) {
        d.repeatable = true;
        advance();
      }
      expect_keyword("on");
      // A pipe before the first location is optional, so "on | FIELD | QUERY" and "on FIELD |
      // QUERY" give the same list. The location names are not checked against a known set.
      skip(Kind::Pipe);
      do {
        d.locations.push_back(name());
      } while (skip(Kind::Pipe));
      // Must come before the move below, which takes d.name along with the rest of d.
      doc.non_executable.push_back({"directive", d.name, loc});
      doc.directive_definitions.push_back(std::move(d));
      return;
    }
    ast::TypeDefinition t;
    t.description = std::move(description);
    t.extension = extension;
    t.loc = loc;
    t.name = name();
    if (kw == "scalar") {
      t.kind = ast::TypeDefinition::Kind::Scalar;
      t.directives = directives(true);
    } else if (kw == "type" || kw == "interface") {
      t.kind =
          kw == "type" ? ast::TypeDefinition::Kind::Object : ast::TypeDefinition::Kind::Interface;
      if (peek_name("implements")) {
        advance();
        // As with the pipes of a union, a leading ampersand is allowed: "implements & A & B"
        // equals "implements A & B".
        skip(Kind::Amp);
        do {
          t.interfaces.push_back(name());
        } while (skip(Kind::Amp));
      }
      t.directives = directives(true);
      if (skip(Kind::BraceL)) {
        do {
          t.fields.push_back(field_definition());
        } while (!skip(Kind::BraceR));
      }
    } else if (kw == "union") {
      t.kind = ast::TypeDefinition::Kind::Union;
      t.directives = directives(true);
      if (skip(Kind::Equals)) {
        skip(Kind::Pipe);
        do {
          t.members.push_back(name());
        } while (skip(Kind::Pipe));
      }
    } else if (kw == "enum") {
      t.kind = ast::TypeDefinition::Kind::Enum;
      t.directives = directives(true);
      if (skip(Kind::BraceL)) {
        do {
          ast::EnumValueDefinition v;
          if (peek(Kind::String) || peek(Kind::BlockString)) {
            v.description = tok_.value;
            advance();
          }
          v.loc = tok_.loc;
          // value() would read these words as a boolean or null, so an enum value of that name
          // could never be written in a document.
          if (peek_name("true") || peek_name("false") || peek_name("null")) unexpected();
          v.name = name();
          v.directives = directives(true);
          t.values.push_back(std::move(v));
        } while (!skip(Kind::BraceR));
      }
    } else if (kw == "input") {
      t.kind = ast::TypeDefinition::Kind::InputObject;
      t.directives = directives(true);
      t.input_fields = input_values(Kind::BraceL, Kind::BraceR);
    } else {
      // Reached only after "extend", since definition() has already checked the keyword in the
      // other case.
      fail_at(loc, fmt::format("Unexpected Name \"{}\".", kw));
    }
    doc.non_executable.push_back({"type", t.name, loc});
    doc.types.push_back(std::move(t));
  }

  ast::FieldDefinition field_definition() {
    ast::FieldDefinition f;
    if (peek(Kind::String) || peek(Kind::BlockString)) {
      f.description = tok_.value;
      advance();
    }
    f.loc = tok_.loc;
    f.name = name();
    f.arguments = input_values(Kind::ParenL, Kind::ParenR);
    expect(Kind::Colon);
    f.type = type_ref();
    f.directives = directives(true);
    return f;
  }

  // Shared by field and directive arguments, in parentheses, and input object fields, in braces.
  // Without the opening token the list is empty; with it, at least one entry is required.
  std::vector<ast::InputValueDefinition> input_values(Kind open, Kind close) {
    std::vector<ast::InputValueDefinition> out;
    if (!skip(open)) return out;
    do {
      ast::InputValueDefinition v;
      if (peek(Kind::String) || peek(Kind::BlockString)) {
        v.description = tok_.value;
        advance();
      }
      v.loc = tok_.loc;
      v.name = name();
      expect(Kind::Colon);
      v.type = type_ref();
      if (skip(Kind::Equals)) v.default_value = value(true);
      v.directives = directives(true);
      out.push_back(std::move(v));
    } while (!skip(close));
    return out;
  }

  Lexer lexer_;
  // The lookahead token: read by the lexer but not yet consumed by the grammar.
  Token tok_;
  std::size_t depth_ = 0;
  std::size_t max_depth_;
};

}  // namespace

std::expected<ast::Document, Error> parse(std::string_view text, const ParseLimits& limits) {
  // Checked before any lexing, so an oversized text costs no work. A text of exactly max_bytes
  // passes, and this error carries no location.
  if (text.size() > limits.max_bytes) {
    Error e;
    e.message = fmt::format("Document is larger than {} bytes.", limits.max_bytes);
    return std::unexpected(std::move(e));
  }
  try {
    Parser p(text, limits);
    return p.document();
  } catch (Failure& f) {
    return std::unexpected(std::move(f.error));
  }
}

}  // namespace graphql
