#pragma once
// The type system the engine executes against: scalars, objects, interfaces, unions, enums and
// input objects (with oneOf), directives, and the resolvers bound to fields. Build the types, call
// `finish`, then share the schema read-only between requests.

#include <any>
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
#include <vector>

#include "graphql/answer_budget.hpp"
#include "graphql/ast.hpp"
#include "graphql/error.hpp"
#include "graphql/parser.hpp"

namespace graphql {

// What a value takes in memory as the engine counts an answer's bytes (graphql/answer_bytes.hpp),
// and how many values it holds (itself, and every item and member below it): the work of walking
// it.
struct LeafCount {
  std::size_t bytes = 0;
  std::size_t values = 0;
};

// What a resolver answers: null, a leaf value, an object (opaque to the engine), a list, or an
// error that fails this field or list element.
class Resolved {
 public:
  enum class Kind : std::uint8_t { Null, Leaf, Object, List, Error };

  Resolved() = default;
  static Resolved null() { return {}; }
  static Resolved leaf(Json v) {
    Resolved r;
    r.kind_ = Kind::Leaf;
    r.leaf_ = std::move(v);
    return r;
  }
  // A leaf counted where it was built, on the thread that built it (off the runtime, for a large
  // one): the engine takes the count as it is and does not walk the value again on its own thread.
  static Resolved counted_leaf(Json v);
  // `type_name` names the object's concrete type where the field's type is abstract. `bytes` is
  // what the object holds in the heap that is its own (its block, its texts' and containers'
  // room), made for this answer: the engine counts it against the answer's bytes for as long as
  // it holds the object. None for an object shared beyond the answer (a cached snapshot, a handle
  // every answer reads), which the answer's letting go of would not free.
  static Resolved object(std::shared_ptr<const void> data, std::string type_name = {},
                         std::size_t bytes = 0) {
    Resolved r;
    r.kind_ = Kind::Object;
    r.object_ = std::move(data);
    r.text_ = std::move(type_name);
    r.object_bytes_ = bytes;
    return r;
  }
  static Resolved list(std::vector<Resolved> items) {
    Resolved r;
    r.kind_ = Kind::List;
    // Summed where the list is made, on the resolver's thread: the engine reads the total at once.
    for (const Resolved& item : items) r.object_bytes_ += item.object_bytes_;
    r.items_ = std::move(items);
    return r;
  }
  static Resolved error(std::string message) {
    Resolved r;
    r.kind_ = Kind::Error;
    r.text_ = std::move(message);
    return r;
  }
  // Where the error of `parent_error` is recorded: the failing field's own path, or the path of
  // the object it fails (for a failure reported as the object's own).
  enum class ErrorPath : std::uint8_t { Field, Parent };

  // An error that fails the object holding the field rather than the field alone, whatever the
  // field's nullability: the object answers as a failed value (the nearest nullable field above
  // it answers null), its other fields are dropped, and the error carries the field's location
  // with the path `at` names.
  static Resolved parent_error(std::string message, ErrorPath at = ErrorPath::Field) {
    Resolved r = error(std::move(message));
    r.fails_parent_ = true;
    r.parent_path_ = at == ErrorPath::Parent;
    return r;
  }

  Kind kind() const { return kind_; }
  const Json& leaf() const { return leaf_; }
  // The leaf value moved out, for the one who completes it: a large value is not copied.
  Json take_leaf() { return std::move(leaf_); }
  // What `counted_leaf` counted of the leaf; none for any other value.
  const std::optional<LeafCount>& counted() const { return counted_; }
  const std::shared_ptr<const void>& object() const { return object_; }
  // What the objects of this value hold of their own, as their makers said (`object`'s
  // `bytes`): an object's, or all of a list's items', as the list was made.
  std::size_t object_bytes() const { return object_bytes_; }
  template <typename T>
  const T& as() const {
    return *static_cast<const T*>(object_.get());
  }
  const std::string& type_name() const { return text_; }
  const std::string& message() const { return text_; }
  bool fails_parent() const { return fails_parent_; }
  // A parent error recorded with the object's path rather than the field's.
  bool at_parent_path() const { return parent_path_; }
  std::vector<Resolved>& items() { return items_; }
  const std::vector<Resolved>& items() const { return items_; }

