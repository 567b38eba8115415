// Coercion of input values: literals of the document, variable values given as JSON, and the
// arguments of fields and directives.

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "common/json/members.hpp"
#include "graphql/internal.hpp"

namespace graphql::internal {

namespace {

using Kind = ast::Value::Kind;

// A one-of input object's two refusals, in the words clients of this schema already match on.
constexpr std::string_view kOneOfCount = "Oneof input objects requires have exactly one field";
constexpr std::string_view kOneOfNull =
    "Oneof Input Objects require that exactly one field must be supplied and that field must not "
    "be null";
using Result = std::expected<std::optional<Json>, std::string>;

// The bounds are 128 bits wide so that one type holds both the lowest signed and the highest
// unsigned 64-bit value. The name completes the refusal message.
struct Range {
  __int128 min;
  __int128 max;
  const char* name;
};

// I64 leaves the switch for the return below it, so a value outside the enumerators would also get
// the signed 64-bit range.
Range range_of(IntWidth w) {
  switch (w) {
    case IntWidth::I32:
      return {INT32_MIN, INT32_MAX, "a signed 32-bit integer"};
    case IntWidth::U16:
      return {0, UINT16_MAX, "an unsigned 16-bit integer"};
    case IntWidth::U64:
      return {0, static_cast<__int128>(UINT64_MAX), "an unsigned 64-bit integer"};
    case IntWidth::I64:
      break;
  }
  return {INT64_MIN, INT64_MAX, "a signed 64-bit integer"};
}

// The value must already lie between INT64_MIN and UINT64_MAX, or the casts would change it. Only
// values above INT64_MAX are stored unsigned; 5 is stored signed even at a U64 position.
Json int_json(__int128 v) {
  if (v > INT64_MAX) return Json(static_cast<std::uint64_t>(v));
  return Json(static_cast<std::int64_t>(v));
}

// The text to show comes apart from the number, so a refusal repeats the input as it was written.
// For 70000 at U16: "Int cannot represent value 70000 as an unsigned 16-bit integer."
std::expected<Json, std::string> int_in_range(__int128 v, std::string_view shown, IntWidth w) {
  const Range r = range_of(w);
  if (v < r.min || v > r.max) {
    return std::unexpected(fmt::format("Int cannot represent value {} as {}.", shown, r.name));
  }
  return int_json(v);
}

// Integer literal text (optional '-', digits) as a 128-bit value; nothing when it is longer than
// any width the engine knows.
std::optional<__int128> parse_int_text(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  // Thirty digits stay below 10^30, well inside the 128-bit limit of about 1.7 * 10^38, so the
  // loop below can't overflow. A lone "-" leaves no digits and gives nothing. The loop doesn't
  // check characters: the caller must pass digits only.
  if (digits.empty() || digits.size() > 30) return std::nullopt;
  __int128 v = 0;
  for (const char c : digits) v = v * 10 + (c - '0');
  return negative ? -v : v;
}

// Unsigned is tested first because is_number_integer() is true for unsigned numbers as well, and
// reading one above INT64_MAX as int64_t would turn it negative.
std::expected<Json, std::string> int_from_json(const Json& v, IntWidth w) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return int_in_range(static_cast<__int128>(u), std::to_string(u), w);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    return int_in_range(i, std::to_string(i), w);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // A float with no fraction counts as an integer: 3.0 becomes 3 and 1e3 becomes 1000, while 3.5
    // is refused. Whole floats of 1.8e19 and above, such as 1e30, also end in the non-integer
    // message, whatever the width.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1.8e19) {
      return int_in_range(static_cast<__int128>(d), v.dump(), w);
    }
  }
  return std::unexpected("Int cannot represent non-integer value: " + v.dump());
}

// Integers of an Int position (through lists) against that position's width.
std::optional<std::string> check_width(const Json& v, const ast::TypeRef& type, IntWidth w) {
  // An array at a list type is checked element by element, and the first misfit ends the walk.
  // Non-null wrappers, and a lone value at a list position, go straight on to the inner type.
  if (type.kind != ast::TypeRef::Kind::Named) {
    if (type.kind == ast::TypeRef::Kind::List && v.is_array()) {
      for (const auto& e : v) {
        if (auto m = check_width(e, *type.of, w)) return m;
      }
      return std::nullopt;
    }
    return check_width(v, *type.of, w);
  }
  // Nulls and types other than Int pass, since width has a meaning only for Int.
  if (type.name != "Int" || !v.is_number_integer()) return std::nullopt;
  auto r = int_from_json(v, w);
  if (!r) return r.error();
  return std::nullopt;
}

