#pragma once
// The engine's executor, shared by one-shot and stream execution; not part of its interface.

#include <any>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/sync/blocking.hpp"
#include "common/sync/notify.hpp"
#include "graphql/execution.hpp"
#include "graphql/internal.hpp"
#include "graphql/schema.hpp"

namespace graphql::internal {

// A request that parsed, validated and had its variables coerced.
struct Prepared {
  ast::Document document;
  const ast::Operation* operation = nullptr;
  // The document's fragments by name (validation left one of each).
  common::hash::KeyedViewMap<const ast::Fragment*> fragments;
  VariableValues variables;
  std::any data;
  Resolved root;
  // Strands the request may run beside its own (`SchemaOptions::max_in_flight` less one), shared
  // by every executor of the request: the field streams of a subscription run on their own
  // strands, so it is taken and given back atomically.
  mutable std::atomic<std::size_t> spare_lanes = 0;
  // Read and checked off the runtime's threads (`prepare_off_runtime`): what was made of it (the
  // document, its arguments) is let go there too.
  bool large = false;
};

std::expected<std::shared_ptr<Prepared>, Response> prepare(const Schema& schema, Request request);
// `prepare` off the runtime's threads when the document or its variables are large: reading and
// checking them costs time that grows with them (a megabyte takes a tenth of a second), which no
// runtime thread may spend at once. The job reads the schema, so its end is waited for even by a
// caller cancelled meanwhile, and it holds the schema's owner, if it has one, against the
// runtime's end, which waits for no job. A small request is prepared at once, on the caller's
// thread: it needs no thread of the pool, which the store's work may hold.
boost::asio::awaitable<std::expected<std::shared_ptr<Prepared>, Response>> prepare_off_runtime(
    const Schema& schema, Request request);

// The arguments of one field of the document as its definition takes them: coerced, and read
// where the field has a reader.
struct FieldArguments {
  Json values = Json::object();
  std::shared_ptr<const void> read;
  // The field's error when they could not be coerced or read.
  std::optional<std::string> error;
  // The values read on the caller's thread (none when they were read off it).
  std::size_t values_here = 0;
};
// Takes the arguments of `node` for `def`: on the blocking pool when they are large (many values
// written in the document or in the variables they use), where coercing and reading them would
// hold a runtime thread for as long as their size, waiting for its end (the job reads the schema
// and the document, and holds both as `prepare_off_runtime`'s job does); at once otherwise.
boost::asio::awaitable<FieldArguments> take_arguments(const Schema& schema, const FieldDef& def,
                                                      const ast::Field& node,
                                                      std::shared_ptr<const Prepared> prepared);
// Runs a prepared query or mutation; a subscription answers the one-shot refusal.
boost::asio::awaitable<Response> run(const Schema& schema, std::shared_ptr<Prepared> prepared);

struct Grouped {
  // Response keys in selection order, each with the fields that answer it.
  std::vector<std::pair<std::string_view, std::vector<const ast::Field*>>> groups;
  // Indexes into `groups` in the order keys are written.
  std::vector<std::size_t> order;
  // How many of `groups` may wait to be resolved (an awaitable resolver in it or below it), once
  // known; found once per grouping.
  std::optional<std::size_t> waiting;
  // What an object of these keys allocates (answer_bytes), found once per grouping.
  std::size_t object_bytes = 0;
};

struct Spread;
class SpareLane;

// The response fields and bytes counted on one strand of resolution: its own, and those of the
// units of its spreads that a run in order reaches (merged into it as they are). The tally of a
// unit of a spread names the tally it was spread from.
struct Tally {
  std::size_t fields = 0;
  std::size_t bytes = 0;
  Tally* up = nullptr;
  const Spread* spread = nullptr;
  std::size_t index = 0;
};

// Where one strand of resolution records what it finds: its response path, its errors and the
// fields it counted.
struct Trail {
  std::vector<PathSegment>& path;
  std::vector<Error>& errors;
  Tally& tally;
};

// Runs unit `index` of a spread (a list item, a field of a selection) on the trail given; false
// when it fails.
using SpreadUnit = std::function<boost::asio::awaitable<bool>(std::size_t index, Trail trail)>;

// The response's field or byte limit ran out.
struct ResponseTooLarge {
  enum class Limit : std::uint8_t { Fields, Bytes } limit;
};
// The answers being built on the schema hold all of its answer budget: the request is refused.
struct AnswersOverBudget {};

// The one error of a response refused past its limits, naming the limit.
std::string too_large_message(const Schema& schema, const ResponseTooLarge& e);

class Executor {
 public:
  // Keyed by the fields that answer one response key (their selections merge) and the object type
  // they are collected on.
  struct FieldsHash {
    std::size_t operator()(const std::vector<const ast::Field*>& fields) const noexcept;
  };
  // A large list is resolved with turns for the rest of the executor every `kItemsPerTurn` items,
  // or about every `kTurnEvery`: its resolution does not hold its thread (on the daemon's runtime,
  // every timer and socket of the context waits behind a running handler) for its whole length.
  // Fields take turns by the clock, read every `kFieldsPerLook` fields: an object of many
  // fields, or a list of few but large items, holds the thread no longer than a long list does.
  // And by their work, whatever the clock says: a field counts one, and the values the engine went
  // through on the thread for it (its arguments read, its leaf walked to be counted) count too, so
  // that one field that builds thousands of values holds the thread as thousands of fields would
  // and a turn follows within `kWorkPerTurn` of them on any machine.
  static constexpr std::size_t kItemsPerTurn = 256;
  static constexpr std::size_t kFieldsPerLook = 64;
  static constexpr std::size_t kWorkPerTurn = 4096;
  static constexpr std::chrono::microseconds kTurnEvery{1000};

