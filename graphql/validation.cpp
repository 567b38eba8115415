/*
 * Checks a parsed document against a schema and returns the errors in document order. Fragment
 * spreads are walked first, so that nesting too deep ends the work before anything expands them.
 * Each fragment body is then validated once, leaving a record of the variables and spreads it
 * holds; operations are validated after that and follow those records to check variables against
 * their own definitions. Fields that share a response key are compared as each selection set is
 * entered. One step counter and one error limit span the whole document, and both stop the work by
 * throwing to the outermost call.
 */
#include "graphql/validation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include "common/hash/keyed_hash.hpp"
#include "graphql/internal.hpp"

namespace graphql {

namespace {

using ast::Location;

// Thrown once the step budget is spent. The errors found up to then are dropped in favour of a
// single message, unlike with TooManyErrors, which keeps them.
struct TooComplex {};
// The document holds more faults than are kept: validation stops at the next.
struct TooManyErrors {};

bool located_before(Location a, Location b) {
  return std::tie(a.line, a.column) < std::tie(b.line, b.column);
}

// One place where a variable stands. The type is null where the position is unknown, such as an
// argument the field does not define; location_default says that the argument or input field there
// has a default of its own.
struct Usage {
  const ast::Value* variable;
  ast::TypeRefPtr type;
  bool location_default;
  const TypeDef* one_of;  // the oneOf input object whose field the variable fills
};

// What one fragment or operation holds directly, with spreads noted but not followed. This lets a
// fragment be validated once and its variables still be checked against each operation that
// reaches it.
struct Scope {
  std::vector<Usage> usages;
  std::vector<const ast::FragmentSpread*> spreads;
};

// A field as met while expanding a selection set. Both parent and def are null when the enclosing
// type is unknown or not composite; def alone is null when the type lacks the field.
struct FieldEntry {
  const TypeDef* parent;
  const ast::Field* node;
  const FieldDef* def;
};
using FieldMap = std::map<std::string_view, std::vector<FieldEntry>>;

// The names are matched against the locations a directive declares. The last return serves a value
// outside the enum.
const char* location_name(ast::OperationType t) {
  switch (t) {
    case ast::OperationType::Query:
      return "QUERY";
    case ast::OperationType::Mutation:
      return "MUTATION";
    case ast::OperationType::Subscription:
      return "SUBSCRIPTION";
  }
  return "QUERY";
}

// Sorting makes the order of arguments irrelevant: (b: 2, a: 1) and (a: 1, b: 2) both give
// "a:1,b:2,".
std::string args_text(const std::vector<ast::Argument>& args) {
  std::vector<std::pair<std::string, std::string>> sorted;
  for (const auto& a : args) sorted.emplace_back(a.name, ast::print(a.value));
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  for (const auto& [n, v] : sorted) out += n + ":" + v + ",";
  return out;
}

// Tells whether two fields under one response key could answer in shapes that cannot be merged.
// List and non-null wrappers must match level by level, so [Int] conflicts with Int and Int! with
// Int.
bool types_conflict(const ast::TypeRef& a, const ast::TypeRef& b, const Schema& schema) {
  using K = ast::TypeRef::Kind;
  if (a.kind == K::List || b.kind == K::List) {
    if (a.kind != b.kind) return true;
    return types_conflict(*a.of, *b.of, schema);
  }
  if (a.kind == K::NonNull || b.kind == K::NonNull) {
    if (a.kind != b.kind) return true;
    return types_conflict(*a.of, *b.of, schema);
  }
  const TypeDef* ta = schema.type(a.name);
  const TypeDef* tb = schema.type(b.name);
  // A leaf must meet the same leaf. Two different composite types are no conflict here, because
  // conflict() goes on to compare their subfields.
  if ((ta && ta->is_leaf()) || (tb && tb->is_leaf())) return a.name != b.name;
  return false;
}

class Validator {
 public:
  Validator(const Schema& schema, const ast::Document& doc) : s_(schema), doc_(doc) {}

