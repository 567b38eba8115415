// The introspection types, declared in schema text and answered from the schema's own tables.

#include <unordered_map>

#include "graphql/internal.hpp"
#include "graphql/parser.hpp"
#include "graphql/schema.hpp"

namespace graphql {

namespace {

// Answers introspection queries with the same resolver mechanism as ordinary fields: the schema
// text below gives the shape, and a table of lambdas keyed by type and field name gives the
// answers. add_introspection parses the text, binds the lambdas and adds the types to the schema.
// A query enters through __schema or __type and moves down by objects that are either a TypeView
// (for __Type) or a pointer borrowed from the schema's own tables. Child resolvers cast that
// object back with parent_as, which checks nothing, so the C++ type handed out for a GraphQL type
// must be the one its resolvers read. Borrowed pointers also require the schema to outlive its
// answers and stay unchanged meanwhile.
const char* kIntrospection = R"(
type __Schema {
  description: String
  types: [__Type!]!
  queryType: __Type!
  mutationType: __Type
  subscriptionType: __Type
  directives: [__Directive!]!
}
type __Type {
  kind: __TypeKind!
  name: String
  description: String
  specifiedByURL: String
  fields(includeDeprecated: Boolean = false): [__Field!]
  interfaces: [__Type!]
  possibleTypes: [__Type!]
  enumValues(includeDeprecated: Boolean = false): [__EnumValue!]
  inputFields(includeDeprecated: Boolean = false): [__InputValue!]
  ofType: __Type
  isOneOf: Boolean
}
enum __TypeKind { SCALAR OBJECT INTERFACE UNION ENUM INPUT_OBJECT LIST NON_NULL }
type __Field {
  name: String!
  description: String
  args(includeDeprecated: Boolean = false): [__InputValue!]!
  type: __Type!
  isDeprecated: Boolean!
  deprecationReason: String
}
type __InputValue {
  name: String!
  description: String
  type: __Type!
  defaultValue: String
  isDeprecated: Boolean!
  deprecationReason: String
}
type __EnumValue {
  name: String!
  description: String
  isDeprecated: Boolean!
  deprecationReason: String
}
type __Directive {
  name: String!
  description: String
  locations: [__DirectiveLocation!]!
  args(includeDeprecated: Boolean = false): [__InputValue!]!
  isRepeatable: Boolean!
}
enum __DirectiveLocation {
  QUERY MUTATION SUBSCRIPTION FIELD FRAGMENT_DEFINITION FRAGMENT_SPREAD INLINE_FRAGMENT
  VARIABLE_DEFINITION SCHEMA SCALAR OBJECT FIELD_DEFINITION ARGUMENT_DEFINITION INTERFACE UNION
  ENUM ENUM_VALUE INPUT_OBJECT INPUT_FIELD_DEFINITION
}
)";

// A __Type: a named type, or a list or non-null wrapper.
struct TypeView {
  // Set for named types and null for wrappers, so exactly one of the two members is filled.
  // Readers test ref first and touch named only when ref is empty.
  const TypeDef* named = nullptr;
  ast::TypeRefPtr ref;  // set for wrappers
};

// Wraps a pointer without taking ownership: aliasing an empty shared_ptr gives one that holds p
// but has no control block, so nothing is counted or freed. The pointee has to live as long as the
// Resolved, which holds for elements of the schema's tables once the schema is read-only.
template <typename T>
Resolved borrowed(const T* p) {
  return Resolved::object(std::shared_ptr<const void>(std::shared_ptr<const void>(), p));
}

// Turns a type reference into a __Type object one layer at a time. For [String!]! the first view
// is NON_NULL, and following ofType gives LIST, then NON_NULL, then the scalar String, where the
// reference is Named and is replaced by its definition.
Resolved type_view(const Schema& schema, const ast::TypeRefPtr& ref) {
  auto v = std::make_shared<TypeView>();
  if (ref->kind == ast::TypeRef::Kind::Named) {
    v->named = schema.type(ref->name);
    // A name the schema does not know answers null, so no view leaves here with both members
    // empty.
    if (!v->named) return Resolved::null();
  } else {
    v->ref = ref;
  }
  return Resolved::object(std::move(v));
}

// A null pointer becomes a null answer, which lets callers pass lookups straight in: a schema
// without a mutation root answers null for mutationType.
Resolved named_view(const TypeDef* t) {
  if (!t) return Resolved::null();
  auto v = std::make_shared<TypeView>();
  v->named = t;
  return Resolved::object(std::move(v));
}

// Only an absent text is null; a description that is present but empty is still answered as an
// empty string.
Resolved text(const std::optional<std::string>& s) {
  return s ? Resolved::leaf(*s) : Resolved::null();
}

// An argument that is missing or explicitly null counts as false; the type is tested before the
// value is read as a bool.
bool include_deprecated(const ResolveContext& ctx) {
  const auto it = ctx.args.find("includeDeprecated");
  return it != ctx.args.end() && it->is_boolean() && it->get<bool>();
}

// Shared by field arguments, directive arguments and input object fields, which all store
// InputValue. The items point into the given vector, so it must belong to the schema and not be a
// temporary.
Resolved input_values(const std::vector<InputValue>& values, const ResolveContext& ctx) {
  std::vector<Resolved> out;
  const bool all = include_deprecated(ctx);
  for (const auto& v : values) {
    if (all || !v.deprecation) out.push_back(borrowed(&v));
  }
  return Resolved::list(std::move(out));
}

const char* kind_name(const TypeView& v) {
  // Wrappers have to be told apart before the switch, because their named pointer is null.
  if (v.ref) return v.ref->kind == ast::TypeRef::Kind::List ? "LIST" : "NON_NULL";
  switch (v.named->kind) {
    case TypeKind::Scalar:
      return "SCALAR";
    case TypeKind::Object:
      return "OBJECT";
    case TypeKind::Interface:
      return "INTERFACE";
    case TypeKind::Union:
      return "UNION";
    case TypeKind::Enum:
      return "ENUM";
    case TypeKind::InputObject:
      return "INPUT_OBJECT";
  }
  return "SCALAR";
}

using Table = std::unordered_map<std::string, SyncResolver>;

// Builds the table that add_introspection looks up by "Type.field". A key must match the schema
// text letter for letter, or the field is left without its resolver.
Table resolvers() {
  Table t;
  // __Schema (the parent is the schema itself; resolvers read it from the context)
  t["__Schema.description"] = [](const ResolveContext& c) { return text(c.schema.description()); };
  t["__Schema.types"] = [](const ResolveContext& c) {
    std::vector<Resolved> out;
    // Types are wrapped in a TypeView rather than borrowed directly, since the __Type resolvers
    // read their parent as a TypeView whether it is named or a wrapper.
    for (const auto& ty : c.schema.types()) out.push_back(named_view(ty.get()));
    return Resolved::list(std::move(out));
  };
  t["__Schema.queryType"] = [](const ResolveContext& c) {
    return named_view(c.schema.root(ast::OperationType::Query));
  };
  t["__Schema.mutationType"] = [](const ResolveContext& c) {
    return named_view(c.schema.root(ast::OperationType::Mutation));
  };
  t["__Schema.subscriptionType"] = [](const ResolveContext& c) {
    return named_view(c.schema.root(ast::OperationType::Subscription));
  };
  t["__Schema.directives"] = [](const ResolveContext& c) {
    std::vector<Resolved> out;
    for (const auto& d : c.schema.directives()) out.push_back(borrowed(d.get()));
    return Resolved::list(std::move(out));
  };
  // __Type
  t["__Type.kind"] = [](const ResolveContext& c) {
    return Resolved::leaf(kind_name(c.parent_as<TypeView>()));
  };
  t["__Type.name"] = [](const ResolveContext& c) {
    const auto& v = c.parent_as<TypeView>();
    return v.ref ? Resolved::null() : Resolved::leaf(v.named->name);
  };
  t["__Type.description"] = [](const ResolveContext& c) {
    const auto& v = c.parent_as<TypeView>();
    return v.ref ? Resolved::null() : text(v.named->description);
  };
  t["__Type.specifiedByURL"] = [](const ResolveContext& c) {
    const auto& v = c.parent_as<TypeView>();
    if (v.ref || v.named->kind != TypeKind::Scalar) return Resolved::null();
    return text(v.named->specified_by);
  };
  t["__Type.fields"] = [](const ResolveContext& c) {
    const auto& v = c.parent_as<TypeView>();
    // Null means that the question does not apply to this kind of type, while an object or
    // interface whose fields are all filtered out answers an empty list. The ref test comes first
    // because it guards the read of named.
    if (v.ref || (v.named->kind != TypeKind::Object && v.named->kind != TypeKind::Interface)) {
      return Resolved::null();
    }
    std::vector<Resolved> out;
    const bool all = include_deprecated(c);
    for (const auto& f : v.named->fields) {
      if (all || !f.deprecation) out.push_back(borrowed(&f));
    }
    return Resolved::list(std::move(out));
  };
  t["__Type.interfaces"] = [](const ResolveContext& c) {
    const auto& v = c.parent_as<TypeView>();
    if (v.ref || (v.named->kind != TypeKind::Object && v.named->kind != TypeKind::Interface)) {
      return Resolved::null();
    }
    std::vector<Resolved> out;
    // Interfaces are stored by name and looked up at query time. An interface can itself implement
    // others, so both kinds are answered here.
    for (const auto& i : v.named->interfaces) out.push_back(named_view(c.schema.type(i)));
    return Resolved::list(std::move(out));
  };
  t["__Type.possibleTypes"] = [](const ResolveContext& c) {
    const auto& v = c.parent_as<TypeView>();
    if (v.ref || !v.named->is_abstract()) return Resolved::null();
    std::vector<Resolved> out;
    // This list is filled by Schema::finish, so it holds the objects in declaration order only for
    // a finished schema.
    for (const auto* p : v.named->possible_types) out.push_back(named_view(p));
    return Resolved::list(std::move(out));
  };
  t["__Type.enumValues"] = [](const ResolveContext& c) {
    const auto& v = c.parent_as<TypeView>();
    if (v.ref || v.named->kind != TypeKind::Enum) return Resolved::null();
    std::vector<Resolved> out;
    const bool all = include_deprecated(c);
    for (const auto& e : v.named->values) {
      if (all || !e.deprecation) out.push_back(borrowed(&e));
    }
    return Resolved::list(std::move(out));
  };
  t["__Type.inputFields"] = [](const ResolveContext& c) {
    const auto& v = c.parent_as<TypeView>();
    if (v.ref || v.named->kind != TypeKind::InputObject) return Resolved::null();
    return input_values(v.named->input_fields, c);
  };
  t["__Type.ofType"] = [](const ResolveContext& c) {
    const auto& v = c.parent_as<TypeView>();
    // Peels one wrapper: the inner reference becomes either another wrapper view or the named
    // type, where the chain ends with null.
    return v.ref ? type_view(c.schema, v.ref->of) : Resolved::null();
  };
  t["__Type.isOneOf"] = [](const ResolveContext& c) {
    const auto& v = c.parent_as<TypeView>();
    if (v.ref || v.named->kind != TypeKind::InputObject) return Resolved::null();
    return Resolved::leaf(v.named->one_of);
  };
  // __Field
  t["__Field.name"] = [](const ResolveContext& c) {
    return Resolved::leaf(c.parent_as<FieldDef>().name);
  };
  t["__Field.description"] = [](const ResolveContext& c) {
    return text(c.parent_as<FieldDef>().description);
  };
  t["__Field.args"] = [](const ResolveContext& c) {
    return input_values(c.parent_as<FieldDef>().args, c);
  };
  t["__Field.type"] = [](const ResolveContext& c) {
    return type_view(c.schema, c.parent_as<FieldDef>().type);
  };
  t["__Field.isDeprecated"] = [](const ResolveContext& c) {
    // Deprecation is the presence of a reason, not its content, so an empty reason still answers
    // true.
    return Resolved::leaf(c.parent_as<FieldDef>().deprecation.has_value());
  };
  t["__Field.deprecationReason"] = [](const ResolveContext& c) {
    return text(c.parent_as<FieldDef>().deprecation);
  };
  // __InputValue
  t["__InputValue.name"] = [](const ResolveContext& c) {
    return Resolved::leaf(c.parent_as<InputValue>().name);
  };
  t["__InputValue.description"] = [](const ResolveContext& c) {
    return text(c.parent_as<InputValue>().description);
  };
  t["__InputValue.type"] = [](const ResolveContext& c) {
    return type_view(c.schema, c.parent_as<InputValue>().type);
  };
  t["__InputValue.defaultValue"] = [](const ResolveContext& c) {
    const auto& v = c.parent_as<InputValue>();
    // The default is printed back to text because the field is a String. A default written as a
    // null literal is still a value here and gives its text, whereas null means that no default
    // was declared.
    return v.default_value ? Resolved::leaf(ast::print(*v.default_value)) : Resolved::null();
  };
  t["__InputValue.isDeprecated"] = [](const ResolveContext& c) {
    return Resolved::leaf(c.parent_as<InputValue>().deprecation.has_value());
  };
  t["__InputValue.deprecationReason"] = [](const ResolveContext& c) {
    return text(c.parent_as<InputValue>().deprecation);
  };
  // __EnumValue
  t["__EnumValue.name"] = [](const ResolveContext& c) {
    return Resolved::leaf(c.parent_as<EnumValue>().name);
  };
  t["__EnumValue.description"] = [](const ResolveContext& c) {
    return text(c.parent_as<EnumValue>().description);
  };
  t["__EnumValue.isDeprecated"] = [](const ResolveContext& c) {
    return Resolved::leaf(c.parent_as<EnumValue>().deprecation.has_value());
  };
  t["__EnumValue.deprecationReason"] = [](const ResolveContext& c) {
    return text(c.parent_as<EnumValue>().deprecation);
  };
  // __Directive
  t["__Directive.name"] = [](const ResolveContext& c) {
    return Resolved::leaf(c.parent_as<DirectiveDef>().name);
  };
  t["__Directive.description"] = [](const ResolveContext& c) {
    return text(c.parent_as<DirectiveDef>().description);
  };
  t["__Directive.locations"] = [](const ResolveContext& c) {
    std::vector<Resolved> out;
    for (const auto& l : c.parent_as<DirectiveDef>().locations) out.push_back(Resolved::leaf(l));
    return Resolved::list(std::move(out));
  };
  t["__Directive.args"] = [](const ResolveContext& c) {
    return input_values(c.parent_as<DirectiveDef>().args, c);
  };
  t["__Directive.isRepeatable"] = [](const ResolveContext& c) {
    return Resolved::leaf(c.parent_as<DirectiveDef>().repeatable);
  };
  return t;
}

}  // namespace