  using CollectCache =
      std::unordered_map<std::vector<const ast::Field*>,
                         std::unordered_map<const TypeDef*, std::unique_ptr<Grouped>>, FieldsHash>;

  // The arguments of one field of the document, taken once whatever the number of objects it is
  // resolved on. `pending` while they are being taken off the runtime's threads: a strand that
  // meets them then waits for it.
  struct CachedArguments {
    FieldArguments taken;
    std::shared_ptr<common::sync::Notify> pending;
  };
  struct ArgumentsKeyHash {
    std::size_t operator()(const std::pair<const ast::Field*, const FieldDef*>& key) const noexcept;
  };
  // Keyed by the field's node and the definition it resolves (a node in a fragment on an abstract
  // type meets several); node-based, so a reference to an entry stays valid as others are added.
  using ArgumentCache = std::unordered_map<std::pair<const ast::Field*, const FieldDef*>,
                                           CachedArguments, ArgumentsKeyHash>;

  // What an executor prepared from the document and its variables alone: the groupings and the
  // arguments.
  struct Caches {
    CollectCache collect;
    ArgumentCache arguments;
  };

  // The answer takes its bytes from `budget` (the schema's query answers when null). Only a
  // query's answer waits for bytes given back: one of another budget (a subscription's event) is
  // refused at once, so that the streams pulled beside it never wait for it.
  Executor(const Schema& schema, std::shared_ptr<const Prepared> prepared,
           AnswerBudget* budget = nullptr);

  // The answer's budget share grows by this much at least when it must grow: a few atomic steps
  // for an answer of megabytes, while a small answer gives back what it did not use at its end.
  static constexpr std::size_t kShareSlice = 64 * 1024;

  // What was prepared so far, for the next Executor over the same prepared request: every event of
  // a subscription field groups its fields and takes their arguments the same way, so they are
  // prepared once per stream.
  Caches take_caches() { return Caches{std::move(cache_), std::move(arguments_)}; }
  // The bytes the answer has counted so far (what a refused one had reached).
  std::size_t counted_bytes() const { return counted_bytes_; }