  // Meant for one call per Validator: the errors are moved out, while the counters and tables keep
  // their contents.
  std::vector<Error> run() {
    bool stopped = false;
    try {
      run_rules();
    } catch (const TooComplex&) {
      errors_.clear();
      errors_.push_back({.message = "The document is too complex to validate."});
    } catch (const TooManyErrors&) {
      stopped = true;
    }
    // Document order; errors at one place keep the order they were found in.
    std::vector<std::size_t> order(errors_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The index comes last in the key because std::sort does not keep equal elements in order.
    // Errors without a location sort under a default Location.
    auto key = [&](std::size_t i) {
      const Location l = errors_[i].locations.empty() ? Location{} : errors_[i].locations[0];
      return std::tuple(l.line, l.column, i);
    };
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
    std::vector<Error> sorted;
    sorted.reserve(order.size());
    for (const std::size_t i : order) sorted.push_back(std::move(errors_[i]));
    errors_ = std::move(sorted);
    // After those kept, where a client that reads them in order stops.
    if (stopped) {
      errors_.push_back(
          {.message = "Too many validation errors, error limit reached. Validation aborted."});
    }
    return std::move(errors_);
  }

 private:
  // The same fault can be met several times, for instance when a set and an inline fragment inside
  // it are both checked for conflicts. Message and locations together form the key that lets it be
  // reported once.
  void add(std::string message, std::vector<Location> locations) {
    std::string key = message;
    for (const auto& l : locations) key += fmt::format("@{}:{}", l.line, l.column);
    if (!reported_.insert(key).second) return;
    // Tested after the duplicate check, so a repeat does not count. With a limit of 100, the 101st
    // distinct error throws, and run() returns the 100 kept plus its closing message.
    if (errors_.size() >= s_.options().max_validation_errors) throw TooManyErrors{};
    Error e;
    e.message = std::move(message);
    e.locations = std::move(locations);
    errors_.push_back(std::move(e));
  }
  // Called wherever the work can grow faster than the document, such as field pairs, expanded
  // fragments and repeated fragment walks. Exactly max_validation_steps steps are allowed; the
  // next one throws.
  void step() {
    if (++steps_ > s_.options().max_validation_steps) throw TooComplex{};
  }

  // Null means either an unknown parent or an unknown field, so a caller must look at the parent
  // before it reports anything. The two schema fields exist just at the query root, and __typename
  // is found even on a union, which has no other fields.
  const FieldDef* field_def(const TypeDef* parent, std::string_view name) const {
    if (!parent) return nullptr;
    if (name == "__typename") return &s_.typename_field();
    if (parent == s_.query_type()) {
      if (name == "__schema") return &s_.schema_field();
      if (name == "__type") return &s_.type_field();
    }
    if (parent->kind == TypeKind::Union) return nullptr;
    return parent->field(name);
  }

  void run_rules() {
    for (const auto& n : doc_.non_executable) {
      add(n.name.empty() ? fmt::format("The \"{}\" definition is not executable.", n.what)
                         : fmt::format("The \"{}\" definition is not executable.", n.name),
          {n.loc});
    }
    // A document of type definitions alone has already been reported above, so it gets no second
    // error for lacking an operation.
    if (doc_.operations.empty() && doc_.non_executable.empty()) {
      add("The document holds no operation.", {});
    }
    // Operation names.
    common::hash::KeyedViewMap<const ast::Operation*> ops;
    for (const auto& op : doc_.operations) {
      if (!op.name) {
        if (doc_.operations.size() > 1) {
          add("This anonymous operation must be the only defined operation.", {op.loc});
        }
        continue;
      }
      // The first definition stays in the map, so a third one of the same name is reported against
      // the first, not the second.
      auto [it, fresh] = ops.emplace(*op.name, &op);
      if (!fresh) {
        add(fmt::format("There can be only one operation named \"{}\".", *op.name),
            {it->second->loc, op.loc});
      }
    }
    // Fragments: names, types, bodies.
    for (const auto& f : doc_.fragments) {
      // The first fragment of a name wins here and in the loops below. A later one of that name is
      // reported, but its body is not validated.
      auto [it, fresh] = fragments_.emplace(f.name, &f);
      if (!fresh) {
        add(fmt::format("There can be only one fragment named \"{}\".", f.name),
            {it->second->loc, f.loc});
      }
    }
    // Spreads first: fragments that cycle or nest too deep are refused before anything expands
    // them.
    for (const auto& f : doc_.fragments) {
      if (!direct_spreads_.contains(f.name)) spreads_of(f.selection_set, direct_spreads_[f.name]);
    }
    // No other rule runs once spreads nest too deep, since the rules below recurse through
    // fragments. A cycle alone does not end the run.
    if (!fragment_cycles()) return;
    for (const auto& f : doc_.fragments) {
      if (fragment_scopes_.contains(f.name)) continue;
      // The reference is held while the body is validated, so nothing called below may add to
      // fragment_scopes_, which could move the entry.
      Scope& scope = fragment_scopes_[f.name];
      const TypeDef* t = s_.type(f.type_condition);
      if (!t) {
        add(fmt::format("Unknown type \"{}\".", f.type_condition), {f.type_condition_loc});
      } else if (!t->is_composite()) {
        add(fmt::format("Fragment \"{}\" cannot condition on non composite type \"{}\".", f.name,
                        f.type_condition),
            {f.type_condition_loc});
        // A null type still lets the body be walked. Its variables and directives are handled as
        // usual, but its fields are not reported as missing from a type that cannot have them.
        t = nullptr;
      }
      directives(f.directives, "FRAGMENT_DEFINITION", scope);
      selection_set(t, f.selection_set, scope);
    }
    // Operations.
    common::hash::KeyedViewSet used;
    for (const auto& op : doc_.operations) operation(op, used);
    for (const auto& f : doc_.fragments) {
      if (!used.contains(f.name))
        add(fmt::format("Fragment \"{}\" is never used.", f.name), {f.loc});
    }
  }

  // Validates one operation, then resolves its variables over everything it reaches. Without a
  // root type the selections are still walked with a null parent, so that variables used there are
  // not also reported as unused.
  void operation(const ast::Operation& op, common::hash::KeyedViewSet& used) {
    Scope scope;
    const TypeDef* root = s_.root(op.type);
    if (!root) {
      add(op.type == ast::OperationType::Mutation ? "Schema is not configured for mutations."
          : op.type == ast::OperationType::Subscription
              ? "Schema is not configured for subscriptions."
              : "Schema is not configured for queries.",
          {op.loc});
    }
    common::hash::KeyedViewMap<const ast::VariableDefinition*> vars;
    for (const auto& v : op.variables) {
      // Of two variables with one name, the first definition is the one later uses are checked
      // against.
      auto [it, fresh] = vars.emplace(v.name, &v);
      if (!fresh) {
        add(fmt::format("There can be only one variable named \"${}\".", v.name),
            {it->second->loc, v.loc});
      }
      const TypeDef* t = s_.type(v.type->base_name());
      if (!t) {
        add(fmt::format("Unknown type \"{}\".", v.type->base_name()), {v.type->loc});
      } else if (!t->is_input()) {
        add(fmt::format("Variable \"${}\" cannot be non-input type \"{}\".", v.name,
                        v.type->to_string()),
            {v.type->loc});
      } else if (v.default_value) {
        if (auto m = internal::check_literal(s_, *v.default_value, *v.type, IntWidth::I64)) {
          add(fmt::format("Variable \"${}\" has an invalid default value: {}", v.name, *m),
              {v.default_value->loc});
        }
        input_object_fields(*v.default_value);
      }
      directives(v.directives, "VARIABLE_DEFINITION", scope);
    }
    directives(op.directives, location_name(op.type), scope);
    selection_set(root, op.selection_set, scope);
    if (root && op.type == ast::OperationType::Subscription) subscription_root(root, op);

    // The variables of the operation's own selections and of every fragment it reaches. Every
    // operation walks the usages of the fragments it reaches again: each counts as work.
    common::hash::KeyedViewSet used_vars;
    // Each variable the operation does not define, at its first use in the document: reported
    // once, however many times the operation's fragments use it.
    std::vector<const ast::Value*> undefined;
    common::hash::KeyedViewMap<std::size_t> undefined_at;
    // Handles one variable position, whether in the operation itself or in a fragment it reaches.
    // A defined variable has its type checked; an undefined one is put aside until the walk is
    // over.
    const auto use = [&](const Usage& u) {
      step();
      const std::string& name = u.variable->text;
      used_vars.insert(name);
      const auto it = vars.find(name);
      if (it != vars.end()) {
        variable_usage(*it->second, u);
        return;
      }
      // The map holds an index into undefined. Fragments come off a stack and not in document
      // order, so a later visit can bring an earlier place, which then replaces the stored one.
      const auto [at, fresh] = undefined_at.emplace(name, undefined.size());
      if (fresh) {
        undefined.push_back(u.variable);
      } else if (located_before(u.variable->loc, undefined[at->second]->loc)) {
        undefined[at->second] = u.variable;
      }
    };
    for (const auto& u : scope.usages) use(u);
    common::hash::KeyedViewSet reached;
    std::vector<const ast::FragmentSpread*> pending = scope.spreads;
    // An explicit stack follows the spreads, and reached makes each fragment count once per
    // operation. That also ends the walk when fragments spread each other in a circle.
    while (!pending.empty()) {
      const auto* spread = pending.back();
      pending.pop_back();
      if (!reached.insert(spread->name).second) continue;
      // The first walk through a fragment goes with its own validation; a fragment that an
      // earlier operation reached is walked again, and that counts as work.
      const bool again = !used.insert(spread->name).second;
      if (again) step();
      const auto it = fragment_scopes_.find(spread->name);
      if (it == fragment_scopes_.end()) continue;
      for (const auto& u : it->second.usages) use(u);
      for (const auto* sp : it->second.spreads) {
        if (again) step();
        pending.push_back(sp);
      }
    }
    for (const ast::Value* first : undefined) {
      add(op.name ? fmt::format("Variable \"${}\" is not defined by operation \"{}\".", first->text,
                                *op.name)
                  : fmt::format("Variable \"${}\" is not defined.", first->text),
          {first->loc, op.loc});
    }
    for (const auto& v : op.variables) {
      // Marked used once reported: a name defined twice is reported once.
      if (!used_vars.insert(v.name).second) continue;
      add(op.name
              ? fmt::format("Variable \"${}\" is never used in operation \"{}\".", v.name, *op.name)
              : fmt::format("Variable \"${}\" is never used.", v.name),
          {v.loc});
    }
  }

  // Subscriptions may select several root fields here, but none of introspection.
  void subscription_root(const TypeDef* root, const ast::Operation& op) {
    FieldMap map;
    common::hash::KeyedViewSet visited;
    collect(root, op.selection_set, map, visited);
    for (const auto& [key, entries] : map) {
      for (const auto& e : entries) {
        if (e.node->name.starts_with("__")) {
          add(fmt::format("{} must not select an introspection top level field.",
                          op.name ? fmt::format("Subscription \"{}\"", *op.name)
                                  : std::string("Anonymous Subscription")),
              {e.node->loc});
        }
      }
    }
  }

  // Checks one use against the variable's definition. A definition whose type is unknown or not an
  // input type is passed over, since operation() has already reported it.
  void variable_usage(const ast::VariableDefinition& def, const Usage& u) {
    const TypeDef* t = s_.type(def.type->base_name());
    if (!t || !t->is_input()) return;
    // Comes before the test for an unknown position and ignores defaults: a nullable variable is
    // refused in a oneOf field even when its definition has a default value.
    if (u.one_of && !def.type->is_non_null()) {
      add(fmt::format("Variable \"${}\" is of type \"{}\" but must be non-nullable to be used for "
                      "OneOf Input Object \"{}\".",
                      def.name, def.type->to_string(), u.one_of->name),
          {u.variable->loc});
      return;
    }
    if (!u.type) return;  // an unknown position, reported on its own
    const ast::TypeRef* var_type = def.type.get();
    const ast::TypeRef* loc_type = u.type.get();
    if (loc_type->is_non_null() && !var_type->is_non_null()) {
      // A default on either side can stand in for a missing value, so the outer non-null is
      // dropped from the position. With $n: Int = 5 the position Int! is compared as Int and
      // accepted; with $n: Int = null it is not, unless the position has its own default.
      const bool non_null_default =
          def.default_value && def.default_value->kind != ast::Value::Kind::Null;
      if (non_null_default || u.location_default) loc_type = loc_type->of.get();
    }
    if (!compatible(*var_type, *loc_type)) {
      add(fmt::format("Variable \"${}\" of type \"{}\" used in position expecting type \"{}\".",
                      def.name, def.type->to_string(), u.type->to_string()),
          {def.loc, u.variable->loc});
    }
  }

  // True when each value of the variable's type fits the position. The variable may be stricter,
  // never looser: [Int!]! fits [Int], but [Int] does not fit [Int!]. Named types must be equal, so
  // Int does not fit Float.
  static bool compatible(const ast::TypeRef& var, const ast::TypeRef& loc) {
    using K = ast::TypeRef::Kind;
    if (loc.kind == K::NonNull) {
      if (var.kind != K::NonNull) return false;
      return compatible(*var.of, *loc.of);
    }
    // Reached only for a nullable position, where the variable's extra non-null does no harm.
    // Testing the position first is what makes stripping it correct.
    if (var.kind == K::NonNull) return compatible(*var.of, loc);
    if (loc.kind == K::List) {
      if (var.kind != K::List) return false;
      return compatible(*var.of, *loc.of);
    }
    if (var.kind == K::List) return false;
    return var.name == loc.name;
  }

  // Gathers the spreads found at any depth of fields and inline fragments, without entering the
  // fragments they name. Repeated spreads are kept, each with its own location.
  static void spreads_of(const ast::SelectionSet& set,
                         std::vector<const ast::FragmentSpread*>& out) {
    for (const auto& sel : set.items) {
      if (const auto* f = std::get_if<ast::Field>(&sel.node)) {
        spreads_of(f->selection_set, out);
      } else if (const auto* sp = std::get_if<ast::FragmentSpread>(&sel.node)) {
        out.push_back(sp);
      } else {
        spreads_of(std::get<ast::InlineFragment>(sel.node).selection_set, out);
      }
    }
  }

  // False when spreads nest deeper than the document may.
  bool fragment_cycles() {
    // Depth-first walk over spreads; a spread back onto the walk's path closes a cycle.
    common::hash::KeyedViewSet done;
    for (const auto& f : doc_.fragments) {
      if (done.contains(f.name)) continue;
      std::vector<std::string_view> path;
      common::hash::KeyedViewSet on_path;
      if (!walk_fragment(f.name, path, on_path, done)) return false;
    }
    return true;
  }

  // Follows the spreads below one fragment. The caller passes a name that is neither done nor on
  // the path; path and on_path hold the same names, one for order and one for lookup. On false
  // they are left as they are, because the whole walk stops.
  bool walk_fragment(std::string_view name, std::vector<std::string_view>& path,
                     common::hash::KeyedViewSet& on_path, common::hash::KeyedViewSet& done) {
    // A spread of an undefined fragment ends here quietly; selection_set() reports it.
    const auto it = direct_spreads_.find(name);
    if (it == direct_spreads_.end()) return true;
    path.push_back(name);
    on_path.insert(name);
    for (const auto* spread : it->second) {
      step();
      // The path already includes the current fragment. With a limit of 3, the chain A, B, C is
      // allowed, and any spread inside C is refused before it is followed.
      if (path.size() >= s_.options().parse.max_depth) {
        add(fmt::format("Fragment spreads nest deeper than {} levels.",
                        s_.options().parse.max_depth),
            {spread->loc});
        return false;
      }
      if (on_path.contains(spread->name)) {
        std::string via;
        const auto start = std::find(path.begin(), path.end(), spread->name);
        // Names the fragments between the two ends of the cycle. With the path A, B, C and a
        // spread of A, the text is " via B, C"; a fragment that spreads itself gives no such part.
        for (auto p = start + 1; p != path.end(); ++p) via += std::string(*p) + ", ";
        if (!via.empty()) via = " via " + via.substr(0, via.size() - 2);
        add(fmt::format("Cannot spread fragment \"{}\" within itself{}.", spread->name, via),
            {spread->loc});
        // The cycle is reported and not followed, which keeps the recursion finite and lets the
        // other spreads be checked.
        continue;
      }
      if (!done.contains(spread->name) && !walk_fragment(spread->name, path, on_path, done)) {
        return false;
      }
      // A fragment met again brings the chain it already showed below it.
      const auto below = height_.find(spread->name);
      const std::size_t h = below == height_.end() ? 0 : below->second;
      // Needed because a finished fragment is not walked again. With a limit of 3 and B, C, D
      // already measured as a chain of height 3, a spread of B from A gives 1 + 3 = 4 and is
      // refused, though the path holds just A.
      if (path.size() + h > s_.options().parse.max_depth) {
        add(fmt::format("Fragment spreads nest deeper than {} levels.",
                        s_.options().parse.max_depth),
            {spread->loc});
        return false;
      }
      height_[name] = std::max(height_[name], h + 1);
    }
    // A fragment that recorded no height from a spread counts as a chain of one, itself.
    height_.try_emplace(name, 1);
    on_path.erase(name);
    path.pop_back();
    done.insert(name);
    return true;
  }

  // Checks the directives at one place, named by where, and records the variables in their
  // arguments in scope. A directive in the wrong place or repeated still has its arguments
  // checked, so one fault does not mask another.
  void directives(const std::vector<ast::Directive>& list, const char* where, Scope& scope) {
    common::hash::KeyedViewMap<Location> seen;
    for (const auto& d : list) {
      const DirectiveDef* def = s_.directive(d.name);
      if (!def) {
        add(fmt::format("Unknown directive \"@{}\".", d.name), {d.loc});
        continue;
      }
      if (std::find(def->locations.begin(), def->locations.end(), where) == def->locations.end()) {
        add(fmt::format("Directive \"@{}\" may not be used on {}.", d.name, where), {d.loc});
      }
      if (!def->repeatable) {
        auto [it, fresh] = seen.emplace(d.name, d.loc);
        if (!fresh) {
          add(fmt::format("The directive \"@{}\" can only be used once at this location.", d.name),
              {it->second, d.loc});
        }
      }
      arguments(def->args, d.arguments, fmt::format("directive \"@{}\"", d.name),
                fmt::format("Directive \"@{}\"", d.name), d.loc, scope);
    }
  }

  // Serves fields and directives alike. The texts on and owner name the same thing for two
  // messages, as in field "Query.user" and Field "user"; loc is where a missing argument is
  // reported.
  void arguments(const std::vector<InputValue>& defs, const std::vector<ast::Argument>& args,
                 const std::string& on, const std::string& owner, Location loc, Scope& scope) {
    common::hash::KeyedViewMap<Location> seen;
    for (const auto& a : args) {
      auto [it, fresh] = seen.emplace(a.name, a.loc);
      if (!fresh) {
        add(fmt::format("There can be only one argument named \"{}\".", a.name),
            {it->second, a.loc});
      }
      const InputValue* def = nullptr;
      for (const auto& d : defs) {
        if (d.name == a.name) def = &d;
      }
      if (!def) {
        add(fmt::format("Unknown argument \"{}\" on {}.", a.name, on), {a.loc});
        // Variables in an unknown argument are recorded with no type. They still count as used, so
        // the one mistake does not bring an unused variable error with it.
        collect_variables(a.value, nullptr, false, nullptr, scope);
        continue;
      }
      input_object_fields(a.value);
      if (auto m = internal::check_literal(s_, a.value, *def->type, def->width)) {
        add(fmt::format("Invalid value for argument \"{}\": {}", a.name, *m), {a.value.loc});
      }
      collect_variables(a.value, def->type, def->default_value.has_value(), nullptr, scope);
    }
    for (const auto& d : defs) {
      // An argument is required when it is non-null and has no default. Being written at all
      // satisfies this test, whatever its value; values are judged in the loop above.
      if (!d.type->is_non_null() || d.default_value || seen.contains(d.name)) continue;
      add(fmt::format("{} argument \"{}\" of type \"{}\" is required, but it was not provided.",
                      owner, d.name, d.type->to_string()),
          {loc});
    }
  }

  // Records the variables of a value with the type each position expects.
  void collect_variables(const ast::Value& v, const ast::TypeRefPtr& type, bool location_default,
                         const TypeDef* one_of, Scope& scope) {
    using K = ast::Value::Kind;
    if (v.kind == K::Variable) {
      // Keeps a pointer into the document, which must outlive the scope.
      scope.usages.push_back({&v, type, location_default, one_of});
      return;
    }
    ast::TypeRefPtr t = type;
    if (t && t->is_non_null()) t = t->of;
    if (v.kind == K::List) {
      for (const auto& e : v.list) {
        // List items have no defaults of their own. If the expected type is not a list, the items
        // get a null type and variable_usage() skips the type comparison for them.
        collect_variables(e, t && t->kind == ast::TypeRef::Kind::List ? t->of : nullptr, false,
                          nullptr, scope);
      }
    } else if (v.kind == K::Object) {
      const TypeDef* def = t && t->kind == ast::TypeRef::Kind::Named ? s_.type(t->name) : nullptr;
      for (const auto& [name, fv] : v.fields) {
        const InputValue* f =
            def && def->kind == TypeKind::InputObject ? def->input_field(name) : nullptr;
        // The oneOf type goes along with the object's direct fields. A variable deeper inside, say
        // in a list held by such a field, is not filling the oneOf field itself and gets null.
        collect_variables(fv, f ? f->type : nullptr, f && f->default_value.has_value(),
                          def && def->one_of ? def : nullptr, scope);
      }
    }
  }

  // Looks for repeated names within each object literal, at any depth. It needs no type, so it
  // works alike for arguments and variable defaults.
  void input_object_fields(const ast::Value& v) {
    if (v.kind == ast::Value::Kind::List) {
      for (const auto& e : v.list) input_object_fields(e);
    } else if (v.kind == ast::Value::Kind::Object) {
      common::hash::KeyedViewSet seen;
      for (const auto& [name, fv] : v.fields) {
        if (!seen.insert(name).second) {
          add(fmt::format("There can be only one input field named \"{}\".", name), {fv.loc});
        }
        input_object_fields(fv);
      }
    }
  }

  // Validates one set and everything nested in it except the bodies of spread fragments. A null
  // parent means the type is unknown: conflicts and field lookups are skipped, while directives,
  // spreads and variables are still handled.
  void selection_set(const TypeDef* parent, const ast::SelectionSet& set, Scope& scope) {
    if (parent) {
      FieldMap map;
      common::hash::KeyedViewSet visited;
      // The map includes the fields that fragments bring in, so a field written here is compared
      // with one from a spread. Fields inside a single field are compared when field() enters its
      // own set.
      collect(parent, set, map, visited);
      conflicts_within(map);
    }
    for (const auto& sel : set.items) {
      if (const auto* f = std::get_if<ast::Field>(&sel.node)) {
        field(parent, *f, scope);
      } else if (const auto* sp = std::get_if<ast::FragmentSpread>(&sel.node)) {
        directives(sp->directives, "FRAGMENT_SPREAD", scope);
        const auto it = fragments_.find(sp->name);
        if (it == fragments_.end()) {
          add(fmt::format("Unknown fragment \"{}\".", sp->name), {sp->loc});
          continue;
        }
        // Recorded after the lookup, so scopes hold spreads of known fragments. The fragment's
        // body is not entered here; run_rules() validates it once on its own.
        scope.spreads.push_back(sp);
        const TypeDef* t = s_.type(it->second->type_condition);
        if (parent && t && t->is_composite() && !s_.overlap(*parent, *t)) {
          add(fmt::format("Fragment \"{}\" cannot be spread here as objects of type \"{}\" can "
                          "never be of type \"{}\".",
                          sp->name, parent->name, t->name),
              {sp->loc});
        }
      } else {
        const auto& inl = std::get<ast::InlineFragment>(sel.node);
        directives(inl.directives, "INLINE_FRAGMENT", scope);
        // An inline fragment without a type condition keeps the enclosing type.
        const TypeDef* t = parent;
        if (inl.type_condition) {
          t = s_.type(*inl.type_condition);
          if (!t) {
            add(fmt::format("Unknown type \"{}\".", *inl.type_condition), {inl.loc});
          } else if (!t->is_composite()) {
            add(fmt::format("Fragment cannot condition on non composite type \"{}\".",
                            *inl.type_condition),
                {inl.loc});
            t = nullptr;
          } else if (parent && !s_.overlap(*parent, *t)) {
            add(fmt::format("Fragment cannot be spread here as objects of type \"{}\" can never "
                            "be of type \"{}\".",
                            parent->name, t->name),
                {inl.loc});
          }
        }
        selection_set(t, inl.selection_set, scope);
      }
    }
  }

  // Validates one field, then its subfields under the field's base type, with list and non-null
  // wrappers removed. An unknown field is reported only when the parent is known, so one unknown
  // type does not produce an error for each field below it.
  void field(const TypeDef* parent, const ast::Field& f, Scope& scope) {
    directives(f.directives, "FIELD", scope);
    const FieldDef* def = field_def(parent, f.name);
    if (parent && !def) {
      add(fmt::format("Cannot query field \"{}\" on type \"{}\".", f.name, parent->name), {f.loc});
    }
    if (def) {
      arguments(def->args, f.arguments, fmt::format("field \"{}.{}\"", parent->name, f.name),
                fmt::format("Field \"{}\"", f.name), f.loc, scope);
    } else {
      // As with unknown arguments, the variables still count as used.
      for (const auto& a : f.arguments) collect_variables(a.value, nullptr, false, nullptr, scope);
    }
    const TypeDef* t = def ? s_.type(def->type->base_name()) : nullptr;
    if (t && t->is_leaf() && !f.selection_set.empty()) {
      add(fmt::format("Field \"{}\" must not have a selection since type \"{}\" has no subfields.",
                      f.name, def->type->to_string()),
          {f.selection_set.loc});
    }
    if (t && t->is_composite() && f.selection_set.empty()) {
      add(fmt::format("Field \"{}\" of type \"{}\" must have a selection of subfields. Did you "
                      "mean \"{} {{ ... }}\"?",
                      f.name, def->type->to_string(), f.name),
          {f.loc});
    }
    if (!f.selection_set.empty()) {
      // A selection on a leaf or unknown field is walked without a parent type, to find its
      // variables and spreads without reporting its fields.
      selection_set(t && t->is_composite() ? t : nullptr, f.selection_set, scope);
    }
  }

  // The arguments of a field as a number, the same for fields whose arguments are alike. A field
  // compared with many others sharing its response key has its arguments printed once, not once
  // per pair, and each value printed counts as work: the merge check costs the arguments' size
  // once, plus a step per pair.
  std::size_t args_id(const ast::Field& f) {
    if (const auto found = args_ids_.find(&f); found != args_ids_.end()) return found->second;
    // Counted before printing, so arguments too large for the budget stop the work before their
    // text is built.
    for (const auto& a : f.arguments) value_steps(a.value);
    // The size is read before the insertion, so a new text gets the next number and a known one
    // keeps its own: the texts x:1, x:2, x:1 give 0, 1, 0.
    const auto [it, fresh] = args_texts_.try_emplace(args_text(f.arguments), args_texts_.size());
    args_ids_.emplace(&f, it->second);
    return it->second;
  }

  // A step for each value of `v`, its items and fields included.
  void value_steps(const ast::Value& v) {
    step();
    for (const auto& item : v.list) value_steps(item);
    for (const auto& field : v.fields) value_steps(field.value);
  }

  // Field merging.
  void collect(const TypeDef* parent, const ast::SelectionSet& set, FieldMap& map,
               common::hash::KeyedViewSet& visited) {
    for (const auto& sel : set.items) {
      step();
      if (const auto* f = std::get_if<ast::Field>(&sel.node)) {
        map[f->response_key()].push_back({parent, f, field_def(parent, f->name)});
      } else if (const auto* sp = std::get_if<ast::FragmentSpread>(&sel.node)) {
        if (!visited.insert(sp->name).second) continue;
        const auto it = fragments_.find(sp->name);
        if (it == fragments_.end()) continue;
        const TypeDef* t = s_.type(it->second->type_condition);
        // Fields from a fragment carry the fragment's type as parent, not that of the set that
        // spreads it. conflict() depends on this to recognise parents that exclude each other.
        collect(t && t->is_composite() ? t : nullptr, it->second->selection_set, map, visited);
      } else {
        const auto& inl = std::get<ast::InlineFragment>(sel.node);
        const TypeDef* t = inl.type_condition ? s_.type(*inl.type_condition) : parent;
        collect(t && t->is_composite() ? t : nullptr, inl.selection_set, map, visited);
      }
    }
  }

  // Compares each pair under a key once: four fields sharing a key make six comparisons. This
  // growth is why conflict() counts a step per call.
  void conflicts_within(const FieldMap& map) {
    for (const auto& [key, entries] : map) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        for (std::size_t j = i + 1; j < entries.size(); ++j) {
          if (entries[i].node == entries[j].node) continue;
          if (auto reason = conflict(entries[i], entries[j], false)) {
            add(fmt::format("Fields \"{}\" conflict because {}. Use different aliases on the "
                            "fields to fetch both if this was intentional.",
                            key, *reason),
                {entries[i].node->loc, entries[j].node->loc});
          }
        }
      }
    }
  }