// Adds the introspection types and prepares the three meta fields. The parse result is used
// directly, so the constant text must stay valid schema text.
void Schema::add_introspection() {
  auto doc = parse(kIntrospection);
  const Table table = resolvers();
  for (const auto& def : doc->types) {
    auto t = internal::convert(def);
    for (auto& f : t->fields) {
      // The enums in the text have no fields and skip this loop. Resolvers are bound before the
      // definition is moved into the schema, after which t is no longer usable.
      const auto it = table.find(t->name + "." + f.name);
      if (it != table.end()) f.resolve_sync = it->second;
    }
    auto& added = add_type(std::move(*t));
    for (std::size_t i = 0; i < added.fields.size(); ++i) {
      // The index keys are views of the names held by the added definition, so it is filled only
      // once the definition is in place. Adding or renaming fields later could leave those views
      // dangling.
      added.field_index.emplace(added.fields[i].name, i);
    }
  }
  // The meta fields are kept apart from the fields of any type, so __Type.fields, which walks a
  // type's own list, does not show them. This one gets no resolver here, unlike the next two.
  typename_field_ = std::make_unique<FieldDef>();
  typename_field_->name = "__typename";
  typename_field_->type = ast::TypeRef::non_null(ast::TypeRef::named("String"));
  schema_field_ = std::make_unique<FieldDef>();
  schema_field_->name = "__schema";
  schema_field_->type = ast::TypeRef::non_null(ast::TypeRef::named("__Schema"));
  // The schema itself is the parent object of __Schema, borrowed since it outlives the answer.
  schema_field_->resolve_sync = [](const ResolveContext& c) { return borrowed(&c.schema); };
  type_field_ = std::make_unique<FieldDef>();
  type_field_->name = "__type";
  // Nullable, unlike __schema, because the requested name may not exist: the lookup then gives a
  // null pointer and named_view answers null rather than an error.
  type_field_->type = ast::TypeRef::named("__Type");
  InputValue name;
  name.name = "name";
  name.type = ast::TypeRef::non_null(ast::TypeRef::named("String"));
  type_field_->args.push_back(std::move(name));
  type_field_->resolve_sync = [](const ResolveContext& c) {
    const auto it = c.args.find("name");
    if (it == c.args.end() || !it->is_string()) return Resolved::null();
    return named_view(c.schema.type(it->get<std::string>()));
  };
}

}  // namespace graphql