 private:
  Kind kind_ = Kind::Null;
  Json leaf_;
  std::optional<LeafCount> counted_;
  std::shared_ptr<const void> object_;
  std::size_t object_bytes_ = 0;
  std::string text_;
  std::vector<Resolved> items_;
  bool fails_parent_ = false;
  bool parent_path_ = false;
};

class Schema;
struct TypeDef;
struct FieldDef;
namespace internal {
class SnapshotAnswers;
class StreamCount;
}  // namespace internal

struct ResolveContext {
  const Schema& schema;
  const TypeDef& parent_type;
  const FieldDef& field;
  const Resolved& parent;
  // The field's coerced arguments, an object keyed by argument name; absent arguments without a
  // default are missing.
  const Json& args;
  const ast::Field& node;
  // Per-request data given with the request.
  const std::any& data;
  // What the field's `read_args` made of `args` (null without one).
  const std::shared_ptr<const void>& args_read;

  template <typename T>
  const T& parent_as() const {
    return parent.as<T>();
  }
  // The form `read_args` answered, of the type the field's reader makes (null: none).
  template <typename T>
  const T* args_read_as() const {
    return static_cast<const T*>(args_read.get());
  }
};

// A source of subscription events, pulled one at a time; nothing happens between pulls.
class EventStream {
 public:
  virtual ~EventStream() = default;
  // The next event, or nothing at the end of the stream.
  virtual boost::asio::awaitable<std::optional<Resolved>> next() = 0;
  // When the next event falls due, for a paced stream whose caller can wait for that itself.
  virtual std::optional<std::chrono::steady_clock::time_point> due() const { return std::nullopt; }
  // The next event once the caller has seen `due()` pass and given the executor its turn: a paced
  // stream takes it without waiting or yielding again.
  virtual boost::asio::awaitable<std::optional<Resolved>> next_due() { return next(); }
};

using Resolver = std::function<boost::asio::awaitable<Resolved>(const ResolveContext&)>;
using SyncResolver = std::function<Resolved(const ResolveContext&)>;
using Subscriber =
    std::function<boost::asio::awaitable<std::expected<std::unique_ptr<EventStream>, std::string>>(
        const ResolveContext&)>;
// Names the concrete object type of a value of an abstract type.
using TypeResolver = std::function<std::string(const Resolved&)>;
using ScalarSerializer = std::function<std::expected<Json, std::string>(const Json&)>;
using ScalarParser = std::function<std::expected<Json, std::string>(const Json&)>;
// Reads a field's coerced arguments into the form its resolver looks them up in (a parsed filter,
// a set of ids), or answers the message of the field's error. Called once for each field of the
// document (with the request's variables), not once for each object the field is resolved on.
using ArgumentReader =
    std::function<std::expected<std::shared_ptr<const void>, std::string>(const Json& args)>;

// The range an integer argument or input field accepts. Plain Int is 64-bit signed.
enum class IntWidth : std::uint8_t { I64, I32, U16, U64 };

enum class TypeKind : std::uint8_t { Scalar, Object, Interface, Union, Enum, InputObject };

struct InputValue {
  std::string name;
  std::optional<std::string> description;
  ast::TypeRefPtr type;
  std::optional<ast::Value> default_value;
  IntWidth width = IntWidth::I64;
  std::optional<std::string> deprecation;
};

struct FieldDef {
  std::string name;
  std::optional<std::string> description;
  std::vector<InputValue> args;
  ast::TypeRefPtr type;
  std::optional<std::string> deprecation;
  // One of the two resolvers; without either the schema's default resolver answers.
  Resolver resolve;
  SyncResolver resolve_sync;
  // Fields of the subscription root: the source stream of events.
  Subscriber subscribe;
  // Optional: what the resolvers read of the arguments, made once per field of the document.
  ArgumentReader read_args;
  // Optional: the most a value of the field can take (as the engine counts an answer's bytes,
  // graphql/answer_bytes.hpp), counted against the answer's limits and budget before its resolver
  // runs: a resolver that makes a large value (off the runtime, for many objects side by side) is
  // refused before it makes it, not counted once the heap holds it. Given back once the value is
  // made, which is then counted as it is.
  std::function<std::size_t(const ResolveContext&)> bytes_before;
  // Fields of the subscription root whose items are snapshots: an answer to a selection on an item
  // depends on that item alone (its fields read nothing else). The streams of one request (its
  // text, operation and variables) on such a field resolve an item once between them: a stream
  // handed the item that another stream of that request answered last takes a copy of the answer.
  bool snapshot_items = false;