  // Gives the reason two fields cannot share a response key, or nothing if they can. It stops at
  // the first reason found. The flag parents_exclusive says that fields further up already belong
  // to different object types.
  std::optional<std::string> conflict(const FieldEntry& a, const FieldEntry& b,
                                      bool parents_exclusive) {
    step();
    // A value has one object type, so fields under two different ones never answer together. On
    // Dog and on Cat the same key may then name different fields with different arguments, but
    // their types must still agree. Interfaces, unions and unknown parents give no such guarantee.
    const bool exclusive = parents_exclusive || (a.parent != b.parent && a.parent && b.parent &&
                                                 a.parent->kind == TypeKind::Object &&
                                                 b.parent->kind == TypeKind::Object);
    if (!exclusive) {
      if (a.node->name != b.node->name) {
        return fmt::format("\"{}\" and \"{}\" are different fields", a.node->name, b.node->name);
      }
      if (args_id(*a.node) != args_id(*b.node)) {
        return std::string("they have differing arguments");
      }
    }
    if (a.def && b.def && types_conflict(*a.def->type, *b.def->type, s_)) {
      return fmt::format("they return conflicting types \"{}\" and \"{}\"",
                         a.def->type->to_string(), b.def->type->to_string());
    }
    if (a.node->selection_set.empty() || b.node->selection_set.empty()) return std::nullopt;
    const TypeDef* ta = a.def ? s_.type(a.def->type->base_name()) : nullptr;
    const TypeDef* tb = b.def ? s_.type(b.def->type->base_name()) : nullptr;
    FieldMap ma;
    FieldMap mb;
    common::hash::KeyedViewSet va;
    common::hash::KeyedViewSet vb;
    // Both sides are expanded anew for each pair, and collect() counts the steps for it. Each side
    // has its own visited set, so a fragment spread on both sides shows up in both maps.
    collect(ta && ta->is_composite() ? ta : nullptr, a.node->selection_set, ma, va);
    collect(tb && tb->is_composite() ? tb : nullptr, b.node->selection_set, mb, vb);
    // Compares one side with the other, not fields within a side; selection_set() does that when
    // it enters each field.
    for (const auto& [key, left] : ma) {
      const auto it = mb.find(key);
      if (it == mb.end()) continue;
      for (const auto& x : left) {
        for (const auto& y : it->second) {
          // The same node appears on both sides when both spread one fragment.
          if (x.node == y.node) continue;
          // Passing exclusive down is needed because the subfields' own parents may be the same
          // type while the fields above them still cannot answer together. The reasons nest on the
          // way back, one "subfields" part per level, and the error is placed at the outermost
          // pair.
          if (auto reason = conflict(x, y, exclusive)) {
            return fmt::format("subfields \"{}\" conflict because {}", key, *reason);
          }
        }
      }
    }
    return std::nullopt;
  }

  // Both are references, and the tables below hold pointers into the document, so schema and
  // document must outlive the Validator.
  const Schema& s_;
  const ast::Document& doc_;
  std::vector<Error> errors_;
  std::set<std::string> reported_;
  common::hash::KeyedViewMap<const ast::Fragment*> fragments_;
  // Filled for every fragment name before the first operation is validated, and only read after
  // that.
  common::hash::KeyedMap<Scope> fragment_scopes_;
  common::hash::KeyedViewMap<std::vector<const ast::FragmentSpread*>> direct_spreads_;
  // Length of the longest chain of fragments from each fragment down.
  common::hash::KeyedViewMap<std::size_t> height_;
  // Never reset between fragments or operations, so the budget bounds the document as a whole.
  std::size_t steps_ = 0;
  // The arguments of the fields compared so far, by field, and their texts' numbers.
  std::unordered_map<const ast::Field*, std::size_t> args_ids_;
  common::hash::KeyedMap<std::size_t> args_texts_;
};

}  // namespace

// An empty result means that no rule was broken. A new Validator for each call keeps the budget
// and the tables of one document apart from the next.
std::vector<Error> validate(const Schema& schema, const ast::Document& document) {
  return Validator(schema, document).run();
}

}  // namespace graphql
