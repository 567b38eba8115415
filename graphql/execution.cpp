#include "graphql/execution.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <exception>
#include <iterator>

#include "common/sync/all_of.hpp"
#include "common/sync/blocking.hpp"
#include "common/sync/select.hpp"
#include "graphql/answer_bytes.hpp"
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

const std::shared_ptr<const void>& nothing_read() {
  static const std::shared_ptr<const void> kNothing;
  return kNothing;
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
  co_await common::sync::all_of(std::move(branches));
}

}  // namespace

std::expected<std::shared_ptr<Prepared>, Response> prepare(const Schema& schema, Request request) {
  auto doc = parse(request.query, schema.options().parse);
  if (!doc) return std::unexpected(request_error(std::vector<Error>{std::move(doc.error())}));
  auto prepared = std::make_shared<Prepared>();
  prepared->document = std::move(*doc);
  prepared->data = std::move(request.data);
  prepared->root = std::move(request.root);
  prepared->spare_lanes = std::max<std::size_t>(schema.options().max_in_flight, 1) - 1;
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
  for (const auto& f : prepared->document.fragments) prepared->fragments.emplace(f.name, &f);
  // The values given, by name: a JSON object finds its members one by one.
  common::hash::KeyedViewMap<const Json*> given;
  if (request.variables.is_object()) {
    given.reserve(request.variables.size());
    for (auto it = request.variables.cbegin(); it != request.variables.cend(); ++it) {
      given.emplace(it.key(), &it.value());
    }
  }
  std::vector<Error> errors;
  for (const auto& def : prepared->operation->variables) {
    if (const auto it = given.find(def.name); it != given.end()) {
      const Json& value = *it->second;
      auto v = coerce_input(schema, value, *def.type, IntWidth::I64);
      if (!v) {
        errors.push_back({fmt::format("Variable \"${}\" got invalid value {}; {}", def.name,
                                      value.dump(), v.error()),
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

namespace {

// Values this many or more make a field's arguments, or a request's variables, large: taking
// them costs about a millisecond.
constexpr std::size_t kLargeArguments = 4096;

// Adds the values of `v` (its items and fields) to `count`, stopping at kLargeArguments.
void count_values(const Json& v, std::size_t& count) {
  if (++count >= kLargeArguments) return;
  if (v.is_array() || v.is_object()) {
    for (const auto& item : v) {
      count_values(item, count);
      if (count >= kLargeArguments) return;
    }
  }
}

// A document shorter than this is read and checked in well under a millisecond: the hop to the
// blocking pool would cost more than it saves, and the pool may be taken by the store's work.
constexpr std::size_t kSmallDocument = 16 * 1024;

}  // namespace

boost::asio::awaitable<std::expected<std::shared_ptr<Prepared>, Response>> prepare_off_runtime(
    const Schema& schema, Request request) {
  std::size_t variables = 0;
  count_values(request.variables, variables);
  if (request.query.size() < kSmallDocument && variables < kLargeArguments) {
    co_return prepare(schema, std::move(request));
  }
  // The job holds the schema's owner: past the runtime's end, its caller may be gone with it.
  auto prepared = co_await common::sync::blocking_to_its_end(
      [&schema, owner = schema.weak_from_this().lock(), request = std::move(request)]() mutable {
        return prepare(schema, std::move(request));
      });
  if (prepared) (*prepared)->large = true;
  co_return prepared;
}

// The units of one spread (list items or sibling fields) and how far they have got. Used on the
// spread's strand only.
struct Spread {
  // A unit that has ended, kept until the units before it have and it is merged or dropped.
  struct Ended {
    bool ended = false;
    bool ok = false;
    Tally counted;
    std::vector<Error> errors;
    std::exception_ptr error;
  };

  Trail owner;
  const SpreadUnit& unit;
  // The next unit a strand takes.
  std::size_t next = 0;
  // Units at or past this one are never reached in order: the one before it failed.
  std::size_t end = 0;
  // Units merged into the owner's trail, in order.
  std::size_t merged = 0;
  // Units `merged` to `next`.
  std::deque<Ended> ended;
  // The unit that failed the spread (`count`: none), and what it threw, if it did.
  std::size_t failed = 0;
  std::exception_ptr error;
};

// One of the request's spare lanes, held by a strand of a spread and given back when the strand's
// frame goes, whether it ran to its end or was dropped (cancelled, or never started).
class SpareLane {
 public:
  explicit SpareLane(std::shared_ptr<const Prepared> prepared) : prepared_(std::move(prepared)) {}
  SpareLane(SpareLane&&) noexcept = default;
  SpareLane& operator=(SpareLane&&) = delete;
  SpareLane(const SpareLane&) = delete;
  ~SpareLane() {
    if (prepared_) prepared_->spare_lanes.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  std::shared_ptr<const Prepared> prepared_;
};

namespace {

// A unit of a spread given up, one way or the other below: nothing it resolved is the answer's.
struct SpreadGivenUp {};

// A unit of a spread that a run in order never reaches, since a unit before it (in its spread or
// in one around it) failed: what it resolved is dropped, so it stops at its next look at the
// budget.
struct SpreadAbandoned : SpreadGivenUp {};

// A unit of `spread` that a run in order has not reached yet passed the response field budget: it
// is given up with all it resolved (and what its resolvers hold, such as a list's descriptors)
// and run again once it is the one a run in order works on. `spread` is the outermost spread
// whose unit on this trail does not lead: the units around it lead, so what they hold is held
// for the strand that all others wait for.
struct SpreadDeferred : SpreadGivenUp {
  const Spread* spread;
};

// Up to `wanted` of the request's spare lanes, as many as are free.
std::size_t take_spare_lanes(const Prepared& prepared, std::size_t wanted) {
  std::size_t free = prepared.spare_lanes.load(std::memory_order_relaxed);
  std::size_t taken = 0;
  do {
    taken = std::min(free, wanted);
    if (taken == 0) return 0;
  } while (
      !prepared.spare_lanes.compare_exchange_weak(free, free - taken, std::memory_order_relaxed));
  return taken;
}

bool tally_abandoned(const Tally& tally) {
  for (const Tally* t = &tally; t->spread; t = t->up) {
    if (t->index >= t->spread->end) return true;
  }
  return false;
}

// The outermost spread on the trail whose unit a run in order has not reached: none when every unit
// before this trail, in every spread around it, has been merged, so that the fields counted
// before it are all reached in order and it is what a run in order works on now.
const Spread* outermost_trailing(const Tally& tally) {
  const Spread* out = nullptr;
  for (const Tally* t = &tally; t->spread; t = t->up) {
    if (t->spread->merged != t->index) out = t->spread;
  }
  return out;
}

// Fields and bytes that a run in order has counted once it reaches this trail's point: its own
// and those of the trails it was spread from (each with the units merged into it, all before this
// one).
Tally tally_reached(const Tally& tally) {
  Tally reached;
  for (const Tally* t = &tally; t; t = t->up) {
    reached.fields += t->fields;
    reached.bytes += t->bytes;
  }
  return reached;
}

}  // namespace

std::size_t Executor::FieldsHash::operator()(
    const std::vector<const ast::Field*>& fields) const noexcept {
  std::size_t h = fields.size();
  for (const ast::Field* f : fields) {
    h ^= std::hash<const void*>{}(f) + static_cast<std::size_t>(0x9e3779b97f4a7c15ULL) + (h << 6) +
         (h >> 2);
  }
  return h;
}

std::size_t Executor::ArgumentsKeyHash::operator()(
    const std::pair<const ast::Field*, const FieldDef*>& key) const noexcept {
  const std::size_t h = std::hash<const void*>{}(key.first);
  return h ^ (std::hash<const void*>{}(key.second) +
              static_cast<std::size_t>(0x9e3779b97f4a7c15ULL) + (h << 6) + (h >> 2));
}

std::string too_large_message(const Schema& schema, const ResponseTooLarge& e) {
  if (e.limit == ResponseTooLarge::Limit::Bytes) {
    return fmt::format("The response would hold more than {} bytes.",
                       schema.options().max_response_bytes);
  }
  return fmt::format("The response would hold more than {} fields.",
                     schema.options().max_response_fields);
}

Executor::Executor(const Schema& schema, std::shared_ptr<const Prepared> prepared,
                   AnswerBudget* budget)
    : schema_(schema),
      prepared_(std::move(prepared)),
      share_((budget ? *budget : schema.query_answers()).share()),
      budget_(budget ? *budget : schema.query_answers()),
      waits_for_bytes_(budget == nullptr) {}

std::shared_ptr<AnswerBudget::Share> Executor::take_share() {
  share_.shrink_to(counted_bytes_);
  return std::make_shared<AnswerBudget::Share>(std::move(share_));
}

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
        value =
            it != prepared_->variables.end() && it->second.is_boolean() && it->second.get<bool>();
      }
      if (skip == value) return false;
    }
  }
  return true;
}

void Executor::collect_into(const TypeDef& type, const ast::SelectionSet& set, Grouped& g,
                            common::hash::KeyedViewMap<std::size_t>& index,
                            common::hash::KeyedViewSet& visited) {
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
      if (!visited.insert(sp->name).second) continue;
      const auto frag = prepared_->fragments.find(sp->name);
      if (frag == prepared_->fragments.end()) continue;
      condition = frag->second->type_condition;
      sub = &frag->second->selection_set;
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
  g.object_bytes = answer_bytes::object(g.groups.size());
  for (const auto& [key, fields] : g.groups) g.object_bytes += answer_bytes::text(key.size());
  if (schema_.options().sorted_keys) {
    std::sort(g.order.begin(), g.order.end(),
              [&](std::size_t a, std::size_t b) { return g.groups[a].first < g.groups[b].first; });
  }
}

const Grouped& Executor::collect(const TypeDef& type,
                                 const std::vector<const ast::Field*>& fields) {
  // The same fields under the same type group the same way: the items of a list collect once,
  // whether their response key is answered by one field or by several merged.
  auto& slot = cache_[fields][&type];
  if (!slot) {
    slot = std::make_unique<Grouped>();
    common::hash::KeyedViewMap<std::size_t> index;
    common::hash::KeyedViewSet visited;
    for (const auto* f : fields) collect_into(type, f->selection_set, *slot, index, visited);
    finish_order(*slot);
  }
  return *slot;
}

const Grouped& Executor::collect_root(const TypeDef& type, const ast::SelectionSet& set) {
  auto& g = *roots_.emplace_back(std::make_unique<Grouped>());
  common::hash::KeyedViewMap<std::size_t> index;
  common::hash::KeyedViewSet visited;
  collect_into(type, set, g, index, visited);
  finish_order(g);
  return g;
}

const FieldDef* Executor::field_def(const TypeDef& type, std::string_view name) const {
  if (name == "__typename") return &schema_.typename_field();
  if (&type == schema_.query_type()) {
    if (name == "__schema") return &schema_.schema_field();
    if (name == "__type") return &schema_.type_field();
  }
  return type.field(name);
}

namespace {

// The arguments coerced, then read.
FieldArguments read_arguments(const Schema& schema, const FieldDef& def, const ast::Field& node,
                              const VariableValues& variables) {
  FieldArguments a;
  auto coerced = coerce_arguments(schema, def.args, node.arguments, variables);
  if (!coerced) {
    a.error = std::move(coerced.error());
    return a;
  }
  a.values = std::move(*coerced);
  if (def.read_args) {
    try {
      auto read = def.read_args(a.values);
      if (read) {
        a.read = std::move(*read);
      } else {
        a.error = std::move(read.error());
      }
    } catch (const std::exception& e) {
      a.error = e.what();
    }
  }
  return a;
}

// Adds the values of `v` (its items and fields, and those of a variable it names) to `count`,
// stopping at kLargeArguments.
void count_values(const ast::Value& v, const VariableValues& variables, std::size_t& count) {
  if (v.kind == ast::Value::Kind::Variable) {
    if (const auto it = variables.find(v.text); it != variables.end()) {
      count_values(it->second, count);
    }
    return;
  }
  if (++count >= kLargeArguments) return;
  for (const auto& item : v.list) {
    count_values(item, variables, count);
    if (count >= kLargeArguments) return;
  }
  for (const auto& field : v.fields) {
    count_values(field.value, variables, count);
    if (count >= kLargeArguments) return;
  }
}

}  // namespace

boost::asio::awaitable<FieldArguments> take_arguments(const Schema& schema, const FieldDef& def,
                                                      const ast::Field& node,
                                                      std::shared_ptr<const Prepared> prepared) {
  std::size_t count = 0;
  for (const auto& a : node.arguments) {
    count_values(a.value, prepared->variables, count);
    if (count >= kLargeArguments) break;
  }
  if (count < kLargeArguments) {
    FieldArguments a = read_arguments(schema, def, node, prepared->variables);
    a.values_here = count;
    answer_bytes::note_values_on_this_thread(count);
    co_return a;
  }
  // The job holds the schema's owner (`def` is the schema's) and the prepared request (`node` is
  // its document's): past the runtime's end, its caller may be gone with them.
  co_return co_await common::sync::blocking_to_its_end(
      [&schema, owner = schema.weak_from_this().lock(), &def, &node,
       prepared = std::move(prepared)] {
        return read_arguments(schema, def, node, prepared->variables);
      });
}

const FieldArguments* Executor::taken_arguments(const FieldDef& def, const ast::Field& node) const {
  const auto it = arguments_.find({&node, &def});
  return it == arguments_.end() || it->second.pending ? nullptr : &it->second.taken;
}

boost::asio::awaitable<const FieldArguments*> Executor::arguments(const FieldDef& def,
                                                                  const ast::Field& node) {
  // The variables are the request's, fixed for its life: a field's arguments come out the same
  // for every object it is resolved on, so a large list value is copied and checked once, not
  // once per parent. The cache is the executor's strand's alone.
  const auto [it, fresh] = arguments_.try_emplace({&node, &def});
  CachedArguments& a = it->second;
  if (!fresh) {
    while (a.pending) {
      const auto pending = a.pending;
      co_await pending->notified();
    }
    co_return &a.taken;
  }
  a.pending = std::make_shared<common::sync::Notify>();
  const auto pending = a.pending;
  std::optional<FieldArguments> taken;
  try {
    taken = co_await take_arguments(schema_, def, node, prepared_);
  } catch (...) {
    // Cancelled: the strands waiting for them are the same request's, cancelled as well.
    a.taken.error = "The field's arguments were not taken: the request ended.";
    a.pending.reset();
    pending->notify_waiters();
    throw;
  }
  a.taken = std::move(*taken);
  note_work(a.taken.values_here);
  a.pending.reset();
  pending->notify_waiters();
  co_return &a.taken;
}

void Executor::field_error(Trail trail, std::string message, const ast::Field& at) {
  Error e;
  e.message = std::move(message);
  e.locations.push_back(at.loc);
  e.path = trail.path;
  record_error(trail, std::move(e));
}

void Executor::record_error(Trail trail, Error error) {
  // Errors are part of the answer: a list whose every item fails takes memory as its values do.
  const std::size_t bytes = answer_bytes::error(error);
  trail.errors.push_back(std::move(error));
  count_bytes(trail, bytes);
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

std::size_t Executor::waiting_keys(const TypeDef& type, const Grouped& grouped) {
  if (grouped.waiting) return *grouped.waiting;
  std::size_t waits = 0;
  for (std::size_t i = 0; i < grouped.groups.size(); ++i) waits += may_wait(type, grouped, i);
  // Found once per grouping; groupings are made and read by one strand of the query at a time.
  const_cast<Grouped&>(grouped).waiting = waits;
  return waits;
}

bool Executor::may_wait(const TypeDef& type, const Grouped& grouped) {
  return waiting_keys(type, grouped) != 0;
}

bool Executor::count_field(Trail trail) {
  ++trail.tally.fields;
  return ++counted_ > schema_.options().max_response_fields;
}

bool Executor::count_bytes(Trail trail, std::size_t bytes) {
  trail.tally.bytes += bytes;
  counted_bytes_ += bytes;
  return bytes_due();
}

bool Executor::bytes_due() const {
  return counted_bytes_ > share_.bytes() || counted_bytes_ > schema_.options().max_response_bytes;
}

boost::asio::awaitable<void> Executor::keep_bytes(Trail trail) {
  // Strands ahead of a run in order count too: whatever they hold is memory taken now. While one
  // waits, others of the request may count more: it looks again once it has what it waited for.
  while (counted_bytes_ > share_.bytes()) {
    const std::size_t short_by = counted_bytes_ - share_.bytes();
    if (share_.grow(std::max(short_by, kShareSlice))) break;
    if (!waits_for_bytes_) {
      if (share_.grow(short_by)) break;
      throw AnswersOverBudget{};
    }
    if (budget_wait_) {
      // Another strand of the answer waits for room: its end is this one's too.
      const auto other = budget_wait_;
      co_await other->notified();
      continue;
    }
    if (!wait_deadline_) {
      wait_deadline_ = std::chrono::steady_clock::now() + schema_.options().answer_wait;
    }
    budget_wait_ = std::make_shared<common::sync::Notify>();
    // However the wait ends (a cancellation too), the strands behind it look again.
    struct WaitEnds {
      std::shared_ptr<common::sync::Notify>& slot;
      ~WaitEnds() { std::exchange(slot, nullptr)->notify_waiters(); }
    } ends{budget_wait_};
    if (!co_await budget_.grow_waiting(share_, counted_bytes_, *wait_deadline_)) {
      throw AnswersOverBudget{};
    }
  }
  if (counted_bytes_ > schema_.options().max_response_bytes) keep_budget(trail);
}

void Executor::uncount_bytes(Trail trail, std::size_t bytes) {
  trail.tally.bytes -= bytes;
  counted_bytes_ -= bytes;
}

void Executor::keep_budget(Trail trail) const {
  const SchemaOptions& options = schema_.options();
  if (tally_abandoned(trail.tally)) throw SpreadAbandoned{};
  const Tally reached = tally_reached(trail.tally);
  if (reached.fields > options.max_response_fields) {
    throw ResponseTooLarge{ResponseTooLarge::Limit::Fields};
  }
  if (reached.bytes > options.max_response_bytes) {
    throw ResponseTooLarge{ResponseTooLarge::Limit::Bytes};
  }
  // Past a limit only with what strands that a run in order may never reach counted: the strand
  // it works on now goes on; a strand ahead of it gives up its unit, so that what is resolved
  // ahead stays bounded, none gives up on a count that may not stand, and none waits while it
  // holds what its resolvers took (a strand before it may be waiting for that).
  if (counted_ <= options.max_response_fields && counted_bytes_ <= options.max_response_bytes) {
    return;
  }
  if (const Spread* trailing = outermost_trailing(trail.tally)) throw SpreadDeferred{{}, trailing};
}

boost::asio::awaitable<void> Executor::await_lead(const Spread& s, std::size_t index) {
  // A strand cancelled here is dropped with the whole request, so the count needs no guard.
  while (index < s.end && s.merged != index && !tally_abandoned(s.owner.tally)) {
    if (!resume_) resume_ = std::make_unique<common::sync::Notify>();
    ++paused_;
    co_await resume_->notified();
    --paused_;
  }
}

void Executor::wake_paused() {
  if (paused_ > 0) resume_->notify_waiters();
}

void Executor::drop_counted(const Tally& counted) {
  counted_ -= counted.fields;
  counted_bytes_ -= counted.bytes;
  wake_paused();
}

boost::asio::awaitable<void> Executor::take_turn() {
  using Clock = std::chrono::steady_clock;
  if (items_since_turn_++ == 0) {
    turn_at_ = Clock::now();
    co_return;
  }
  // The clock is read every few items only: a small list (the usual answer) costs no reading.
  if (items_since_turn_ < kItemsPerTurn && !work_turn_due() &&
      (items_since_turn_ % 16 != 0 || Clock::now() - turn_at_ < kTurnEvery)) {
    co_return;
  }
  do {
    co_await turn();
  } while (work_turn_due());
}

bool Executor::field_turn_due() {
  ++work_since_turn_;
  if (work_turn_due()) return true;
  if (++fields_since_look_ < kFieldsPerLook) return false;
  fields_since_look_ = 0;
  const auto now = std::chrono::steady_clock::now();
  if (turn_at_ == std::chrono::steady_clock::time_point{}) {
    turn_at_ = now;
    return false;
  }
  return now - turn_at_ >= kTurnEvery;
}

boost::asio::awaitable<void> Executor::turn() {
  // The strands of an answer share one strand, which runs every handler it has ready in one go:
  // all of them that took a turn together come back together. The first back starts the next
  // round; the others find what it has done since counted, and wait for the round after when that
  // is a turn's share already. So the answer goes through one share of work a round, not one for
  // each of its strands.
  const std::uint64_t round = rounds_;
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  if (round != rounds_) co_return;
  ++rounds_;
  // The items' count starts again too: their next turn is a full span away.
  items_since_turn_ = 1;
  work_since_turn_ = 0;
  fields_since_look_ = 0;
  turn_at_ = std::chrono::steady_clock::now();
}

bool Executor::complete_leaf(Trail trail, const TypeDef& t, const ast::Field& at, Resolved& value,
                             Json& out) {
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
    out = value.take_leaf();
  } else if (!t.serialize) {
    if (const auto& counted = value.counted()) {
      // Counted where it was built: walking it again here would hold this thread as long.
      out = value.take_leaf();
      count_bytes(trail, counted->bytes);
      return true;
    }
    out = value.take_leaf();
  } else {
    auto s = t.serialize(value.leaf());
    if (!s) {
      field_error(trail, std::move(s.error()), at);
      return false;
    }
    out = std::move(*s);
  }
  // A leaf is counted whole: a JSON object a resolver answers is as large as it chose. The walk
  // is work on this thread, as much as the values it goes through.
  const LeafCount walked = answer_bytes::walk(out);
  note_work(walked.values);
  count_bytes(trail, walked.bytes);
  return true;
}

boost::asio::awaitable<bool> Executor::complete(const ast::TypeRef& type,
                                                const TypeDef& parent_type, const FieldDef& def,
                                                const std::vector<const ast::Field*>& fields,
                                                Resolved value, Json& out) {
  const Trail trail{path_, errors_, tally_};
  // An event's objects, counted while it is completed as a resolver's are (`field`).
  const std::size_t objects = value.object_bytes();
  if (objects != 0 && count_bytes(trail, objects)) co_await keep_bytes(trail);
  const bool ok = co_await complete(trail, type, parent_type, def, fields, std::move(value), out);
  uncount_bytes(trail, objects);
  if (bytes_due()) co_await keep_bytes(trail);
  co_return ok;
}

boost::asio::awaitable<bool> Executor::item(Trail trail, std::size_t index,
                                            const ast::TypeRef& type, const TypeDef& parent_type,
                                            const FieldDef& def,
                                            const std::vector<const ast::Field*>& fields,
                                            Resolved value, Json& out) {
  co_await take_turn();
  if (count_field(trail)) keep_budget(trail);
  trail.path.emplace_back(index);
  const bool ok = co_await complete(trail, type, parent_type, def, fields, std::move(value), out);
  if (bytes_due()) co_await keep_bytes(trail);
  trail.path.pop_back();
  co_return ok;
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
    } else {
      auto& items = value.items();
      const std::size_t count = items.size();
      // The resolved items are held while the list is completed, as much room as their list holds
      // (one grown item by item keeps some spare); its array stays with the answer.
      const std::size_t resolved = answer_bytes::resolved(items.capacity());
      if (count_bytes(trail, resolved + answer_bytes::array(count))) co_await keep_bytes(trail);
      // Its items are made here and were made by its resolver: work on this thread as they are.
      note_work(count);
      std::vector<Json> elements(count);
      KeptIfCut kept(*this, elements, &value);
      try {
        if (count > 1 && value_may_wait(def, fields)) {
          // Items that may wait are resolved side by side, as many at once as the request's lanes
          // allow, each placed by its index. The answer is the one item after item would give.
          const SpreadUnit unit = [&](std::size_t i, Trail t) -> boost::asio::awaitable<bool> {
            // A copy, as a unit given up past the budget runs again with it; let go once it ends.
            const bool done =
                co_await item(t, i, *inner.of, parent_type, def, fields, items[i], elements[i]);
            items[i] = Resolved();
            co_return done;
          };
          ok = co_await spread(trail, count, count, unit) == count;
        } else {
          for (std::size_t i = 0; i < count && ok; ++i) {
            ok = co_await item(trail, i, *inner.of, parent_type, def, fields, std::move(items[i]),
                               elements[i]);
          }
        }
      } catch (const SpreadGivenUp&) {
        kept.done();  // run again, or dropped: nothing of it is the answer's
        throw;
      }
      kept.done();
      if (ok) {
        // The elements become the array as they stand, with no copy and no growth.
        out = Json::array();
        out.get_ref<Json::array_t&>() = std::move(elements);
      }
      uncount_bytes(trail, resolved);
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
        ok = co_await selection_set(trail, *object, value, collect(*object, fields), out, false);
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
                                                     const Grouped& grouped, Json& out,
                                                     bool serial) {
  const Trail trail{path_, errors_, tally_};
  const bool ok = co_await selection_set(trail, type, parent, grouped, out, serial);
  if (bytes_due()) co_await keep_bytes(trail);
  co_return ok;
}

boost::asio::awaitable<bool> Executor::field(Trail trail, const TypeDef& type,
                                             const Resolved& parent, const Grouped& grouped,
                                             std::size_t index, Json& out, char& present) {
  const auto& [key, fields] = grouped.groups[index];
  const ast::Field& node = *fields[0];
  if (field_turn_due()) {
    do {
      co_await turn();
    } while (work_turn_due());
  }
  if (count_field(trail)) keep_budget(trail);
  const FieldDef* def = field_def(type, node.name);
  if (!def) {
    present = 0;  // validation refused it; a field unknown here answers nothing
    co_return true;
  }
  present = 1;
  trail.path.emplace_back(std::string(key));
  Resolved value;
  // What the objects the resolver made hold (`Resolved::object`'s bytes): counted as the answer's
  // while the value is completed, and given back once it is, as the engine lets them go then. A
  // list's are counted whole until its last item is done, though its items go one by one: the
  // count is at least what is held. On a refusal they stay counted while the answer keeps its
  // pieces (`KeptIfCut`); a unit given up drops them with the rest of its count.
  std::size_t objects = 0;
  if (def == &schema_.typename_field()) {
    value = Resolved::leaf(type.name);
  } else {
    const Json* args = &empty_object();
    const std::shared_ptr<const void>* read = &nothing_read();
    bool failed = false;
    if (!def->args.empty() || !node.arguments.empty() || def->read_args) {
      // Taken already (the usual case past the first object) costs no frame of its own.
      const FieldArguments* taken = taken_arguments(*def, node);
      const FieldArguments& a = taken ? *taken : *co_await arguments(*def, node);
      if (a.error) {
        value = Resolved::error(*a.error);
        failed = true;
      } else {
        args = &a.values;
        read = &a.read;
      }
    }
    if (!failed) {
      // Strands that waited for their arguments come back together: each looks at the round's
      // work again before its resolver's.
      while (work_turn_due()) co_await turn();
      const ResolveContext ctx{schema_, type, *def, parent, *args, node, prepared_->data, *read};
      const std::size_t ahead = def->bytes_before ? def->bytes_before(ctx) : 0;
      if (ahead != 0 && count_bytes(trail, ahead)) co_await keep_bytes(trail);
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
      // The value is counted as it is from here on.
      uncount_bytes(trail, ahead);
      objects = value.object_bytes();
      if (objects != 0 && count_bytes(trail, objects)) co_await keep_bytes(trail);
    }
  }
  if (value.kind() == Resolved::Kind::Error && value.fails_parent()) {
    if (value.at_parent_path()) trail.path.pop_back();
    field_error(trail, value.message(), node);
    if (!value.at_parent_path()) trail.path.pop_back();
    if (bytes_due()) co_await keep_bytes(trail);
    co_return false;
  }
  // And those whose resolvers waited, before their values are walked.
  while (work_turn_due()) co_await turn();
  const bool ok = co_await complete(trail, *def->type, type, *def, fields, std::move(value), out);
  uncount_bytes(trail, objects);
  // What the field's value and errors counted (a leaf, an error) is taken here.
  if (bytes_due()) co_await keep_bytes(trail);
  trail.path.pop_back();
  // A field whose work was large takes its turn now, not at whatever field comes next.
  while (work_turn_due()) co_await turn();
  co_return ok;
}

boost::asio::awaitable<bool> Executor::selection_set(Trail trail, const TypeDef& type,
                                                     const Resolved& parent, const Grouped& grouped,
                                                     Json& out, bool serial) {
  const std::size_t count = grouped.groups.size();
  // Counted before its fields are resolved: a selection of many keys is refused before its work.
  if (count_bytes(trail, grouped.object_bytes)) co_await keep_bytes(trail);
  std::vector<Json> values(count);
  std::vector<char> present(count, 0);
  // Counted once per grouping, not again for each object of a list.
  const std::size_t waiting = !serial && count > 1 ? waiting_keys(type, grouped) : 0;
  KeptIfCut kept(*this, values);
  bool ok = true;
  try {
    if (waiting < 2) {
      for (std::size_t i = 0; i < count && ok; ++i)
        ok = co_await field(trail, type, parent, grouped, i, values[i], present[i]);
    } else {
      // The fields are resolved side by side, as many as wait at most; the answer is the one field
      // after field would give.
      const SpreadUnit unit = [&](std::size_t i, Trail t) {
        return field(t, type, parent, grouped, i, values[i], present[i]);
      };
      ok = co_await spread(trail, count, waiting, unit) == count;
    }
  } catch (const SpreadGivenUp&) {
    kept.done();  // run again, or dropped: nothing of it is the answer's
    throw;
  }
  kept.done();
  if (!ok) co_return false;
  // The keys of a grouping are distinct: each is appended, not looked up first among those
  // before it, which would make a selection of many fields quadratic.
  out = Json::object();
  auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
  members.reserve(count);
  for (const std::size_t i : grouped.order) {
    if (present[i])
      members.emplace_back(std::string(grouped.groups[i].first), std::move(values[i]));
  }
  co_return true;
}

boost::asio::awaitable<std::size_t> Executor::spread(Trail trail, std::size_t count,
                                                     std::size_t wanted, const SpreadUnit& unit) {
  const std::size_t spare = take_spare_lanes(*prepared_, std::min(count, wanted) - 1);
  if (spare == 0) {
    for (std::size_t i = 0; i < count; ++i) {
      if (!co_await unit(i, trail)) co_return i;
    }
    co_return count;
  }
  Spread s{.owner = trail, .unit = unit, .end = count, .failed = count};
  std::vector<boost::asio::awaitable<void>> strands;
  strands.reserve(spare + 1);
  // The first strand runs on the caller's own lane, which waits meanwhile.
  strands.push_back(spread_strand(s, SpareLane(nullptr)));
  for (std::size_t i = 0; i < spare; ++i) strands.push_back(spread_strand(s, SpareLane(prepared_)));
  co_await join_all(std::move(strands));
  if (s.error) std::rethrow_exception(s.error);
  // The units merged may have taken what a run in order reaches here past the limits.
  if (counted_ > schema_.options().max_response_fields ||
      counted_bytes_ > schema_.options().max_response_bytes) {
    keep_budget(trail);
  }
  // The strands stopped before every unit was taken, and none failed: this trail's own is dropped.
  if (s.failed == count && s.merged < count) throw SpreadAbandoned{};
  co_return s.failed;
}

boost::asio::awaitable<void> Executor::spread_strand(Spread& s, [[maybe_unused]] SpareLane lane) {
  std::vector<PathSegment> path = s.owner.path;
  const std::size_t depth = path.size();
  while (s.next < s.end && !tally_abandoned(s.owner.tally)) {
    const std::size_t index = s.next++;
    s.ended.emplace_back();
    std::vector<Error> errors;
    Tally tally{.up = &s.owner.tally, .spread = &s, .index = index};
    bool ok = false;
    std::exception_ptr error;
    for (;;) {
      bool deferred = false;
      try {
        ok = co_await s.unit(index, Trail{path, errors, tally});
      } catch (const SpreadDeferred& d) {
        // Given up on an outer spread's account: a failure here, ending this spread, which in
        // turn gives up the unit around it.
        deferred = d.spread == &s;
        if (!deferred) error = std::current_exception();
      } catch (...) {
        error = std::current_exception();
      }
      path.resize(depth, PathSegment{});
      if (!deferred) break;
      // Nothing of the unit is held while it waits to lead; then it runs again from its start.
      drop_counted(tally);
      tally.fields = 0;
      tally.bytes = 0;
      errors.clear();
      co_await await_lead(s, index);
      if (index >= s.end) break;  // a unit before it failed: dropped, as if never run
      if (tally_abandoned(s.owner.tally)) {
        error = std::make_exception_ptr(SpreadAbandoned{});
        break;
      }
    }
    unit_ended(s, index, ok, tally, std::move(errors), std::move(error));
  }
}

void Executor::unit_ended(Spread& s, std::size_t index, bool ok, const Tally& counted,
                          std::vector<Error> errors, std::exception_ptr error) {
  if (index >= s.end) {
    drop_counted(counted);  // a unit before it failed meanwhile
    return;
  }
  if (!ok || error) {
    // A run in order stops here: the units after it are dropped, those still running as they end.
    s.end = index + 1;
    for (std::size_t i = index + 1; i < s.next; ++i) {
      auto& later = s.ended[i - s.merged];
      if (later.ended) drop_counted(std::exchange(later, {}).counted);
    }
    wake_paused();  // those waiting to lead stop
  }
  auto& e = s.ended[index - s.merged];
  e.ended = true;
  e.ok = ok;
  e.counted = Tally{.fields = counted.fields, .bytes = counted.bytes};
  e.errors = std::move(errors);
  e.error = std::move(error);
  merge_ended_units(s);
}

void Executor::merge_ended_units(Spread& s) {
  bool merged = false;
  while (s.merged < s.end && !s.ended.empty() && s.ended.front().ended) {
    Spread::Ended e = std::move(s.ended.front());
    s.ended.pop_front();
    const std::size_t index = s.merged++;
    merged = true;
    s.owner.tally.fields += e.counted.fields;
    s.owner.tally.bytes += e.counted.bytes;
    std::move(e.errors.begin(), e.errors.end(), std::back_inserter(s.owner.errors));
    if (e.error || !e.ok) {
      s.failed = index;
      s.error = std::move(e.error);
    }
  }
  // The unit now first may be one that waits to lead.
  if (merged) wake_paused();
}

}  // namespace internal

namespace internal {

KeptIfCut::~KeptIfCut() {
  if (!armed_) return;
  try {
    exec_.keep_refused(std::move(values_), resolved_ ? std::move(*resolved_) : Resolved());
  } catch (...) {
    // No room to keep them: they go here, as before.
  }
}

LetGoIfCut::~LetGoIfCut() {
  if (!armed_) return;
  try {
    Executor::Refused refused = exec_.take_refused();
    if (exec_.counted_bytes() < kLetGoOnRuntime) return;
    // The answer's share goes last, once its values have.
    (void)threads_.post([refused = std::move(refused), values = std::move(values_),
                         share = exec_.take_share()]() mutable {
      values = Json();
      refused = {};
      share.reset();
    });
  } catch (...) {
    // Not handed over: what is left goes here.
  }
}

boost::asio::awaitable<void> let_go_refused(Executor& exec, Json values) {
  Executor::Refused refused = exec.take_refused();
  if (exec.counted_bytes() < kLetGoOnRuntime) co_return;
  co_await common::sync::blocking(
      [values = std::move(values), refused = std::move(refused)]() mutable {
        values = Json();
        refused = {};
      });
}

boost::asio::awaitable<Response> run(const Schema& schema, std::shared_ptr<Prepared> prepared) {
  const ast::Operation& op = *prepared->operation;
  if (op.type == ast::OperationType::Subscription) {
    co_return request_error("Subscriptions are not supported on this transport.");
  }
  const TypeDef* root = schema.root(op.type);
  std::shared_ptr<const Prepared> held = std::move(prepared);
  std::optional<Executor> exec(std::in_place, schema, held);
  Response response;
  // Outside the try: what a refused answer had built is let go below, not as the refusal unwinds,
  // and what an answer cut short had built, as its frames go.
  Json data;
  LetGoIfCut cut(*exec, data, common::sync::OwnThreads(co_await boost::asio::this_coro::executor));
  bool refused = false;
  try {
    const auto& grouped = exec->collect_root(*root, op.selection_set);
    // The root fields of a mutation change state, so they run one after the other.
    const bool ok = co_await exec->selection_set(*root, held->root, grouped, data,
                                                 op.type == ast::OperationType::Mutation);
    response.data = ok ? std::move(data) : Json(nullptr);
    response.errors = std::move(exec->errors());
    response.held = exec->take_share();
  } catch (const ResponseTooLarge& e) {
    response = request_error(too_large_message(schema, e));
    refused = true;
  } catch (const AnswersOverBudget&) {
    response = request_error(schema.query_answers().refusal());
    refused = true;
  }
  cut.done();
  if (refused) co_await let_go_refused(*exec, std::move(data));
  if (held->large) {
    // A large document, and the arguments taken from it, go on the blocking pool, where they were
    // made: letting go of their hundreds of thousands of pieces would hold the runtime's thread.
    auto caches = exec->take_caches();
    exec.reset();
    co_await common::sync::blocking([held = std::move(held), caches = std::move(caches)]() mutable {
      caches = {};
      held.reset();
    });
  }
  co_return response;
}

}  // namespace internal

boost::asio::awaitable<Response> execute(const Schema& schema, Request request) {
  auto prepared = co_await internal::prepare_off_runtime(schema, std::move(request));
  if (!prepared) co_return std::move(prepared.error());
  co_return co_await internal::run(schema, std::move(*prepared));
}

}  // namespace graphql