// Converts by the literal's own shape, with no schema type to guide it, which is what custom
// scalars need. Enum names become strings, and a variable without a value becomes null.
Json literal_to_json(const ast::Value& v, const VariableValues* variables) {
  switch (v.kind) {
    case Kind::Variable:
      if (variables) {
        if (const auto it = variables->find(v.text); it != variables->end()) return it->second;
      }
      return nullptr;
    case Kind::Int: {
      // Integers that fit neither 64-bit type fall back to a double, so 2^64 is kept as a
      // floating-point number instead of being refused.
      if (auto i = parse_int_text(v.text); i && *i >= INT64_MIN && *i <= UINT64_MAX) {
        return int_json(*i);
      }
      return std::strtod(v.text.c_str(), nullptr);
    }
    case Kind::Float:
      return std::strtod(v.text.c_str(), nullptr);
    case Kind::String:
    case Kind::Enum:
      return v.text;
    case Kind::Boolean:
      return v.boolean;
    case Kind::Null:
      return nullptr;
    case Kind::List: {
      Json out = Json::array();
      for (const auto& e : v.list) out.push_back(literal_to_json(e, variables));
      return out;
    }
    case Kind::Object: {
      // Appended, each key in constant time: a repeat (refused by validation, which runs this
      // too) takes its first place, as the object's own insertion would.
      Json out = Json::object();
      common::json::ObjectMembers members(out);
      for (const auto& [k, e] : v.fields) members.put(k, literal_to_json(e, variables));
      return out;
    }
  }
  return nullptr;
}

std::string expected_found(const ast::TypeRef& type, const ast::Value& v) {
  return fmt::format("Expected value of type \"{}\", found {}.", type.to_string(), ast::print(v));
}

// The built-in names are matched first, so a parse hook is consulted only for other scalars. The
// width matters to Int alone.
std::expected<Json, std::string> scalar_literal(const TypeDef& t, const ast::Value& v,
                                                const ast::TypeRef& type, IntWidth width,
                                                const VariableValues* variables) {
  const std::string& n = t.name;
  if (n == "Int") {
    if (v.kind != Kind::Int) return std::unexpected(expected_found(type, v));
    auto i = parse_int_text(v.text);
    // More than 30 digits can't fit any width, so the message is the same as for a parsed number
    // out of range.
    if (!i) {
      return std::unexpected(
          fmt::format("Int cannot represent value {} as {}.", v.text, range_of(width).name));
    }
    return int_in_range(*i, v.text, width);
  }
  if (n == "Float") {
    // An integer literal is accepted for Float, so 3 becomes 3.0; the reverse, 3.0 for Int, is
    // refused above.
    if (v.kind != Kind::Int && v.kind != Kind::Float)
      return std::unexpected(expected_found(type, v));
    const double d = std::strtod(v.text.c_str(), nullptr);
    // A literal such as 1e999 overflows to infinity in strtod, and JSON has no way to write that.
    if (!std::isfinite(d)) {
      return std::unexpected(fmt::format("Float cannot represent value {}.", v.text));
    }
    return Json(d);
  }
  if (n == "String") {
    if (v.kind != Kind::String) return std::unexpected(expected_found(type, v));
    return Json(v.text);
  }
  if (n == "Boolean") {
    if (v.kind != Kind::Boolean) return std::unexpected(expected_found(type, v));
    return Json(v.boolean);
  }
  if (n == "ID") {
    if (v.kind == Kind::String) return Json(v.text);
    // The digits are taken as text, not as a number, so an ID of any length keeps every digit.
    if (v.kind == Kind::Int) return Json(v.text);
    return std::unexpected(expected_found(type, v));
  }
  // Custom scalars may take any literal, even lists and objects, so the whole value is turned into
  // JSON before the hook sees it. Without a hook that JSON is the result.
  Json j = literal_to_json(v, variables);
  if (t.parse) {
    auto parsed = t.parse(j);
    if (!parsed) {
      return std::unexpected(fmt::format("Expected value of type \"{}\", found {}; {}",
                                         type.to_string(), ast::print(v), parsed.error()));
    }
    return std::move(*parsed);
  }
  return j;
}

// Declared ahead because coerce() and coerce_object() call each other for nested input objects.
Result coerce(const Schema& schema, const ast::Value& v, const ast::TypeRef& type, IntWidth width,
              const VariableValues* variables);

