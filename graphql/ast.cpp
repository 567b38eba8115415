/*
 * Builds type references as chains of nodes and turns them, and argument values, back into GraphQL
 * text. Each list or non-null wrapper points to its inner type through `of`, and the functions
 * that read a type follow that pointer down to a named node. They do not check it for null, so
 * each wrapper needs an inner type.
 */
#include "graphql/ast.hpp"

#include "common/json/writer.hpp"

namespace graphql::ast {

std::shared_ptr<const TypeRef> TypeRef::named(std::string n) {
  auto t = std::make_shared<TypeRef>();
  t->name = std::move(n);
  return t;
}

std::shared_ptr<const TypeRef> TypeRef::list(std::shared_ptr<const TypeRef> inner) {
  auto t = std::make_shared<TypeRef>();
  t->kind = Kind::List;
  t->of = std::move(inner);
  return t;
}

// Wrappers nest from the inside out: `non_null(list(non_null(named("Int"))))` prints as `[Int!]!`.
std::shared_ptr<const TypeRef> TypeRef::non_null(std::shared_ptr<const TypeRef> inner) {
  auto t = std::make_shared<TypeRef>();
  t->kind = Kind::NonNull;
  t->of = std::move(inner);
  return t;
}

// The reference points into the innermost node, so it is good only while the chain is alive.
const std::string& TypeRef::base_name() const {
  const TypeRef* t = this;
  while (t->kind != Kind::Named) t = t->of.get();
  return t->name;
}

std::string TypeRef::to_string() const {
  switch (kind) {
    case Kind::Named:
      return name;
    case Kind::List:
      return "[" + of->to_string() + "]";
    case Kind::NonNull:
      return of->to_string() + "!";
  }
  return {};
}

// Wrappers must match level by level: `[Int!]` and `[Int]!` differ at the first step, a list
// against a non-null.
bool same_type(const TypeRef& a, const TypeRef& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == TypeRef::Kind::Named) return a.name == b.name;
  return same_type(*a.of, *b.of);
}

const char* to_string(OperationType t) {
  switch (t) {
    case OperationType::Query:
      return "query";
    case OperationType::Mutation:
      return "mutation";
    case OperationType::Subscription:
      return "subscription";
  }
  // Reached only by a value outside the three enumerators.
  return "query";
}

namespace {
// Nested values append to the same string, so no temporary text is built per level.
void print_to(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Variable:
      out += '$';
      out += v.text;
      break;
    case Value::Kind::Int:
    case Value::Kind::Float:
    case Value::Kind::Enum:
      // Written as held, with no numeric conversion, so a float held as `1.50` keeps its last
      // zero.
      out += v.text;
      break;
    case Value::Kind::String:
      common::json::append_quoted(out, v.text);
      break;
    case Value::Kind::Boolean:
      out += v.boolean ? "true" : "false";
      break;
    case Value::Kind::Null:
      out += "null";
      break;
    case Value::Kind::List:
      out += '[';
      for (std::size_t i = 0; i < v.list.size(); ++i) {
        if (i) out += ", ";
        print_to(out, v.list[i]);
      }
      out += ']';
      break;
    case Value::Kind::Object:
      out += '{';
      for (std::size_t i = 0; i < v.fields.size(); ++i) {
        // The separator goes before each field but the first, so an empty object prints as `{}`.
        if (i) out += ", ";
        out += v.fields[i].name;
        out += ": ";
        print_to(out, v.fields[i].value);
      }
      out += '}';
      break;
  }
}
}  // namespace

std::string print(const Value& v) {
  std::string out;
  print_to(out, v);
  return out;
}

}  // namespace graphql::ast