  // What the frames a refusal passed through had built (values, and the resolved items they were
  // made from), kept as it passes so that the refused answer's pieces are let go where the answer
  // ends (`let_go_refused`), not one frame at a time as the refusal unwinds.
  struct Refused {
    std::vector<std::vector<Json>> values;
    std::vector<Resolved> resolved;
    std::vector<Error> errors;
  };
  void keep_refused(std::vector<Json> values, Resolved resolved) {
    refused_.values.push_back(std::move(values));
    if (resolved.kind() != Resolved::Kind::Null) refused_.resolved.push_back(std::move(resolved));
  }
  Refused take_refused() {
    refused_.errors = std::move(errors_);
    errors_.clear();
    return std::move(refused_);
  }
  void adopt_caches(Caches caches) {
    cache_ = std::move(caches.collect);
    arguments_ = std::move(caches.arguments);
  }

  const Grouped& collect_root(const TypeDef& type, const ast::SelectionSet& set);

  // Fills `out` with the object; false when a non-null failure reaches this object. `serial`
  // resolves its fields one after the other (the root fields of a mutation).
  boost::asio::awaitable<bool> selection_set(const TypeDef& type, const Resolved& parent,
                                             const Grouped& grouped, Json& out,
                                             bool serial = false);
  // Completes one value of `type`; false when the null must travel further up.
  boost::asio::awaitable<bool> complete(const ast::TypeRef& type, const TypeDef& parent_type,
                                        const FieldDef& def,
                                        const std::vector<const ast::Field*>& fields,
                                        Resolved value, Json& out);

  std::vector<Error>& errors() { return errors_; }
  // The answer's share of the budget, held from here on by the response: what it counted, the
  // rest given back.
  std::shared_ptr<AnswerBudget::Share> take_share();
  std::vector<PathSegment>& path() { return path_; }
  const VariableValues& variables() const { return prepared_->variables; }
  const std::any& data() const { return prepared_->data; }
  const Schema& schema() const { return schema_; }

 private:
  friend struct ExecutorTestPeer;

  boost::asio::awaitable<bool> selection_set(Trail trail, const TypeDef& type,
                                             const Resolved& parent, const Grouped& grouped,
                                             Json& out, bool serial);
  boost::asio::awaitable<bool> complete(Trail trail, const ast::TypeRef& type,
                                        const TypeDef& parent_type, const FieldDef& def,
                                        const std::vector<const ast::Field*>& fields,
                                        Resolved value, Json& out);

  const Grouped& collect(const TypeDef& type, const std::vector<const ast::Field*>& fields);
  const FieldDef* field_def(const TypeDef& type, std::string_view name) const;
  // The arguments of `node` for `def`, taken at the first call.
  boost::asio::awaitable<const FieldArguments*> arguments(const FieldDef& def,
                                                          const ast::Field& node);
  // The same once they have been taken; null before.
  const FieldArguments* taken_arguments(const FieldDef& def, const ast::Field& node) const;
  void field_error(Trail trail, std::string message, const ast::Field& at);
  // An answer's error of its own (its path, the node's location) on `trail`.
  void record_error(Trail trail, Error error);

  // Resolves and completes the group `index` of `grouped` into `out`; `present` is cleared for a
  // field unknown to the type. False when the null must travel further up.
  boost::asio::awaitable<bool> field(Trail trail, const TypeDef& type, const Resolved& parent,
                                     const Grouped& grouped, std::size_t index, Json& out,
                                     char& present);
  // Completes item `index` of a list into `out`.
  boost::asio::awaitable<bool> item(Trail trail, std::size_t index, const ast::TypeRef& type,
                                    const TypeDef& parent_type, const FieldDef& def,
                                    const std::vector<const ast::Field*>& fields, Resolved value,
                                    Json& out);