  const InputValue* arg(std::string_view n) const;
};

struct EnumValue {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> deprecation;
};

struct TypeDef {
  TypeKind kind = TypeKind::Object;
  std::string name;
  std::optional<std::string> description;
  std::vector<FieldDef> fields;             // Object, Interface
  std::vector<std::string> interfaces;      // Object, Interface
  std::vector<std::string> members;         // Union
  std::vector<EnumValue> values;            // Enum
  std::vector<InputValue> input_fields;     // InputObject
  bool one_of = false;                      // InputObject
  std::optional<std::string> specified_by;  // Scalar
  ScalarSerializer serialize;               // Scalar (default: the value as it stands)
  ScalarParser parse;                       // Scalar (default: any value)
  TypeResolver resolve_type;                // Interface, Union

  const FieldDef* field(std::string_view n) const;
  const InputValue* input_field(std::string_view n) const;
  const EnumValue* value(std::string_view n) const;
  bool is_input() const;
  bool is_output() const;
  bool is_composite() const;
  bool is_abstract() const { return kind == TypeKind::Interface || kind == TypeKind::Union; }
  bool is_leaf() const { return kind == TypeKind::Scalar || kind == TypeKind::Enum; }

  // Filled by Schema::finish.
  std::vector<const TypeDef*> possible_types;  // Interface, Union: objects, declaration order
  std::unordered_map<std::string_view, std::size_t> field_index;
};

struct DirectiveDef {
  std::string name;
  std::optional<std::string> description;
  std::vector<InputValue> args;
  std::vector<std::string> locations;  // "QUERY", "FIELD", ... as in introspection
  bool repeatable = false;

  const InputValue* arg(std::string_view n) const;
};

struct SchemaOptions {
  ParseLimits parse;
  // Most fields (leaves and objects) one response may hold.
  std::size_t max_response_fields = 1'000'000;
  // Most bytes one response may take in memory, counted as it is built: about what its values and
  // errors allocate, and the lists of resolved values it is made from while they are completed,
  // with each allocation's overhead. A response that would take more is answered with one error
  // that names this figure.
  std::size_t max_response_bytes = std::size_t{64} << 20;
  // Most bytes the responses of queries and mutations on the schema take together, from the start
  // of their building for as long as they (or what they are written into, `Response::held`) are
  // kept. A response that would pass it is answered with one error that names it.
  std::size_t max_query_answers_bytes = std::size_t{256} << 20;
  // The same for the events of subscriptions, which draw from a share of their own: a stream keeps
  // its latest answer for as long as it runs, so they must not take what queries need.
  std::size_t max_event_answers_bytes = std::size_t{128} << 20;
  // The subscriptions among which half of that budget is set aside in equal floors: each is sure
  // of its floor whatever the others hold, and takes more only from the other half, which all of
  // them share. An event answer never waits for bytes: past what it may take it is refused at once.
  std::size_t event_answers_parts = 256;
  // How long, all waits of one answer together, the oldest answer that finds its budget spent
  // waits for others to give bytes back (AnswerBudget::grow_waiting) before it is refused.
  std::chrono::milliseconds answer_wait{2000};
  // Most list items and sibling fields whose resolvers may wait that one request resolves side by
  // side, at all depths together; 1 resolves them one after the other.
  std::size_t max_in_flight = 32;
  // Most work validation may do before it refuses the document: selections gathered and field
  // pairs compared for merging (with the values of each compared field's arguments, printed once
  // per field), fragment spreads followed, and the variable usages that each operation reaches.
  std::size_t max_validation_steps = 200'000;
  // Most validation errors one document is answered with; past them validation stops, and one
  // more error says so.
  std::size_t max_validation_errors = 100;
  // Most root fields one subscription may select: each is a stream of its own, with its event
  // source. A subscription that selects more is answered with one error.
  std::size_t max_subscription_fields = 1'000;
  // Most root-field streams of the subscriptions running on the schema at once, all requests
  // together; a subscription whose streams would pass it is answered with one error.
  std::size_t max_subscription_streams = 20'000;
  // Object keys of response data in byte-wise ascending order; otherwise in selection order.
  bool sorted_keys = true;
};

// A schema held by a shared_ptr is held by every job its requests send off the runtime for as
// long as that job runs (`weak_from_this`): a job left running past the runtime's end, its caller
// gone, never reads a schema that has gone. A schema held otherwise is the caller's to keep until
// the runtime has ended.
class Schema : public std::enable_shared_from_this<Schema> {
 public:
  explicit Schema(SchemaOptions options = {});
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;
  Schema(Schema&&) = default;