// Unknown fields are refused first; then the definition's fields are walked, not the literal's, so
// that defaults and missing required fields are noticed. Null variables mean validation, where a
// field given as a variable stays undecided.
Result coerce_object(const Schema& schema, const TypeDef& t, const ast::Value& v,
                     const ast::TypeRef& type, const VariableValues* variables) {
  if (v.kind != Kind::Object) return std::unexpected(expected_found(type, v));
  Json out = Json::object();
  for (const auto& [name, value] : v.fields) {
    if (!t.input_field(name)) {
      return std::unexpected(
          fmt::format("Field \"{}\" is not defined by type \"{}\".", name, t.name));
    }
  }
  // Counts fields as written. The count at the end is of fields that turned out to have a value,
  // which can differ once variables are known.
  if (t.one_of && v.fields.size() != 1) return std::unexpected(std::string(kOneOfCount));
  std::size_t given = 0;
  for (const auto& f : t.input_fields) {
    const ast::Value* value = nullptr;
    // The loop runs to the end, so of two fields with the same name the last one is used.
    for (const auto& [name, fv] : v.fields) {
      if (name == f.name) value = &fv;
    }
    std::optional<Json> coerced;
    if (value) {
      if (t.one_of && value->kind == Kind::Null) return std::unexpected(std::string(kOneOfNull));
      auto r = coerce(schema, *value, *f.type, f.width, variables);
      if (!r) return std::unexpected(r.error());
      coerced = std::move(*r);
      // A literal null was refused above, but a null from a variable shows only after coercion, so
      // it needs its own test.
      if (t.one_of && value->kind == Kind::Variable && variables && coerced && coerced->is_null()) {
        return std::unexpected(std::string(kOneOfNull));
      }
    }
    // Also reached when the field names a variable that has no value: {a: $x} with $x absent and a
    // default of 5 gives a = 5. An explicit null is a value and keeps the default out.
    if (!coerced && f.default_value) {
      auto r = coerce(schema, *f.default_value, *f.type, f.width, nullptr);
      if (!r) return std::unexpected(r.error());
      coerced = std::move(*r);
    }
    // During validation a variable may still supply the field, so only a field left out altogether
    // is refused then. When the request runs, an absent variable counts as missing.
    if (!coerced && f.type->is_non_null() && (variables || !value)) {
      return std::unexpected(
          fmt::format("Field \"{}.{}\" of required type \"{}\" was not provided.", t.name, f.name,
                      f.type->to_string()));
    }
    if (coerced) {
      out[f.name] = std::move(*coerced);
      ++given;
    } else if (value && !variables) {
      ++given;  // a variable, checked when the request runs
    }
  }
  // Catches {a: $x} with $x absent and no default: one field was written, but none has a value.
  if (t.one_of && given != 1) return std::unexpected(std::string(kOneOfCount));
  return out;
}