  // Runs the `count` units of `unit` (list items or sibling fields) with the outcome of running
  // them in order: on up to `wanted` strands side by side, as many as the request has lanes to
  // spare, else one after the other on `trail`. Side by side, each unit runs on a trail of its own,
  // merged into `trail` in unit order once the units before it are; the first unit that fails
  // ends the spread, and the units after it are dropped as if never run. Answers the index of that
  // unit, or `count`.
  boost::asio::awaitable<std::size_t> spread(Trail trail, std::size_t count, std::size_t wanted,
                                             const SpreadUnit& unit);
  // One strand of a spread: takes the next unit until none is left. `lane` is the spare lane it
  // holds, given back when its frame goes (none for the strand on its caller's own lane).
  boost::asio::awaitable<void> spread_strand(Spread& s, SpareLane lane);
  void unit_ended(Spread& s, std::size_t index, bool ok, const Tally& counted,
                  std::vector<Error> errors, std::exception_ptr error);
  void merge_ended_units(Spread& s);
  // Gives back the response fields and bytes of a unit that a run in order would not reach.
  void drop_counted(const Tally& counted);
  void wake_paused();

  // Counts one response field on `trail`; true when the budget must then be looked at
  // (`keep_budget`), which is only when the fields counted on every strand exceed it.
  bool count_field(Trail trail);
  // Counts `bytes` of the answer on `trail`; true when `keep_bytes` must then run.
  bool count_bytes(Trail trail, std::size_t bytes);
  // Whether the bytes counted on every strand pass the share taken from the budget, or the
  // response's byte limit.
  bool bytes_due() const;
  // Takes the bytes counted from the budget into the answer's share, waiting for them while it is
  // the oldest answer that asked (AnswersOverBudget when they are not given), then looks at the
  // response's byte limit (`keep_budget`). Run at each point of resolution that may wait, after
  // what was counted since: what a value placed between two such points counts is taken at the
  // next.
  boost::asio::awaitable<void> keep_bytes(Trail trail);
  // Takes back `bytes` counted on `trail` before, which the answer no longer holds (a list of
  // resolved values, once completed).
  void uncount_bytes(Trail trail, std::size_t bytes);
  // Throws ResponseTooLarge once the fields or bytes that a run in order counts up to this point
  // exceed the response's limits. A strand that such a run might not reach yet gives up its unit
  // instead (it is run again once it leads), so that what is resolved ahead stays within about
  // twice the limits and no strand waits while it holds what it resolved.
  void keep_budget(Trail trail) const;
  // Waits, holding nothing of the unit, until unit `index` of `s` is the one a run in order works
  // on, or is dropped.
  boost::asio::awaitable<void> await_lead(const Spread& s, std::size_t index);

  // Whether resolving the selection, or a value of `def`'s type under `fields`, may wait: only
  // then is it worth resolving beside its siblings.
  bool may_wait(const TypeDef& type, const Grouped& grouped);
  // How many of the selection's response keys may wait.
  std::size_t waiting_keys(const TypeDef& type, const Grouped& grouped);
  bool may_wait(const TypeDef& type, const Grouped& grouped, std::size_t index);
  bool value_may_wait(const FieldDef& def, const std::vector<const ast::Field*>& fields);

  void collect_into(const TypeDef& type, const ast::SelectionSet& set, Grouped& g,
                    common::hash::KeyedViewMap<std::size_t>& index,
                    common::hash::KeyedViewSet& visited);
  bool included(const std::vector<ast::Directive>& directives) const;
  void finish_order(Grouped& g) const;
  bool complete_leaf(Trail trail, const TypeDef& t, const ast::Field& at, Resolved& value,
                     Json& out);
  // Before each list item: a turn through the executor when one is due.
  boost::asio::awaitable<void> take_turn();
  // Before each field: whether a turn is due by the work done since the last, or by the clock
  // (read every `kFieldsPerLook` fields).
  bool field_turn_due();
  // Counts `values` gone through on the thread toward the next turn.
  void note_work(std::size_t values) {
    fields_since_look_ += values;
    work_since_turn_ += values;
  }
  bool work_turn_due() const { return work_since_turn_ >= kWorkPerTurn; }
  // A turn through the executor; the first strand back from a round starts the counts and the
  // clock of the next.
  boost::asio::awaitable<void> turn();