  // Types and directives in declaration order; the built-in scalars and directives are present
  // from the start. A second type of one name replaces nothing and fails `finish`.
  TypeDef& add_type(TypeDef type);
  DirectiveDef& add_directive(DirectiveDef directive);
  void set_description(std::optional<std::string> d) { description_ = std::move(d); }
  void set_query(std::string name) { query_ = std::move(name); }
  void set_mutation(std::string name) { mutation_ = std::move(name); }
  void set_subscription(std::string name) { subscription_ = std::move(name); }
  // The subscription root's name as set so far (empty: none).
  const std::string& subscription_name() const { return subscription_; }
  void set_default_resolver(SyncResolver r) { default_resolver_ = std::move(r); }
  void set_default_type_resolver(TypeResolver r) { default_type_resolver_ = std::move(r); }
  // Schema-wide data that resolvers may read.
  void set_data(std::any data) { data_ = std::move(data); }

  // Checks every type reference and the rules of interfaces, unions and input types, and adds the
  // introspection types. The schema is read-only afterwards.
  std::expected<void, std::string> finish();

  const TypeDef* type(std::string_view name) const;
  // For binding resolvers to types read from schema text, before `finish`.
  TypeDef* mutable_type(std::string_view name);
  const DirectiveDef* directive(std::string_view name) const;
  const std::vector<std::unique_ptr<TypeDef>>& types() const { return types_; }
  const std::vector<std::unique_ptr<DirectiveDef>>& directives() const { return directives_; }
  const TypeDef* root(ast::OperationType t) const;
  const TypeDef* query_type() const { return root(ast::OperationType::Query); }
  const std::optional<std::string>& description() const { return description_; }
  const SchemaOptions& options() const { return options_; }
  const SyncResolver& default_resolver() const { return default_resolver_; }
  const TypeResolver& default_type_resolver() const { return default_type_resolver_; }
  const std::any& data() const { return data_; }
  bool is_subtype(const TypeDef& abstract, const TypeDef& object) const;
  // Whether two composite types can hold a common object.
  bool overlap(const TypeDef& a, const TypeDef& b) const;

  // The field definitions every composite type answers besides its own.
  const FieldDef& typename_field() const { return *typename_field_; }
  const FieldDef& schema_field() const { return *schema_field_; }
  const FieldDef& type_field() const { return *type_field_; }

  // The answers shared by the streams of fields with snapshot items.
  internal::SnapshotAnswers& snapshot_answers() const { return *snapshot_answers_; }
  // The root-field streams of the subscriptions running on the schema.
  internal::StreamCount& stream_count() const { return *stream_count_; }
  // The bytes the answers being built on the schema hold: of queries and mutations, and of the
  // events of subscriptions.
  AnswerBudget& query_answers() const { return *query_answers_; }
  AnswerBudget& event_answers() const { return *event_answers_; }

 private:
  void add_builtins();
  void add_introspection();

  SchemaOptions options_;
  std::vector<std::unique_ptr<TypeDef>> types_;
  std::unordered_map<std::string_view, const TypeDef*> by_name_;
  std::vector<std::unique_ptr<DirectiveDef>> directives_;
  std::optional<std::string> description_;
  std::string query_ = "Query";
  std::string mutation_;
  std::string subscription_;
  const TypeDef* roots_[3] = {nullptr, nullptr, nullptr};
  SyncResolver default_resolver_;
  TypeResolver default_type_resolver_;
  std::any data_;
  std::unique_ptr<FieldDef> typename_field_;
  std::unique_ptr<FieldDef> schema_field_;
  std::unique_ptr<FieldDef> type_field_;
  bool finished_ = false;
  std::vector<std::string> duplicates_;
  std::shared_ptr<internal::SnapshotAnswers> snapshot_answers_;
  std::shared_ptr<internal::StreamCount> stream_count_;
  std::shared_ptr<AnswerBudget> query_answers_;
  std::shared_ptr<AnswerBudget> event_answers_;
};

// The schema of SDL text, not yet finished, so that resolvers can be bound to its types: types,
// directives, `schema { ... }` roots, descriptions, defaults,
// `@deprecated`, `@specifiedBy`, `@oneOf`, and `@int(width: "i32" | "u16" | "u64")` on
// arguments and input fields. The roots are those of `schema { ... }`, else the types named
// Query, Mutation and Subscription.
std::expected<Schema, std::string> read_schema(std::string_view sdl, SchemaOptions options = {});
// read_schema, then finish.
std::expected<Schema, std::string> build_schema(std::string_view sdl, SchemaOptions options = {});

}  // namespace graphql