// The result has three states: an error, an empty optional for "no value", and a JSON null for an
// explicit null. Callers rely on the last two being distinct, since only "no value" lets a default
// apply. Variables are handled before the type is unwrapped, so that a null can be tested against
// the whole type.
Result coerce(const Schema& schema, const ast::Value& v, const ast::TypeRef& type, IntWidth width,
              const VariableValues* variables) {
  if (v.kind == Kind::Variable) {
    // Without variables (validation) the variable's own rules decide.
    if (!variables) return std::optional<Json>();
    const auto it = variables->find(v.text);
    // An absent variable is no error here; the caller picks the default, a refusal or omission.
    if (it == variables->end()) return std::optional<Json>();
    const Json& value = it->second;
    if (value.is_null() && type.is_non_null()) {
      return std::unexpected(
          fmt::format("Expected value of type \"{}\", found null.", type.to_string()));
    }
    // The variable was coerced to its own type; the width of this position may be narrower.
    if (auto m = check_width(value, type, width)) return std::unexpected(*m);
    return std::optional<Json>(value);
  }
  if (type.kind == ast::TypeRef::Kind::NonNull) {
    if (v.kind == Kind::Null) {
      return std::unexpected(
          fmt::format("Expected value of type \"{}\", found null.", type.to_string()));
    }
    // Once unwrapped, later messages name the inner type, "Int" and not "Int!".
    return coerce(schema, v, *type.of, width, variables);
  }
  if (v.kind == Kind::Null) return std::optional<Json>(Json(nullptr));
  if (type.kind == ast::TypeRef::Kind::List) {
    Json out = Json::array();
    if (v.kind == Kind::List) {
      for (const auto& e : v.list) {
        auto r = coerce(schema, e, *type.of, width, variables);
        if (!r) return r;
        // A variable without a value takes its place as null, so [1, $x, 3] with $x absent becomes
        // [1, null, 3].
        out.push_back(*r ? std::move(**r) : Json(nullptr));
      }
    } else {
      // A single value stands for a list of one: 5 at [Int] gives [5], and by recursion 5 at
      // [[Int]] gives [[5]].
      auto r = coerce(schema, v, *type.of, width, variables);
      if (!r) return r;
      if (!*r) return std::optional<Json>();
      out.push_back(std::move(**r));
    }
    return std::optional<Json>(std::move(out));
  }
  const TypeDef* t = schema.type(type.name);
  if (!t || !t->is_input()) {
    return std::unexpected(fmt::format("Unknown input type \"{}\".", type.name));
  }
  switch (t->kind) {
    case TypeKind::Scalar: {
      auto r = scalar_literal(*t, v, type, width, variables);
      if (!r) return std::unexpected(r.error());
      return std::optional<Json>(std::move(*r));
    }
    case TypeKind::Enum:
      // A quoted string is refused here even if it spells a value of the enum; only JSON input,
      // which has no enum notation, may use strings.
      if (v.kind != Kind::Enum) return std::unexpected(expected_found(type, v));
      if (!t->value(v.text)) {
        return std::unexpected(
            fmt::format("Value \"{}\" does not exist in \"{}\" enum.", v.text, t->name));
      }
      return std::optional<Json>(Json(v.text));
    case TypeKind::InputObject:
      return coerce_object(schema, *t, v, type, variables);
    default:
      break;
  }
  return std::unexpected(expected_found(type, v));
}

}  // namespace

const char* width_name(IntWidth w) {
  switch (w) {
    case IntWidth::I32:
      return "i32";
    case IntWidth::U16:
      return "u16";
    case IntWidth::U64:
      return "u64";
    case IntWidth::I64:
      break;
  }
  return "i64";
}

// Runs the full coercion with null variables and drops the value, keeping only the message.
// Nothing returned means the literal fits.
std::optional<std::string> check_literal(const Schema& schema, const ast::Value& value,
                                         const ast::TypeRef& type, IntWidth width) {
  auto r = coerce(schema, value, type, width, nullptr);
  if (!r) return r.error();
  return std::nullopt;
}

std::expected<std::optional<Json>, std::string> coerce_literal(const Schema& schema,
                                                               const ast::Value& value,
                                                               const ast::TypeRef& type,
                                                               IntWidth width,
                                                               const VariableValues* variables) {
  // Null has to become an empty map: coerce() reads null as "validation, variables undecided",
  // whereas here every variable not in the map is absent and required fields must be enforced.
  static const VariableValues kNoVariables;
  return coerce(schema, value, type, width, variables ? variables : &kNoVariables);
}

