/*
 * These are plain value types that own their children, so copying a node copies everything beneath
 * it except type references, which are shared through pointers to const. A Document holds flat
 * lists of definitions. Each operation or fragment there holds a SelectionSet, whose selections
 * can hold further sets, which makes the tree recursive. Spreads and named types are kept as
 * strings with no link to their definitions, so code walking the tree must look them up and handle
 * missing or cyclic names itself.
 */
#pragma once
// The syntax tree of a GraphQL document: executable definitions (operations, fragments) and, for
// schema text, type-system definitions. Every node keeps its 1-based line and column.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace graphql::ast {

// Positions count from 1, so the default 0:0 matches no place in a text and can stand for "not
// set".
struct Location {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const Location&, const Location&) = default;
};

// Value and ObjectField contain each other. A std::vector member may be declared while its element
// type is still incomplete, so this declaration is enough to break the cycle.
struct ObjectField;

struct Value {
  enum class Kind : std::uint8_t {
    Variable,
    Int,
    Float,
    String,
    Boolean,
    Null,
    Enum,
    List,
    Object
  };
  // Tells which of the members below carries the value; a default-constructed Value is the null
  // literal.
  Kind kind = Kind::Null;
  // Variable name, Int/Float literal text, decoded string, or enum name.
  std::string text;
  bool boolean = false;
  std::vector<Value> list;
  // A vector, unlike a map, keeps the written order and can hold a repeated name.
  std::vector<ObjectField> fields;
  Location loc;
};

struct ObjectField {
  std::string name;
  Value value;
};

// One layer of a type, wrapping inwards: [Int!]! is NonNull, then List, then NonNull, then Named
// with "Int".
struct TypeRef {
  enum class Kind : std::uint8_t { Named, List, NonNull };
  Kind kind = Kind::Named;
  std::string name;                   // Named only
  std::shared_ptr<const TypeRef> of;  // List and NonNull
  Location loc;

  static std::shared_ptr<const TypeRef> named(std::string n);
  static std::shared_ptr<const TypeRef> list(std::shared_ptr<const TypeRef> inner);
  static std::shared_ptr<const TypeRef> non_null(std::shared_ptr<const TypeRef> inner);
  const std::string& base_name() const;
  std::string to_string() const;
  // Looks at the outermost layer only: true for [Int]!, false for [Int!].
  bool is_non_null() const { return kind == Kind::NonNull; }
};
using TypeRefPtr = std::shared_ptr<const TypeRef>;

struct Argument {
  std::string name;
  Value value;
  Location loc;
};

struct Directive {
  std::string name;
  std::vector<Argument> arguments;
  Location loc;
};

struct Selection;

struct SelectionSet {
  std::vector<Selection> items;
  Location loc;
  bool empty() const { return items.empty(); }
};

struct Field {
  std::string alias;  // empty when none
  std::string name;
  std::vector<Argument> arguments;
  std::vector<Directive> directives;
  SelectionSet selection_set;
  Location loc;
  // The key the result appears under: "Zed" for `Zed: zeta`, "zeta" without an alias. The
  // reference points into this Field, so it must not outlive it.
  const std::string& response_key() const { return alias.empty() ? name : alias; }
};

struct FragmentSpread {
  std::string name;
  std::vector<Directive> directives;
  Location loc;
};

struct InlineFragment {
  // Empty for `... { id }`, which applies to the enclosing type.
  std::optional<std::string> type_condition;
  std::vector<Directive> directives;
  SelectionSet selection_set;
  Location loc;
};

// Must follow the three node types, since std::variant stores them inline and needs them complete.
struct Selection {
  std::variant<Field, FragmentSpread, InlineFragment> node;
};

enum class OperationType : std::uint8_t { Query, Mutation, Subscription };

struct VariableDefinition {
  std::string name;
  TypeRefPtr type;
  // No value means no default was given, which differs from a held Value of kind Null, written `=
  // null`.
  std::optional<Value> default_value;
  std::vector<Directive> directives;
  Location loc;
};

struct Operation {
  OperationType type = OperationType::Query;
  // Empty for an anonymous operation, as in `{ alpha }`.
  std::optional<std::string> name;
  std::vector<VariableDefinition> variables;
  std::vector<Directive> directives;
  SelectionSet selection_set;
  Location loc;
};

struct Fragment {
  std::string name;
  std::string type_condition;
  Location type_condition_loc;
  std::vector<Directive> directives;
  SelectionSet selection_set;
  Location loc;
};

// Type-system definitions, read from schema text (and refused by validation in a request).
struct InputValueDefinition {
  std::optional<std::string> description;
  std::string name;
  TypeRefPtr type;
  std::optional<Value> default_value;
  std::vector<Directive> directives;
  Location loc;
};

struct FieldDefinition {
  std::optional<std::string> description;
  std::string name;
  std::vector<InputValueDefinition> arguments;
  TypeRefPtr type;
  std::vector<Directive> directives;
  Location loc;
};

struct EnumValueDefinition {
  std::optional<std::string> description;
  std::string name;
  std::vector<Directive> directives;
  Location loc;
};

// One struct serves all six kinds; check kind before reading the lists, as each belongs only to
// the kinds noted beside it.
struct TypeDefinition {
  enum class Kind : std::uint8_t { Scalar, Object, Interface, Union, Enum, InputObject };
  Kind kind = Kind::Object;
  bool extension = false;
  std::optional<std::string> description;
  std::string name;
  std::vector<std::string> interfaces;
  std::vector<Directive> directives;
  std::vector<FieldDefinition> fields;             // Object, Interface
  std::vector<std::string> members;                // Union
  std::vector<EnumValueDefinition> values;         // Enum
  std::vector<InputValueDefinition> input_fields;  // InputObject
  Location loc;
};

struct DirectiveDefinition {
  std::optional<std::string> description;
  std::string name;
  std::vector<InputValueDefinition> arguments;
  bool repeatable = false;
  std::vector<std::string> locations;
  Location loc;
};

struct SchemaDefinition {
  std::optional<std::string> description;
  bool extension = false;
  std::vector<Directive> directives;
  std::vector<std::pair<OperationType, std::string>> roots;
  Location loc;
};

// A definition that a request may not hold, kept so that validation can name it.
struct NonExecutable {
  std::string what;  // "type", "schema", "directive", ...
  std::string name;
  Location loc;
};

// Definitions are grouped by sort, so the order between, say, an operation and a fragment can be
// told only from their locations.
struct Document {
  std::vector<Operation> operations;
  std::vector<Fragment> fragments;
  std::vector<TypeDefinition> types;
  std::vector<DirectiveDefinition> directive_definitions;
  std::vector<SchemaDefinition> schemas;
  std::vector<NonExecutable> non_executable;
};

const char* to_string(OperationType t);
// The value as GraphQL literal text ("[1, 2]", "{a: \"x\"}", "RED").
std::string print(const Value& v);

}  // namespace graphql::ast