  const Schema& schema_;
  std::shared_ptr<const Prepared> prepared_;
  std::vector<Error> errors_;
  std::vector<PathSegment> path_;
  Tally tally_;
  // Response fields and bytes counted on every strand, less those of the units dropped.
  std::size_t counted_ = 0;
  std::size_t counted_bytes_ = 0;
  // The bytes taken from the budget: at least `counted_bytes_` after each `keep_bytes`.
  AnswerBudget::Share share_;
  AnswerBudget& budget_;
  const bool waits_for_bytes_;
  // When the answer's waits for the budget end, set at its first.
  std::optional<std::chrono::steady_clock::time_point> wait_deadline_;
  // Set while a strand of the answer waits for the budget; notified when that wait ends.
  std::shared_ptr<common::sync::Notify> budget_wait_;
  // Strands waiting for their given-up unit to lead, and what wakes them (made when the first
  // waits).
  std::size_t paused_ = 0;
  std::unique_ptr<common::sync::Notify> resume_;
  std::size_t items_since_turn_ = 0;
  std::size_t fields_since_look_ = 0;
  std::size_t work_since_turn_ = 0;
  // The rounds of turns the answer has taken (see `turn`).
  std::uint64_t rounds_ = 0;
  std::chrono::steady_clock::time_point turn_at_{};  // when the items since the last turn began
  CollectCache cache_;
  ArgumentCache arguments_;
  std::vector<std::unique_ptr<Grouped>> roots_;
  Refused refused_;
};

// Values counted past this are let go on the blocking pool: freeing their many pieces would hold a
// runtime thread, and every task queued behind it, for tens of milliseconds.
inline constexpr std::size_t kLetGoOnRuntime = 256 * 1024;

// Lets go of what a refused answer had built (`values`, where its building put them, and what
// `exec` kept of it), counted at `exec.counted_bytes()`: on the blocking pool past
// `kLetGoOnRuntime`, here below it.
boost::asio::awaitable<void> let_go_refused(Executor& exec, Json values);

// What a frame of the answer had built (its values, and the resolved value they are made from),
// given to the executor if the frame goes before its work is done: the answer refused, or cut
// short (cancelled, its caller gone), whose frames then go one by one. Those pieces are let go
// where the answer ends, with the rest, instead of frame by frame on the thread that unwinds.
// `done` once the frame's values are the answer's (or a unit given up, which runs again).
class KeptIfCut {
 public:
  KeptIfCut(Executor& exec, std::vector<Json>& values, Resolved* resolved = nullptr)
      : exec_(exec), values_(values), resolved_(resolved) {}
  KeptIfCut(const KeptIfCut&) = delete;
  KeptIfCut& operator=(const KeptIfCut&) = delete;
  ~KeptIfCut();
  void done() { armed_ = false; }

 private:
  Executor& exec_;
  std::vector<Json>& values_;
  Resolved* resolved_;
  bool armed_ = true;
};

// Where an answer's building ends when it may be cut short: if the frame that holds `exec` and
// the answer's `values` goes before `done` (cancelled, its caller gone), what the answer had built
// goes past `kLetGoOnRuntime` with its share of the budget to the runtime's blocking pool, waited
// for by nobody: a frame that goes cannot wait for the job, and it may go after the runtime has
// ended, which `threads` outlives (it then runs nothing, and all goes here). Below it, it goes
// here.
class LetGoIfCut {
 public:
  LetGoIfCut(Executor& exec, Json& values, common::sync::OwnThreads threads)
      : exec_(exec), values_(values), threads_(std::move(threads)) {}
  LetGoIfCut(const LetGoIfCut&) = delete;
  LetGoIfCut& operator=(const LetGoIfCut&) = delete;
  ~LetGoIfCut();
  void done() { armed_ = false; }

 private:
  Executor& exec_;
  Json& values_;
  common::sync::OwnThreads threads_;
  bool armed_ = true;
};

}  // namespace graphql::internal
