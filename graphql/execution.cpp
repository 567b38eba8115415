#include "graphql/execution.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <iterator>

#include "common/sync/select.hpp"
#include "graphql/executor.hpp"
#include "graphql/internal.hpp"
#include "graphql/parser.hpp"
#include "graphql/validation.hpp"

namespace graphql {

Json Response::to_json() const {
  Json out = Json::object();
  out["data"] = data;
  if (!errors.empty()) {
    Json list = Json::array();
    for (const auto& e : errors) list.push_back(e.to_json());
    out["errors"] = std::move(list);
  }
  if (extensions.is_object() && !extensions.empty()) out["extensions"] = extensions;
  return out;
}

namespace internal {

namespace {

Response request_error(std::vector<Error> errors) {
  Response r;
  r.errors = std::move(errors);
  return r;
}

Response request_error(std::string message, std::vector<ast::Location> locations = {}) {
  Error e;
  e.message = std::move(message);
  e.locations = std::move(locations);
  return request_error(std::vector<Error>{std::move(e)});
}

const Json& empty_object() {
  static const Json kEmpty = Json::object();
  return kEmpty;
}

bool is_strand(const boost::asio::any_io_executor& executor) {
  return executor.target<boost::asio::strand<boost::asio::any_io_executor>>() != nullptr ||
         executor.target<boost::asio::strand<boost::asio::io_context::executor_type>>() != nullptr;
}

// Runs `branches` side by side and waits for all of them; the first exception, in branch order,
// is then rethrown. They run on one strand, so the executor's state is touched by one at a time:
// the caller's own when it is a strand, else a strand of the caller's executor, on which every
// nested join of these branches then runs too. The caller's cancellation reaches every branch.
boost::asio::awaitable<void> join_all(std::vector<boost::asio::awaitable<void>> branches) {
  if (branches.empty()) co_return;
  auto executor = co_await boost::asio::this_coro::executor;
  if (!is_strand(executor)) {
    co_await common::sync::run_on(boost::asio::make_strand(executor),
                                  join_all(std::move(branches)));
    co_return;
  }
  using Op =
      decltype(boost::asio::co_spawn(executor, std::move(branches[0]), boost::asio::deferred));
  std::vector<Op> ops;
  ops.reserve(branches.size());
  for (auto& branch : branches) {
    ops.push_back(boost::asio::co_spawn(executor, std::move(branch), boost::asio::deferred));
  }
  auto [order, errors] =
      co_await boost::asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace

std::expected<std::shared_ptr<Prepared>, Response> prepare(const Schema& schema, Request request) {
  auto doc = parse(request.query, schema.options().parse);
  if (!doc) return std::unexpected(request_error(std::vector<Error>{std::move(doc.error())}));
  auto prepared = std::make_shared<Prepared>();
  prepared->document = std::move(*doc);
  prepared->data = std::move(request.data);
  prepared->root = std::move(request.root);
  if (auto errors = validate(schema, prepared->document); !errors.empty()) {
    return std::unexpected(request_error(std::move(errors)));
  }
  const auto& ops = prepared->document.operations;
  if (request.operation_name) {
    for (const auto& op : ops) {
      if (op.name == request.operation_name) prepared->operation = &op;
    }
    if (!prepared->operation) {
      return std::unexpected(
          request_error(fmt::format("Unknown operation named \"{}\".", *request.operation_name)));
    }
  } else if (ops.size() == 1) {
    prepared->operation = &ops[0];
  } else {
    return std::unexpected(
        request_error("Must provide operation name if query contains multiple operations."));
  }
  if (!request.variables.is_null() && !request.variables.is_object()) {
    return std::unexpected(request_error("Variables must be given as a JSON object."));
  }
  std::vector<Error> errors;
  for (const auto& def : prepared->operation->variables) {
    const auto it =
        request.variables.is_object() ? request.variables.find(def.name) : request.variables.end();
    if (request.variables.is_object() && it != request.variables.end()) {
      auto v = coerce_input(schema, *it, *def.type, IntWidth::I64);
      if (!v) {
        errors.push_back({fmt::format("Variable \"${}\" got invalid value {}; {}", def.name,
                                      it->dump(), v.error()),
                          {def.loc}});
        continue;
      }
      prepared->variables[def.name] = std::move(*v);
    } else if (def.default_value) {
      auto v = coerce_literal(schema, *def.default_value, *def.type, IntWidth::I64, nullptr);
      if (v && *v) prepared->variables[def.name] = std::move(**v);
    } else if (def.type->is_non_null()) {
      errors.push_back({fmt::format("Variable \"${}\" of required type \"{}\" was not provided.",
                                    def.name, def.type->to_string()),
                        {def.loc}});
    }
  }
  if (!errors.empty()) return std::unexpected(request_error(std::move(errors)));
  return prepared;
}

Executor::Executor(const Schema& schema, std::shared_ptr<const Prepared> prepared)
    : schema_(schema), prepared_(std::move(prepared)) {}

bool Executor::included(const std::vector<ast::Directive>& directives) const {
  for (const auto& d : directives) {
    const bool skip = d.name == "skip";
    if (!skip && d.name != "include") continue;
    for (const auto& a : d.arguments) {
      if (a.name != "if") continue;
      bool value = false;
      if (a.value.kind == ast::Value::Kind::Boolean) {
        value = a.value.boolean;
      } else if (a.value.kind == ast::Value::Kind::Variable) {
        const auto it = prepared_->variables.find(a.value.text);
        value = it != prepared_->variables.end() && it->is_boolean() && it->get<bool>();
      }
      if (skip == value) return false;
    }
  }
  return true;
}

void Executor::collect_into(const TypeDef& type, const ast::SelectionSet& set, Grouped& g,
                            std::unordered_map<std::string_view, std::size_t>& index,
                            std::vector<std::string_view>& visited) {
  for (const auto& sel : set.items) {
    if (const auto* f = std::get_if<ast::Field>(&sel.node)) {
      if (!included(f->directives)) continue;
      const std::string& key = f->response_key();
      const auto [it, fresh] = index.emplace(key, g.groups.size());
      if (fresh) g.groups.emplace_back(key, std::vector<const ast::Field*>{});
      g.groups[it->second].second.push_back(f);
      continue;
    }
    const ast::SelectionSet* sub = nullptr;
    std::string_view condition;
    if (const auto* sp = std::get_if<ast::FragmentSpread>(&sel.node)) {
      if (!included(sp->directives)) continue;
      if (std::find(visited.begin(), visited.end(), sp->name) != visited.end()) continue;
      visited.push_back(sp->name);
      const ast::Fragment* frag = nullptr;
      for (const auto& fr : prepared_->document.fragments) {
        if (fr.name == sp->name) frag = &fr;
      }
      if (!frag) continue;
      condition = frag->type_condition;
      sub = &frag->selection_set;
    } else {
      const auto& inl = std::get<ast::InlineFragment>(sel.node);
      if (!included(inl.directives)) continue;
      if (inl.type_condition) condition = *inl.type_condition;
      sub = &inl.selection_set;
    }
    if (!condition.empty() && condition != type.name) {
      const TypeDef* cond = schema_.type(condition);
      if (!cond || !cond->is_abstract() || !schema_.is_subtype(*cond, type)) continue;
    }
    collect_into(type, *sub, g, index, visited);
  }
}

void Executor::finish_order(Grouped& g) const {
  g.order.resize(g.groups.size());
  for (std::size_t i = 0; i < g.order.size(); ++i) g.order[i] = i;
  if (schema_.options().sorted_keys) {
    std::sort(g.order.begin(), g.order.end(),
              [&](std::size_t a, std::size_t b) { return g.groups[a].first < g.groups[b].first; });
  }
}

const Grouped& Executor::collect(const TypeDef& type,
                                 const std::vector<const ast::Field*>& fields) {
  // The same fields under the same type group the same way: lists of objects collect once.
  std::unique_ptr<Grouped>* slot = nullptr;
  if (fields.size() == 1) {
    slot = &cache_[fields[0]][&type];
    if (*slot) return **slot;
  }
  auto g = std::make_unique<Grouped>();
  std::unordered_map<std::string_view, std::size_t> index;
  std::vector<std::string_view> visited;
  for (const auto* f : fields) collect_into(type, f->selection_set, *g, index, visited);
  finish_order(*g);
  if (slot) {
    *slot = std::move(g);
    return **slot;
  }
  uncached_.push_back(std::move(g));
  return *uncached_.back();
}

const Grouped& Executor::collect_root(const TypeDef& type, const ast::SelectionSet& set) {
  auto& slot = cache_[&set][&type];
  if (!slot) {
    slot = std::make_unique<Grouped>();
    std::unordered_map<std::string_view, std::size_t> index;
    std::vector<std::string_view> visited;
    collect_into(type, set, *slot, index, visited);
    finish_order(*slot);
  }
  return *slot;
}

const FieldDef* Executor::field_def(const TypeDef& type, std::string_view name) const {
  if (name == "__typename") return &schema_.typename_field();
  if (&type == schema_.query_type()) {
    if (name == "__schema") return &schema_.schema_field();
    if (name == "__type") return &schema_.type_field();
  }
  return type.field(name);
}

void Executor::field_error(Trail trail, std::string message, const ast::Field& at) {
  Error e;
  e.message = std::move(message);
  e.locations.push_back(at.loc);
  e.path = trail.path;
  trail.errors.push_back(std::move(e));
}

bool Executor::value_may_wait(const FieldDef& def, const std::vector<const ast::Field*>& fields) {
  const ast::TypeRef* named = def.type.get();
  while (named->kind != ast::TypeRef::Kind::Named) named = named->of.get();
  const TypeDef* t = schema_.type(named->name);
  if (!t || t->is_leaf()) return false;
  if (!t->is_abstract()) return may_wait(*t, collect(*t, fields));
  for (const TypeDef* object : t->possible_types) {
    if (may_wait(*object, collect(*object, fields))) return true;
  }
  return false;
}

bool Executor::may_wait(const TypeDef& type, const Grouped& grouped, std::size_t index) {
  const auto& fields = grouped.groups[index].second;
  const FieldDef* def = field_def(type, fields[0]->name);
  if (!def || def == &schema_.typename_field()) return false;
  if (!def->resolve_sync && def->resolve) return true;
  return value_may_wait(*def, fields);
}

bool Executor::may_wait(const TypeDef& type, const Grouped& grouped) {
  if (grouped.may_wait) return *grouped.may_wait;
  bool waits = false;
  for (std::size_t i = 0; i < grouped.groups.size() && !waits; ++i)
    waits = may_wait(type, grouped, i);
  // Found once per grouping; groupings are made and read by one strand of the query at a time.
  const_cast<Grouped&>(grouped).may_wait = waits;
  return waits;
}

void Executor::count_field() {
  if (++fields_ > schema_.options().max_response_fields) throw ResponseTooLarge{};
}

boost::asio::awaitable<void> Executor::take_turn() {
  using Clock = std::chrono::steady_clock;
  if (items_since_turn_++ == 0) {
    turn_at_ = Clock::now();
    co_return;
  }
  // The clock is read every few items only: a small list (the usual answer) costs no reading.
  if (items_since_turn_ < kItemsPerTurn &&
      (items_since_turn_ % 16 != 0 || Clock::now() - turn_at_ < kTurnEvery)) {
    co_return;
  }
  items_since_turn_ = 0;
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

bool Executor::complete_leaf(Trail trail, const TypeDef& t, const ast::Field& at,
                             const Resolved& value, Json& out) {
  if (value.kind() != Resolved::Kind::Leaf) {
    field_error(trail,
                fmt::format("Expected a value of type \"{}\" for field \"{}\".", t.name, at.name),
                at);
    return false;
  }
  if (t.kind == TypeKind::Enum) {
    const Json& v = value.leaf();
    if (!v.is_string() || !t.value(v.get_ref<const std::string&>())) {
      field_error(trail, fmt::format("Enum \"{}\" cannot represent value: {}", t.name, v.dump()),
                  at);
      return false;
    }
    out = v;
    return true;
  }
  if (!t.serialize) {
    out = value.leaf();
    return true;
  }
  auto s = t.serialize(value.leaf());
  if (!s) {
    field_error(trail, std::move(s.error()), at);
    return false;
  }
  out = std::move(*s);
  return true;
}

boost::asio::awaitable<bool> Executor::complete(const ast::TypeRef& type,
                                                const TypeDef& parent_type, const FieldDef& def,
                                                const std::vector<const ast::Field*>& fields,
                                                Resolved value, Json& out) {
  co_return co_await complete(Trail{path_, errors_}, type, parent_type, def, fields,
                              std::move(value), out);
}

boost::asio::awaitable<void> Executor::item_branch(Branch& branch, const ast::TypeRef& type,
                                                   const TypeDef& parent_type, const FieldDef& def,
                                                   const std::vector<const ast::Field*>& fields,
                                                   Resolved value, Json& out) {
  co_await take_turn();
  branch.ok =
      co_await complete(branch.trail(), type, parent_type, def, fields, std::move(value), out);
}

boost::asio::awaitable<bool> Executor::complete(Trail trail, const ast::TypeRef& type,
                                                const TypeDef& parent_type, const FieldDef& def,
                                                const std::vector<const ast::Field*>& fields,
                                                Resolved value, Json& out) {
  const ast::Field& at = *fields[0];
  const bool non_null = type.kind == ast::TypeRef::Kind::NonNull;
  const ast::TypeRef& inner = non_null ? *type.of : type;
  if (value.kind() == Resolved::Kind::Null) {
    if (!non_null) {
      out = nullptr;
      co_return true;
    }
    field_error(
        trail,
        fmt::format("Cannot return null for non-nullable field {}.{}.", parent_type.name, def.name),
        at);
    co_return false;
  }
  if (value.kind() == Resolved::Kind::Error) {
    field_error(trail, value.message(), at);
    out = nullptr;
    co_return !non_null;
  }
  bool ok = true;
  if (inner.kind == ast::TypeRef::Kind::List) {
    if (value.kind() != Resolved::Kind::List) {
      field_error(trail,
                  fmt::format("Expected a list for field \"{}.{}\".", parent_type.name, def.name),
                  at);
      ok = false;
    } else if (auto& items = value.items(); items.size() > 1 && value_may_wait(def, fields)) {
      // Items that may wait are resolved side by side, each on its own trail. The answer is the
      // one item after item would give: the first failing item in list order fails the list with
      // the errors up to it, and what came after it is dropped.
      std::vector<Branch> branches(items.size());
      std::vector<Json> elements(items.size());
      std::vector<boost::asio::awaitable<void>> work;
      work.reserve(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        count_field();
        branches[i].path = trail.path;
        branches[i].path.emplace_back(i);
        work.push_back(item_branch(branches[i], *inner.of, parent_type, def, fields,
                                   std::move(items[i]), elements[i]));
      }
      co_await join_all(std::move(work));
      out = Json::array();
      for (std::size_t i = 0; i < items.size() && ok; ++i) {
        std::move(branches[i].errors.begin(), branches[i].errors.end(),
                  std::back_inserter(trail.errors));
        ok = branches[i].ok != 0;
        if (ok) out.push_back(std::move(elements[i]));
      }
    } else {
      out = Json::array();
      for (std::size_t i = 0; i < items.size() && ok; ++i) {
        count_field();
        co_await take_turn();
        trail.path.emplace_back(i);
        Json element;
        ok = co_await complete(trail, *inner.of, parent_type, def, fields, std::move(items[i]),
                               element);
        trail.path.pop_back();
        if (ok) out.push_back(std::move(element));
      }
    }
  } else {
    const TypeDef* t = schema_.type(inner.name);
    if (t->is_leaf()) {
      ok = complete_leaf(trail, *t, at, value, out);
    } else if (value.kind() != Resolved::Kind::Object) {
      field_error(
          trail, fmt::format("Expected an object for field \"{}.{}\".", parent_type.name, def.name),
          at);
      ok = false;
    } else {
      const TypeDef* object = t;
      if (t->is_abstract()) {
        std::string name = value.type_name();
        if (name.empty() && t->resolve_type) name = t->resolve_type(value);
        if (name.empty() && schema_.default_type_resolver()) {
          name = schema_.default_type_resolver()(value);
        }
        object = schema_.type(name);
        if (!object || object->kind != TypeKind::Object || !schema_.is_subtype(*t, *object)) {
          field_error(trail,
                      fmt::format("Abstract type \"{}\" must resolve to an object type at "
                                  "runtime for field \"{}.{}\"; got \"{}\".",
                                  t->name, parent_type.name, def.name, name),
                      at);
          ok = false;
          object = nullptr;
        }
      }
      if (object) {
        ok = co_await selection_set(trail, *object, value, collect(*object, fields), out);
      }
    }
  }
  if (!ok) {
    out = nullptr;
    co_return !non_null;
  }
  co_return true;
}

boost::asio::awaitable<bool> Executor::selection_set(const TypeDef& type, const Resolved& parent,
                                                     const Grouped& grouped, Json& out) {
  co_return co_await selection_set(Trail{path_, errors_}, type, parent, grouped, out);
}

boost::asio::awaitable<bool> Executor::field(Trail trail, const TypeDef& type,
                                             const Resolved& parent, const Grouped& grouped,
                                             std::size_t index, Json& out, char& present) {
  const auto& [key, fields] = grouped.groups[index];
  const ast::Field& node = *fields[0];
  count_field();
  const FieldDef* def = field_def(type, node.name);
  if (!def) {
    present = 0;  // validation refused it; a field unknown here answers nothing
    co_return true;
  }
  present = 1;
  trail.path.emplace_back(std::string(key));
  Resolved value;
  if (def == &schema_.typename_field()) {
    value = Resolved::leaf(type.name);
  } else {
    const Json* args = &empty_object();
    Json coerced;
    bool failed = false;
    if (!def->args.empty() || !node.arguments.empty()) {
      auto a = coerce_arguments(schema_, def->args, node.arguments, prepared_->variables);
      if (!a) {
        value = Resolved::error(std::move(a.error()));
        failed = true;
      } else {
        coerced = std::move(*a);
        args = &coerced;
      }
    }
    if (!failed) {
      const ResolveContext ctx{schema_, type, *def, parent, *args, node, prepared_->data};
      try {
        if (def->resolve_sync) {
          value = def->resolve_sync(ctx);
        } else if (def->resolve) {
          value = co_await def->resolve(ctx);
        } else if (schema_.default_resolver()) {
          value = schema_.default_resolver()(ctx);
        } else {
          value = Resolved::error(
              fmt::format("Field \"{}.{}\" has no resolver.", type.name, def->name));
        }
      } catch (const std::exception& e) {
        value = Resolved::error(e.what());
      }
    }
  }
  if (value.kind() == Resolved::Kind::Error && value.fails_parent()) {
    if (value.at_parent_path()) trail.path.pop_back();
    field_error(trail, value.message(), node);
    if (!value.at_parent_path()) trail.path.pop_back();
    co_return false;
  }
  const bool ok = co_await complete(trail, *def->type, type, *def, fields, std::move(value), out);
  trail.path.pop_back();
  co_return ok;
}

boost::asio::awaitable<void> Executor::field_branch(Branch& branch, const TypeDef& type,
                                                    const Resolved& parent, const Grouped& grouped,
                                                    std::size_t index, Json& out, char& present) {
  branch.ok = co_await field(branch.trail(), type, parent, grouped, index, out, present);
}

boost::asio::awaitable<bool> Executor::selection_set(Trail trail, const TypeDef& type,
                                                     const Resolved& parent, const Grouped& grouped,
                                                     Json& out) {
  const std::size_t count = grouped.groups.size();
  std::vector<Json> values(count);
  std::vector<char> present(count, 0);
  std::vector<char> waits(count, 0);
  std::size_t waiting = 0;
  if (count > 1 && may_wait(type, grouped)) {
    for (std::size_t i = 0; i < count; ++i) waiting += waits[i] = may_wait(type, grouped, i);
  }
  if (waiting < 2) {
    for (std::size_t i = 0; i < count; ++i) {
      if (!co_await field(trail, type, parent, grouped, i, values[i], present[i])) co_return false;
    }
  } else {
    // The fields that may wait are resolved side by side, the others at once; each on its own
    // trail. The answer is the one field after field would give: the first failing field in
    // selection order fails the object with the errors up to it.
    std::vector<Branch> branches(count);
    std::vector<boost::asio::awaitable<void>> work;
    work.reserve(waiting);
    for (std::size_t i = 0; i < count; ++i) {
      branches[i].path = trail.path;
      if (waits[i]) {
        work.push_back(field_branch(branches[i], type, parent, grouped, i, values[i], present[i]));
      } else {
        co_await field_branch(branches[i], type, parent, grouped, i, values[i], present[i]);
      }
    }
    co_await join_all(std::move(work));
    for (std::size_t i = 0; i < count; ++i) {
      std::move(branches[i].errors.begin(), branches[i].errors.end(),
                std::back_inserter(trail.errors));
      if (!branches[i].ok) co_return false;
    }
  }
  out = Json::object();
  for (const std::size_t i : grouped.order) {
    if (present[i]) out[std::string(grouped.groups[i].first)] = std::move(values[i]);
  }
  co_return true;
}

}  // namespace internal

namespace internal {

boost::asio::awaitable<Response> run(const Schema& schema, std::shared_ptr<Prepared> prepared) {
  const ast::Operation& op = *prepared->operation;
  if (op.type == ast::OperationType::Subscription) {
    co_return request_error("Subscriptions are not supported on this transport.");
  }
  const TypeDef* root = schema.root(op.type);
  const std::shared_ptr<const Prepared> held = std::move(prepared);
  Executor exec(schema, held);
  Response response;
  try {
    const auto& grouped = exec.collect_root(*root, op.selection_set);
    Json data;
    const bool ok = co_await exec.selection_set(*root, held->root, grouped, data);
    response.data = ok ? std::move(data) : Json(nullptr);
    response.errors = std::move(exec.errors());
  } catch (const ResponseTooLarge&) {
    co_return request_error(fmt::format("The response would hold more than {} fields.",
                                        schema.options().max_response_fields));
  }
  co_return response;
}

}  // namespace internal

boost::asio::awaitable<Response> execute(const Schema& schema, Request request) {
  auto prepared = internal::prepare(schema, std::move(request));
  if (!prepared) co_return std::move(prepared.error());
  co_return co_await internal::run(schema, std::move(*prepared));
}

}  // namespace graphql
