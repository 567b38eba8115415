/*
 * Builds the type system that documents are checked and run against. read_schema() parses schema
 * text, converts each syntax node to its schema form and registers it; finish() then adds the
 * built-in scalars, validates references by name, links abstract types to their objects and
 * resolves the roots. Until finish() succeeds, types can still be changed through mutable_type(),
 * but possible types and roots are not ready, so is_subtype(), overlap() and root() are meaningful
 * only afterwards. Types refer to one another by name in their definitions and by pointer in the
 * links that finish() makes.
 */
#include "graphql/schema.hpp"

#include <fmt/format.h>

#include <cmath>
#include <unordered_set>

#include "graphql/internal.hpp"
#include "graphql/parser.hpp"
#include "graphql/snapshot_answers.hpp"
#include "graphql/stream_count.hpp"

namespace graphql {

namespace {

// Empty means not deprecated. The first "deprecated" directive decides: its string reason is used,
// and a missing or null reason gives the default text, which must match the default declared in
// kBuiltinDirectives.
std::optional<std::string> deprecation_of(const std::vector<ast::Directive>& directives) {
  for (const auto& d : directives) {
    if (d.name != "deprecated") continue;
    for (const auto& a : d.arguments) {
      if (a.name == "reason" && a.value.kind == ast::Value::Kind::String) return a.value.text;
    }
    return std::string("No longer supported");
  }
  return std::nullopt;
}

// The pointer refers into the vector passed in, so it lasts only as long as that vector is left
// unchanged. With a repeated directive the first one wins.
const ast::Directive* find(const std::vector<ast::Directive>& directives, std::string_view name) {
  for (const auto& d : directives) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// Parsed by every Schema constructor, which uses the result without testing it, so an edit here
// must keep the text acceptable to parse() under its default limits.
const char* kBuiltinDirectives = R"(
"Directs the executor to include this field or fragment only when the `if` argument is true."
directive @include("Included when true." if: Boolean!) on FIELD | FRAGMENT_SPREAD | INLINE_FRAGMENT
"Directs the executor to skip this field or fragment when the `if` argument is true."
directive @skip("Skipped when true." if: Boolean!) on FIELD | FRAGMENT_SPREAD | INLINE_FRAGMENT
"Marks an element of a GraphQL schema as no longer supported."
directive @deprecated(reason: String = "No longer supported") on FIELD_DEFINITION | ARGUMENT_DEFINITION | INPUT_FIELD_DEFINITION | ENUM_VALUE
"Exposes a URL that specifies the behaviour of this scalar."
directive @specifiedBy(url: String!) on SCALAR
"Indicates exactly one field must be supplied and this field must not be `null`."
directive @oneOf on INPUT_OBJECT
)";

bool is_integer(const Json& v) { return v.is_number_integer(); }

}  // namespace

namespace internal {

InputValue convert(const ast::InputValueDefinition& def) {
  InputValue v;
  v.name = def.name;
  v.description = def.description;
  v.type = def.type;
  v.default_value = def.default_value;
  v.deprecation = deprecation_of(def.directives);
  // An argument or input field may carry a width, as in "@int(width: u16)". Only the value's text
  // is compared, so an enum value and a string work alike. An unknown width, or no directive,
  // leaves the field's default.
  if (const auto* d = find(def.directives, "int")) {
    for (const auto& a : d->arguments) {
      if (a.name != "width") continue;
      if (a.value.text == "i32") v.width = IntWidth::I32;
      if (a.value.text == "u16") v.width = IntWidth::U16;
      if (a.value.text == "u64") v.width = IntWidth::U64;
      if (a.value.text == "i64") v.width = IntWidth::I64;
    }
  }
  return v;
}

DirectiveDef convert(const ast::DirectiveDefinition& def) {
  DirectiveDef d;
  d.name = def.name;
  d.description = def.description;
  for (const auto& a : def.arguments) d.args.push_back(convert(a));
  d.locations = def.locations;
  d.repeatable = def.repeatable;
  return d;
}

// The only conversion that can fail: extensions are refused here rather than merged into the type
// they name. Fields that don't belong to the kind at hand keep their defaults.
std::expected<TypeDef, std::string> convert(const ast::TypeDefinition& def) {
  if (def.extension) return std::unexpected("Type extensions are not supported: " + def.name);
  TypeDef t;
  t.name = def.name;
  t.description = def.description;
  using K = ast::TypeDefinition::Kind;
  switch (def.kind) {
    case K::Scalar:
      t.kind = TypeKind::Scalar;
      // Without this directive, or without its url argument, specified_by stays at its default.
      if (const auto* d = find(def.directives, "specifiedBy")) {
        for (const auto& a : d->arguments) {
          if (a.name == "url") t.specified_by = a.value.text;
        }
      }
      break;
    case K::Object:
    case K::Interface:
      // Objects and interfaces have the same parts, so one branch fills both and only the kind
      // differs.
      t.kind = def.kind == K::Object ? TypeKind::Object : TypeKind::Interface;
      t.interfaces = def.interfaces;
      for (const auto& f : def.fields) {
        FieldDef fd;
        fd.name = f.name;
        fd.description = f.description;
        fd.type = f.type;
        fd.deprecation = deprecation_of(f.directives);
        // Arguments go through the same conversion as input fields, so deprecation and integer
        // width work for both.
        for (const auto& a : f.arguments) fd.args.push_back(convert(a));
        t.fields.push_back(std::move(fd));
      }
      break;
    case K::Union:
      t.kind = TypeKind::Union;
      t.members = def.members;
      break;
    case K::Enum:
      t.kind = TypeKind::Enum;
      for (const auto& v : def.values) {
        t.values.push_back({v.name, v.description, deprecation_of(v.directives)});
      }
      break;
    case K::InputObject:
      t.kind = TypeKind::InputObject;
      // The directive has no arguments; its presence alone sets the flag, and finish() then
      // enforces the rules for the fields.
      t.one_of = find(def.directives, "oneOf") != nullptr;
      for (const auto& f : def.input_fields) t.input_fields.push_back(convert(f));
      break;
  }
  return t;
}

}  // namespace internal

const InputValue* FieldDef::arg(std::string_view n) const {
  for (const auto& a : args) {
    if (a.name == n) return &a;
  }
  return nullptr;
}

const InputValue* DirectiveDef::arg(std::string_view n) const {
  for (const auto& a : args) {
    if (a.name == n) return &a;
  }
  return nullptr;
}

const FieldDef* TypeDef::field(std::string_view n) const {
  // finish() fills the index; before that, fields are scanned in order. The index stores positions
  // in fields, so reordering or removing fields after finish() would make lookups return the wrong
  // one.
  if (!field_index.empty()) {
    const auto it = field_index.find(n);
    return it == field_index.end() ? nullptr : &fields[it->second];
  }
  for (const auto& f : fields) {
    if (f.name == n) return &f;
  }
  return nullptr;
}

const InputValue* TypeDef::input_field(std::string_view n) const {
  for (const auto& f : input_fields) {
    if (f.name == n) return &f;
  }
  return nullptr;
}

const EnumValue* TypeDef::value(std::string_view n) const {
  for (const auto& v : values) {
    if (v.name == n) return &v;
  }
  return nullptr;
}

// Scalars and enums count as both input and output types. Input objects are input only; objects,
// interfaces and unions are output only.
bool TypeDef::is_input() const {
  return kind == TypeKind::Scalar || kind == TypeKind::Enum || kind == TypeKind::InputObject;
}
bool TypeDef::is_output() const { return kind != TypeKind::InputObject; }
bool TypeDef::is_composite() const {
  return kind == TypeKind::Object || kind == TypeKind::Interface || kind == TypeKind::Union;
}

// The budgets are sized from options_ and not from the parameter, which has been moved from by
// then. Members are initialised in the order the class declares them, so options_ has to be
// declared before the budgets.
Schema::Schema(SchemaOptions options)
    : options_(std::move(options)),
      snapshot_answers_(std::make_shared<internal::SnapshotAnswers>()),
      stream_count_(std::make_shared<internal::StreamCount>()),
      query_answers_(std::make_shared<AnswerBudget>(options_.max_query_answers_bytes)),
      event_answers_(std::make_shared<AnswerBudget>(options_.max_event_answers_bytes)) {
  // Half of the events' budget is set aside, in equal floors, for as many subscriptions.
  const std::size_t parts = std::max<std::size_t>(options_.event_answers_parts, 1);
  // With 1000 bytes and 4 parts each floor is 1000 / 2 / 4 = 125 bytes. Division rounds down, so
  // the floors together never exceed half, and a setting of 0 parts counts as 1 to avoid dividing
  // by zero.
  event_answers_->set_floors(parts, options_.max_event_answers_bytes / 2 / parts);
  auto doc = parse(kBuiltinDirectives);
  // These come first, so a directive of the same name added later replaces the built-in one.
  for (const auto& d : doc->directive_definitions) add_directive(internal::convert(d));
}

TypeDef& Schema::add_type(TypeDef type) {
  // Each type has its own allocation, so its address stays the same while types_ grows. The name
  // map, the roots and the possible types all hold such addresses.
  types_.push_back(std::make_unique<TypeDef>(std::move(type)));
  TypeDef& t = *types_.back();
  // With a repeated name the map keeps the first type. The second is still stored and returned,
  // and finish() reports the name. The name must not change after this point, or lookups would go
  // on using the old one.
  if (!by_name_.emplace(t.name, &t).second) duplicates_.push_back(t.name);
  return t;
}

DirectiveDef& Schema::add_directive(DirectiveDef directive) {
  for (auto& d : directives_) {
    // Replaced in place, so references handed out earlier stay valid and see the new definition.
    // Unlike a repeated type, a repeated directive is not an error.
    if (d->name == directive.name) {
      *d = std::move(directive);
      return *d;
    }
  }
  directives_.push_back(std::make_unique<DirectiveDef>(std::move(directive)));
  return *directives_.back();
}

const TypeDef* Schema::type(std::string_view name) const {
  const auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

TypeDef* Schema::mutable_type(std::string_view name) {
  // After finish() a change could disagree with the field index and the links between types, so
  // null is returned even for a type that exists.
  if (finished_) return nullptr;
  const auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : const_cast<TypeDef*>(it->second);
}

const DirectiveDef* Schema::directive(std::string_view name) const {
  for (const auto& d : directives_) {
    if (d->name == name) return d.get();
  }
  return nullptr;
}

// The operation type is used directly as an index, so its numbering must stay query 0, mutation 1,
// subscription 2, the order in which finish() fills the array. An operation the schema doesn't
// support gives null.
const TypeDef* Schema::root(ast::OperationType t) const { return roots_[static_cast<int>(t)]; }

bool Schema::is_subtype(const TypeDef& abstract, const TypeDef& object) const {
  // Types are compared by address, so both must belong to this schema. A type counts as a subtype
  // of itself, which also covers object types, whose possible_types list is empty.
  if (&abstract == &object) return true;
  for (const auto* p : abstract.possible_types) {
    if (p == &object) return true;
  }
  return false;
}

// Tells whether some object could be of both types. Two different objects never overlap, and an
// object overlaps an abstract type that lists it. Two abstract types need a shared member: a union
// of A and B overlaps an interface implemented by B and C, because of B.
bool Schema::overlap(const TypeDef& a, const TypeDef& b) const {
  if (&a == &b) return true;
  if (a.kind == TypeKind::Object) return b.kind != TypeKind::Object && is_subtype(b, a);
  if (b.kind == TypeKind::Object) return is_subtype(a, b);
  for (const auto* p : a.possible_types) {
    if (is_subtype(b, *p)) return true;
  }
  return false;
}

void Schema::add_builtins() {
  auto scalar = [&](const char* name, const char* description, ScalarSerializer serialize) {
    // A scalar that was already registered under this name is kept, with its own description and
    // serializer.
    if (type(name)) return;
    TypeDef t;
    t.kind = TypeKind::Scalar;
    t.name = name;
    t.description = description;
    t.serialize = std::move(serialize);
    add_type(std::move(t));
  };
  scalar("Int", "The `Int` scalar type represents non-fractional whole numeric values.",
         [](const Json& v) -> std::expected<Json, std::string> {
           if (is_integer(v)) return v;
           // A float with a whole value is accepted as an integer: 3.0 answers 3, while 3.5 falls
           // through to the error.
           if (v.is_number_float()) {
             const double d = v.get<double>();
             if (d == static_cast<double>(static_cast<std::int64_t>(d)) && d >= -9.2e18 &&
                 d <= 9.2e18) {
               return Json(static_cast<std::int64_t>(d));
             }
           }
           return std::unexpected("Int cannot represent non-integer value: " + v.dump());
         });
  scalar("Float",
         "The `Float` scalar type represents signed double-precision fractional values as "
         "specified by [IEEE 754](https://en.wikipedia.org/wiki/IEEE_floating_point).",
         [](const Json& v) -> std::expected<Json, std::string> {
           if (v.is_number()) {
             const double d = v.get<double>();
             // A value without a JSON form answers null.
             if (!std::isfinite(d)) return Json(nullptr);
             // Integers are widened as well, so the answer holds a double even when the resolver
             // gave a whole number.
             return Json(d);
           }
           return std::unexpected("Float cannot represent non numeric value: " + v.dump());
         });
  scalar("String",
         "The `String` scalar type represents textual data, represented as UTF-8 character "
         "sequences.",
         [](const Json& v) -> std::expected<Json, std::string> {
           if (v.is_string()) return v;
           // Numbers and booleans become their JSON text: 5 gives "5" and true gives "true". Null,
           // lists and objects are refused.
           if (v.is_number() || v.is_boolean()) return Json(v.dump());
           return std::unexpected("String cannot represent value: " + v.dump());
         });
  scalar("Boolean", "The `Boolean` scalar type represents `true` or `false`.",
         [](const Json& v) -> std::expected<Json, std::string> {
           if (v.is_boolean()) return v;
           return std::unexpected("Boolean cannot represent a non boolean value: " + v.dump());
         });
  scalar("ID", "The `ID` scalar type represents a unique identifier.",
         [](const Json& v) -> std::expected<Json, std::string> {
           if (v.is_string()) return v;
           // Integer identifiers are answered as strings, so 42 becomes "42". Floats are refused,
           // even those with a whole value.
           if (is_integer(v)) return Json(v.dump());
           return std::unexpected("ID cannot represent value: " + v.dump());
         });
}

std::expected<void, std::string> Schema::finish() {
  // Repeating the call after success does nothing, which keeps the steps below from adding every
  // possible type a second time.
  if (finished_) return {};
  // Comes before validation so that references to "Int" and the like resolve, and after the
  // caller's types so that those take precedence.
  add_builtins();
  if (!duplicates_.empty()) {
    return std::unexpected(fmt::format("Type \"{}\" is defined more than once.", duplicates_[0]));
  }
  // Both checks look up the innermost named type. They fail for an unknown name as well as for a
  // type of the wrong direction, such as an input object used as a field's result.
  auto output_ok = [&](const ast::TypeRef& ref) {
    const TypeDef* t = type(ref.base_name());
    return t && t->is_output();
  };
  auto input_ok = [&](const ast::TypeRef& ref) {
    const TypeDef* t = type(ref.base_name());
    return t && t->is_input();
  };
  for (const auto& t : types_) {
    // Tested before add_introspection() runs, so the types which that call adds are not held to
    // this rule.
    if (t->name.starts_with("__")) {
      return std::unexpected(fmt::format("Type name \"{}\" is reserved.", t->name));
    }
    for (std::size_t i = 0; i < t->fields.size(); ++i) {
      const auto& f = t->fields[i];
      if (!f.type || !output_ok(*f.type)) {
        return std::unexpected(fmt::format("Field \"{}.{}\" has no output type named \"{}\".",
                                           t->name, f.name, f.type ? f.type->base_name() : ""));
      }
      for (const auto& a : f.args) {
        if (!a.type || !input_ok(*a.type)) {
          return std::unexpected(
              fmt::format("Argument \"{}.{}({}:)\" has no input type.", t->name, f.name, a.name));
        }
      }
      // Indexes the field and finds duplicates in one step: emplace() refuses a name that is
      // already present.
      if (!t->field_index.emplace(f.name, i).second) {
        return std::unexpected(
            fmt::format("Field \"{}.{}\" is defined more than once.", t->name, f.name));
      }
    }
    // Concerns objects and interfaces only; a union is composite too but has members instead of
    // fields.
    if (t->is_composite() && t->kind != TypeKind::Union && t->fields.empty()) {
      return std::unexpected(fmt::format("Type \"{}\" must define one or more fields.", t->name));
    }
    for (const auto& name : t->interfaces) {
      const TypeDef* i = type(name);
      if (!i || i->kind != TypeKind::Interface) {
        return std::unexpected(fmt::format(
            "Type \"{}\" implements \"{}\", which is not an interface.", t->name, name));
      }
      // The interface's own list is walked directly, because its index may not be built yet. The
      // lookup in t can use the index, which the loop above has just completed. Fields are matched
      // by name.
      for (const auto& f : i->fields) {
        if (!t->field(f.name)) {
          return std::unexpected(fmt::format("Interface field \"{}.{}\" is missing from \"{}\".",
                                             name, f.name, t->name));
        }
      }
    }
    for (const auto& name : t->members) {
      const TypeDef* m = type(name);
      if (!m || m->kind != TypeKind::Object) {
        return std::unexpected(
            fmt::format("Union \"{}\" member \"{}\" is not an object type.", t->name, name));
      }
    }
    for (const auto& f : t->input_fields) {
      if (!f.type || !input_ok(*f.type)) {
        return std::unexpected(
            fmt::format("Input field \"{}.{}\" has no input type.", t->name, f.name));
      }
      // Exactly one field of such an input may be supplied, so a required field or one filled in
      // by a default would contradict that.
      if (t->one_of && (f.type->is_non_null() || f.default_value)) {
        return std::unexpected(fmt::format(
            "OneOf input field \"{}.{}\" must be nullable and have no default.", t->name, f.name));
      }
    }
  }
  // A second pass, because linking needs every name to be known as valid: the lookups below are
  // used without a null test. A union lists its members; an interface collects the objects that
  // name it, in the order the types were added.
  for (const auto& t : types_) {
    if (t->kind == TypeKind::Union) {
      for (const auto& name : t->members) t->possible_types.push_back(type(name));
    }
    if (t->kind == TypeKind::Object) {
      for (const auto& name : t->interfaces) {
        // The map hands out const pointers, but the types themselves are owned by types_ as
        // non-const objects, so casting the const away is valid.
        const_cast<TypeDef*>(type(name))->possible_types.push_back(t.get());
      }
    }
  }
  // The positions match the numbering of ast::OperationType that root() relies on.
  const std::string* names[3] = {&query_, &mutation_, &subscription_};
  for (int i = 0; i < 3; ++i) {
    if (names[i]->empty()) continue;
    const TypeDef* t = type(*names[i]);
    if (!t || t->kind != TypeKind::Object) {
      return std::unexpected(fmt::format("Root type \"{}\" is not an object type.", *names[i]));
    }
    roots_[i] = t;
  }
  // Only the query root is required; a schema without mutations or subscriptions is complete.
  if (!roots_[0]) return std::unexpected("The schema has no query root type.");
  // Runs once the roots are known but before finished_ is set, while mutable_type() still gives
  // access to the types.
  add_introspection();
  finished_ = true;
  return {};
}

// Returns a schema that is not finished, so the caller can still adjust its types, for example to
// set a serializer on a custom scalar, before calling finish().
std::expected<Schema, std::string> read_schema(std::string_view sdl, SchemaOptions options) {
  // Uses the limits in options, so it must stay ahead of the move into the Schema below.
  auto doc = parse(sdl, options.parse);
  if (!doc) {
    const auto& e = doc.error();
    std::string where;
    // Appends the position as " (line:column)". The error for an oversized text has no location
    // and is passed on without one.
    if (!e.locations.empty()) {
      where = fmt::format(" ({}:{})", e.locations[0].line, e.locations[0].column);
    }
    return std::unexpected(e.message + where);
  }
  if (!doc->operations.empty() || !doc->fragments.empty()) {
    return std::unexpected("Schema text may hold only type-system definitions.");
  }
  Schema schema(std::move(options));
  for (const auto& s : doc->schemas) {
    schema.set_description(s.description);
    schema.set_query("");
    // If an operation is listed twice, the later entry overwrites the earlier one.
    for (const auto& [op, name] : s.roots) {
      switch (op) {
        case ast::OperationType::Query:
          schema.set_query(name);
          break;
        case ast::OperationType::Mutation:
          schema.set_mutation(name);
          break;
        case ast::OperationType::Subscription:
          schema.set_subscription(name);
          break;
      }
    }
  }
  if (doc->schemas.empty()) {
    // Without a schema definition the roots are the types of the conventional names.
    for (const auto& t : doc->types) {
      // Set only when such a type exists, since finish() rejects a root name that doesn't resolve
      // to an object. The query root keeps the name the Schema was constructed with.
      if (t.name == "Mutation") schema.set_mutation(t.name);
      if (t.name == "Subscription") schema.set_subscription(t.name);
    }
  }
  for (const auto& d : doc->directive_definitions) schema.add_directive(internal::convert(d));
  for (const auto& t : doc->types) {
    auto def = internal::convert(t);
    // Stops at the first type that can't be converted; the partly filled schema is dropped.
    if (!def) return std::unexpected(def.error());
    schema.add_type(std::move(*def));
  }
  return schema;
}

std::expected<Schema, std::string> build_schema(std::string_view sdl, SchemaOptions options) {
  auto schema = read_schema(sdl, std::move(options));
  if (!schema) return schema;
  // For callers with nothing to adjust in between. A parse error and a validation error come back
  // the same way, as a message.
  if (auto ok = schema->finish(); !ok) return std::unexpected(ok.error());
  return schema;
}

}  // namespace graphql
