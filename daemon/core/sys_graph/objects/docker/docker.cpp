/*
 * Builds the Docker part of the graph's schema and answers its fields from the engine. Types are
 * registered first, then the root fields. A root takes the descriptor budget and the client from
 * the graph data and joins them in a DockerHandle, on which the entry objects make their requests;
 * resolvers read the arguments, await the result and turn it into graph values. Without a client
 * the query field is null and the statistics and log subscriptions end with no event. An engine
 * failure becomes an error with the engine's own text.
 */
#include "daemon/core/sys_graph/objects/docker/docker.hpp"

#include "common/json/writer.hpp"
#include "daemon/core/sys_graph/contexts/contexts.hpp"
#include "daemon/core/sys_graph/objects/docker/container/container_schema.hpp"
#include "daemon/core/sys_graph/objects/docker/log/log_output.hpp"
#include "daemon/core/sys_graph/objects/docker/stats/stats.hpp"
#include "daemon/core/sys_graph/objects/held_bytes.hpp"
#include "daemon/core/sys_graph/streams/interval_stream.hpp"

namespace zelkd::core::sys_graph::objects::docker {

namespace {

using boost::asio::awaitable;
using graphql::Json;
using graphql::ResolveContext;
using graphql::Resolved;

// SDL strings use the same escapes as JSON, so the JSON writer does the quoting. A text such as
// {"status": ["running"]} gets its quotation marks escaped, and a line break becomes \n, which
// keeps a description on one line as a single-quoted SDL string requires.
std::string sdl_quoted(std::string_view text) {
  std::string out;
  common::json::append_quoted(out, text);
  return out;
}

// This text ends up in the schema's descriptions, so its line breaks and wording are visible to
// clients that introspect the schema.
constexpr const char* kOptionsNote =
    "NOTE: All fields are intentionally typed to allow `None` so that if not set, the API will\n"
    "fallback to the default value. This allows for a more ergonomic interface as callers only "
    "need\nto set the struct fields they care about.";

// One row of an input type. `type` is inserted into the SDL as written, so a trailing ! there
// would make the field mandatory. The rows hold pointers only, which is enough because add_input
// copies the text into its string before returning.
struct InputField {
  const char* name;
  const char* type;
  const char* description;
};

// Writes the whole definition as text. The row {"size", "Boolean", "Show"} becomes the quoted
// description "Show" on one line and `size: Boolean` on the next, both indented by two spaces.
void add_input(SchemaParts& parts, const char* name, const std::string& description,
               std::initializer_list<InputField> fields) {
  std::string sdl = sdl_quoted(description) + "\ninput " + name + " {\n";
  for (const auto& f : fields) {
    sdl += "  " + sdl_quoted(f.description) + "\n  " + f.name + ": " + f.type + "\n";
  }
  sdl += "}";
  parts.add_type(name, std::move(sdl));
}

void register_options(SchemaParts& parts) {
  // `filters` below is declared with this scalar, so the schema would name an unknown type without
  // it.
  parts.add_type("JSONObject",
                 "\"A scalar that can represent any JSON Object value.\"\nscalar JSONObject");
  // The empty line makes the note a paragraph of its own after each description it is added to.
  const std::string note = std::string("\n\n") + kOptionsNote;
  add_input(parts, "ListContainersOptions",
            "Filters and options used to query the list of containers." + note,
            {
                {"all", "Boolean", "Return all containers (default shows just running)"},
                {"limit", "Int", "Show limit last created containers, include non-running ones."},
                {"size", "Boolean", "Show the size of the containers (default is false)"},
                {"filters", "JSONObject",
                 "Filters to process on the container list, e.g., {\"status\": [\"running\"]}"},
            });
  register_container(parts);
  add_input(parts, "InspectContainerOptions",
            "Filters and options used to inspect a container." + note,
            {{"size", "Boolean", "Show the size of the containers (default is false)"}});
  register_container_stats(parts);
  add_input(
      parts, "LogsOptions", "Filters and options for retrieving container logs." + note,
      {
          {"follow", "Boolean",
           "Follow log output in real-time.\n\nWhen enabled, the logs stream will remain open and "
           "emit new log entries as they arrive."},
          {"stdout", "Boolean",
           "Include stdout logs.\n\nWhen true, logs from the container's standard output stream "
           "will be included."},
          {"stderr", "Boolean",
           "Include stderr logs.\n\nWhen true, logs from the container's standard error stream "
           "will be included."},
          {"since", "Int",
           "Only return logs created since this timestamp (in seconds).\n\nUseful for filtering "
           "logs within a specific time range."},
          {"until", "Int",
           "Only return logs created before this timestamp (in seconds).\n\nUseful for filtering "
           "logs within a specific time window."},
          {"timestamps", "Boolean",
           "Show timestamps in log output.\n\nWhen enabled, each log line will be prefixed with a "
           "timestamp."},
          {"tail", "String",
           "Number of lines to show from the end of the logs.\n\nSet to `\"all\"` to show the "
           "entire log history, or a numeric string like `\"100\"`\nfor the last 100 lines."},
      });
}

// `container_name`, which the schema makes a non-null String.
std::string container_name(const ResolveContext& ctx) {
  auto it = ctx.args.find("container_name");
  // The type test keeps `get` from throwing. With the schema's non-null rule in force the empty
  // result is not reached.
  if (it == ctx.args.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Fails the field it is returned for. The container fields are non-null, so GraphQL carries their
// failure up to the nearest nullable parent: for a query that makes `docker` itself null, even if
// its other fields succeeded.
Resolved failed(const DockerError& e) { return Resolved::error(e.display()); }

// Parent is the class of the object that holds the field, Docker<op::Query> or DockerSample; both
// inherit the request from ContainerRequests. The engine's order is kept, as the items are
// appended in the order received.
template <typename Parent>
awaitable<Resolved> resolve_list(const ResolveContext& ctx) {
  // The result has two layers: an error for arguments that cannot be read, which ends the field
  // before any request, and an optional that is empty when `opts` was left out. The difference
  // reaches the engine: no `opts` sends no query string, while {all: true} sends
  // ?all=true&size=false.
  auto opts =
      optional_argument<ListContainersOptions>(ctx.args, "opts", read_list_containers_options);
  if (!opts) co_return Resolved::error(std::move(opts.error()));
  auto list = co_await ctx.parent_as<Parent>().list_containers(std::move(*opts));
  if (!list) co_return failed(list.error());
  std::vector<Resolved> items;
  items.reserve(list->size());
  for (auto& c : *list) items.push_back(container_object(std::move(c)));
  co_return Resolved::list(std::move(items));
}

template <typename Parent>
awaitable<Resolved> resolve_inspect(const ResolveContext& ctx) {
  std::string name = container_name(ctx);
  // As for the list, left-out options and empty ones are distinct: `opts: {}` sends ?size=false
  // and no `opts` sends nothing.
  auto opts =
      optional_argument<InspectContainerOptions>(ctx.args, "opts", read_inspect_container_options);
  if (!opts) co_return Resolved::error(std::move(opts.error()));
  auto one = co_await ctx.parent_as<Parent>().inspect_container(std::move(name), std::move(*opts));
  if (!one) co_return failed(one.error());
  co_return container_object(std::move(*one));
}

constexpr const char* kListDescription = "List Docker containers based on optional filters.";
constexpr const char* kInspectDescription = "Inspect a Docker container based on optional filters.";

// The two container fields, as both objects write them.
std::string container_fields() {
  // Starts with its own indentation and ends with a line break, so a caller can append either
  // another field or the closing brace.
  return "  " + sdl_quoted(kListDescription) +
         "\n  list_containers(opts: ListContainersOptions): [Container!]!\n  " +
         sdl_quoted(kInspectDescription) +
         "\n  inspect_container(container_name: String!, opts: InspectContainerOptions): "
         "Container!\n";
}

// `type` and Parent have to match: the resolvers read the parent object as a Parent, so the
// objects resolved under this type name must have been made as that class.
template <typename Parent>
void bind_container_fields(SchemaParts& parts, const char* type) {
  parts.resolve(type, "list_containers", resolve_list<Parent>);
  parts.resolve(type, "inspect_container", resolve_inspect<Parent>);
}

// The snapshot: its first record, null when the engine sent none. An engine failure fails the
// whole Docker object, not only this nullable field.
awaitable<Resolved> resolve_stats(const ResolveContext& ctx) {
  // The result is an optional inside an expected, so failure and absence are tested one after the
  // other before the record is taken out with two dereferences.
  auto first = co_await ctx.parent_as<Docker<op::Query>>().stats(container_name(ctx));
  if (!first) co_return Resolved::parent_error(first.error().display());
  if (!*first) co_return Resolved::null();
  co_return container_stats_of(std::move(**first));
}

// A stream that ends before its first item.
class NoEvents final : public graphql::EventStream {
 public:
  // Completes at once, so the subscriber sees a normal end and no error.
  awaitable<std::optional<Resolved>> next() override { co_return std::nullopt; }
};

// Turns log frames into subscription events. An item is an optional around an expected: empty
// means the log has ended, an error becomes an event with that message, and a frame becomes the
// LogOutput member it belongs to.
class LogEvents final : public graphql::EventStream {
 public:
  explicit LogEvents(LogStream stream) : stream_(std::move(stream)) {}

  awaitable<std::optional<Resolved>> next() override {
    auto item = co_await stream_.next();
    if (!item) co_return std::nullopt;
    // The failure is passed on as an event and does not end the subscription here; the end still
    // has to come from the stream at a later call.
    if (!*item) co_return failed(item->error());
    co_return LogOutput::from_frame(std::move(**item)).resolved();
  }

 private:
  // Owned by the events object, so dropping the subscription drops the stream, and the engine's
  // request goes with it.
  LogStream stream_;
};

// The same three cases as for logs. Records go through container_stats_of, as the snapshot does,
// so both give the same ContainerStats object.
class StatsEvents final : public graphql::EventStream {
 public:
  explicit StatsEvents(StatsStream stream) : stream_(std::move(stream)) {}

  awaitable<std::optional<Resolved>> next() override {
    auto item = co_await stream_.next();
    if (!item) co_return std::nullopt;
    if (!*item) co_return failed(item->error());
    co_return container_stats_of(std::move(**item));
  }

 private:
  StatsStream stream_;
};

awaitable<std::expected<std::unique_ptr<graphql::EventStream>, std::string>> subscribe_stats(
    const ResolveContext& ctx) {
  std::string name = container_name(ctx);
  auto budget = graph_data(ctx).descriptors;
  auto client = co_await graph_data(ctx).docker->get();
  // An absent engine is not an error for a subscriber: the subscription succeeds and ends without
  // an event.
  if (!client) co_return std::make_unique<NoEvents>();
  // This object is gone once the coroutine returns, while the stream lives on in the events
  // object. The stream therefore must not refer back to it.
  Docker<op::Subscription> docker{DockerHandle(std::move(client), std::move(budget))};
  co_return std::make_unique<StatsEvents>(docker.stats(std::move(name)));
}

awaitable<std::expected<std::unique_ptr<graphql::EventStream>, std::string>> subscribe_logs(
    const ResolveContext& ctx) {
  std::string name = container_name(ctx);
  auto opts = optional_argument<LogsOptions>(ctx.args, "opts", read_logs_options);
  // Checked before the client is fetched, so unreadable options fail the subscription itself even
  // if there is no engine. What the engine refuses arrives later, as an event.
  if (!opts) co_return std::unexpected(std::move(opts.error()));
  auto budget = graph_data(ctx).descriptors;
  auto client = co_await graph_data(ctx).docker->get();
  if (!client) co_return std::make_unique<NoEvents>();
  Docker<op::Subscription> docker{DockerHandle(std::move(client), std::move(budget))};
  co_return std::make_unique<LogEvents>(docker.logs(std::move(name), std::move(*opts)));
}

void register_types(SchemaParts& parts) {
  register_options(parts);
  parts.add_type("Docker",
                 sdl_quoted("Represents the root Docker GraphQL query object.") +
                     "\ntype Docker {\n" + container_fields() + "  " +
                     sdl_quoted("Get a snapshot of resource usage stats for a container.") +
                     "\n  stats(container_name: String!): ContainerStats\n}");
  bind_container_fields<Docker<op::Query>>(parts, "Docker");
  parts.resolve("Docker", "stats", resolve_stats);
  // Has the two container fields alone; statistics over time come from `docker_stats`.
  parts.add_type("DockerSample",
                 sdl_quoted("Represents a Docker sample for interval-based operations.") +
                     "\ntype DockerSample {\n" + container_fields() + "}");
  bind_container_fields<DockerSample>(parts, "DockerSample");
  register_log_output(parts);
}

void register_roots(SchemaParts& parts) {
  // The type is nullable on purpose: a missing client answers null without an error, and the rest
  // of the query is unaffected.
  parts.query_field(QueryField::Docker, "docker: Docker",
                    [](const ResolveContext& ctx) -> awaitable<Resolved> {
                      auto budget = graph_data(ctx).descriptors;
                      auto client = co_await graph_data(ctx).docker->get();
                      if (!client) co_return Resolved::null();
                      co_return owned_object_of(std::make_shared<const Docker<op::Query>>(
                          DockerHandle(std::move(client), std::move(budget))));
                    });
  parts.subscription_field(
      SubscriptionField::Docker, "docker(interval_ms: Int! = 1000): DockerSample!",
      interval_stream(StepFactory([](const ResolveContext& ctx) -> awaitable<StepStart> {
        auto budget = graph_data(ctx).descriptors;
        auto client = co_await graph_data(ctx).docker->get();
        // An empty optional tells the interval stream that there is no step to run.
        if (!client) co_return std::optional<TickStep>();
        // The step outlives the coroutine that makes it, so it owns the client and the budget
        // instead of referring to locals. Its own coroutine reads them through the closure, which
        // has to stay alive while a tick is in progress.
        TickStep step = [client = std::move(client),
                         budget = std::move(budget)]() -> awaitable<Resolved> {
          // Copied, not moved, because the step runs again at the next tick and needs both once
          // more. The new sample holds no earlier answer, so its fields ask the engine afresh.
          co_return owned_object_of(
              std::make_shared<const DockerSample>(DockerHandle(client, budget)));
        };
        co_return std::optional<TickStep>(std::move(step));
      })));
  // GraphQL's Int is a signed 32-bit number; this argument is given the U64 width instead.
  parts.argument_width("Subscription", "docker", "interval_ms", graphql::IntWidth::U64);
  // The item type is non-null, so an event that carries an error has null as its whole data. The
  // same holds for `docker_logs`.
  parts.subscription_field(SubscriptionField::DockerStats,
                           "docker_stats(container_name: String!): ContainerStats!",
                           subscribe_stats);
  parts.subscription_field(SubscriptionField::DockerLogs,
                           "docker_logs(container_name: String!, opts: LogsOptions): LogOutput!",
                           subscribe_logs);
}

}  // namespace

awaitable<std::expected<std::optional<StatsRecord>, DockerError>> Docker<op::Query>::stats(
    std::string name) const {
  // `one_shot` spares the engine's wait for a second CPU reading. The stream is a local, so
  // returning drops it and with it whatever might follow the first item.
  auto stream = handle().stats(std::move(name), StatsOptions{.stream = false, .one_shot = true});
  auto first = co_await stream.next();
  if (!first) co_return std::optional<StatsRecord>();
  if (!*first) co_return std::unexpected(std::move(first->error()));
  co_return std::optional<StatsRecord>(std::move(**first));
}

// Nothing is awaited here, so a refusal by the engine, such as an unknown container, surfaces as
// an item of the stream.
StatsStream Docker<op::Subscription>::stats(std::string name) const {
  return handle_.stats(std::move(name), StatsOptions{.stream = true, .one_shot = false});
}

LogStream Docker<op::Subscription>::logs(std::string name, std::optional<LogsOptions> opts) const {
  return handle_.logs(std::move(name), std::move(opts));
}

void register_docker_objects(SchemaParts& parts) {
  register_types(parts);
  register_roots(parts);
}

}  // namespace zelkd::core::sys_graph::objects::docker