// The JSON counterpart of coerce(). JSON holds no variables, so there is no "no value" state, and
// a missing object key is dealt with in the object part below.
std::expected<Json, std::string> coerce_input(const Schema& schema, const Json& value,
                                              const ast::TypeRef& type, IntWidth width) {
  if (type.kind == ast::TypeRef::Kind::NonNull) {
    if (value.is_null()) {
      return std::unexpected(
          fmt::format("Expected non-nullable type \"{}\" not to be null.", type.to_string()));
    }
    return coerce_input(schema, value, *type.of, width);
  }
  if (value.is_null()) return Json(nullptr);
  if (type.kind == ast::TypeRef::Kind::List) {
    Json out = Json::array();
    if (value.is_array()) {
      for (const auto& e : value) {
        auto r = coerce_input(schema, e, *type.of, width);
        if (!r) return r;
        out.push_back(std::move(*r));
      }
    } else {
      auto r = coerce_input(schema, value, *type.of, width);
      if (!r) return r;
      out.push_back(std::move(*r));
    }
    return out;
  }
  const TypeDef* t = schema.type(type.name);
  if (!t || !t->is_input()) {
    return std::unexpected(fmt::format("Unknown input type \"{}\".", type.name));
  }
  auto wrong = [&] {
    return std::unexpected(
        fmt::format("Expected value of type \"{}\", found {}.", type.to_string(), value.dump()));
  };
  if (t->kind == TypeKind::Scalar) {
    const std::string& n = t->name;
    // More lenient than the literal path: JSON 3.0 passes as 3.
    if (n == "Int") return int_from_json(value, width);
    if (n == "Float") {
      if (!value.is_number()) return wrong();
      return Json(value.get<double>());
    }
    if (n == "String") {
      if (!value.is_string()) return wrong();
      return value;
    }
    if (n == "Boolean") {
      if (!value.is_boolean()) return wrong();
      return value;
    }
    if (n == "ID") {
      if (value.is_string()) return value;
      // An integer becomes its decimal text, 12 to "12"; a float is refused, even 12.0.
      if (value.is_number_integer()) return Json(value.dump());
      return wrong();
    }
    if (t->parse) {
      auto parsed = t->parse(value);
      if (!parsed) {
        return std::unexpected(fmt::format("Expected value of type \"{}\", found {}; {}",
                                           type.to_string(), value.dump(), parsed.error()));
      }
      return parsed;
    }
    return value;
  }
  if (t->kind == TypeKind::Enum) {
    if (!value.is_string()) return wrong();
    if (!t->value(value.get<std::string>())) {
      return std::unexpected(fmt::format("Value \"{}\" does not exist in \"{}\" enum.",
                                         value.get<std::string>(), t->name));
    }
    return value;
  }
  // Scalars and enums have returned by now, so the rest is handled as an input object.
  if (!value.is_object()) return wrong();
  for (const auto& [k, _] : value.items()) {
    if (!t->input_field(k)) {
      return std::unexpected(
          fmt::format("Field \"{}\" is not defined by type \"{}\".", k, t->name));
    }
  }
  if (t->one_of && value.size() != 1) return std::unexpected(std::string(kOneOfCount));
  Json out = Json::object();
  for (const auto& f : t->input_fields) {
    const auto it = value.find(f.name);
    if (it != value.end()) {
      if (t->one_of && it->is_null()) return std::unexpected(std::string(kOneOfNull));
      auto r = coerce_input(schema, *it, *f.type, f.width);
      if (!r) {
        // Each level adds its own prefix, so a nested fault reads from the outside in: In field
        // "a": In field "b": and then the cause.
        return std::unexpected(fmt::format("In field \"{}\": {}", f.name, r.error()));
      }
      out[f.name] = std::move(*r);
    } else if (f.default_value) {
      // Used only when the key is missing. A key given as null has gone through coerce_input()
      // above, which keeps the null or refuses it for a non-null type.
      auto r = coerce_literal(schema, *f.default_value, *f.type, f.width, nullptr);
      if (!r) return std::unexpected(r.error());
      if (*r) out[f.name] = std::move(**r);
    } else if (f.type->is_non_null()) {
      return std::unexpected(
          fmt::format("Field \"{}.{}\" of required type \"{}\" was not provided.", t->name, f.name,
                      f.type->to_string()));
    }
  }
  return out;
}

// Walks the definitions, so an argument that matches none is ignored here, and a repeated one
// counts by its last occurrence. With a default of 10, limit: $n gives 10 if $n is absent, but
// null if $n is null and the type allows it.
std::expected<Json, std::string> coerce_arguments(const Schema& schema,
                                                  const std::vector<InputValue>& defs,
                                                  const std::vector<ast::Argument>& args,
                                                  const VariableValues& variables) {
  Json out = Json::object();
  for (const auto& def : defs) {
    const ast::Argument* arg = nullptr;
    for (const auto& a : args) {
      if (a.name == def.name) arg = &a;
    }
    std::optional<Json> value;
    if (arg) {
      auto r = coerce_literal(schema, arg->value, *def.type, def.width, &variables);
      if (!r) {
        return std::unexpected(
            fmt::format("Invalid value for argument \"{}\": {}", def.name, r.error()));
      }
      value = std::move(*r);
    }
    if (!value && def.default_value) {
      auto r = coerce_literal(schema, *def.default_value, *def.type, def.width, nullptr);
      if (!r) {
        return std::unexpected(
            fmt::format("Invalid default value for argument \"{}\": {}", def.name, r.error()));
      }
      value = std::move(*r);
    }
    if (!value) {
      if (def.type->is_non_null()) {
        return std::unexpected(
            fmt::format("Argument \"{}\" of required type \"{}\" was not provided.", def.name,
                        def.type->to_string()));
      }
      // An argument with no value is left out of the result, not set to null, so the reader can
      // tell the two apart.
      continue;
    }
    out[def.name] = std::move(*value);
  }
  return out;
}

}  // namespace graphql::internal
