#pragma once
// The system graph: the GraphQL schema over the host (Query and Subscription roots, no mutations)
// with its context cells, and the conversion of every answer into the JSON map that travels to the
// gateway: {"data": ...} for an answer, {"error": [...]} for GraphQL errors.
//   SysGraph graph;
//   SysGraphResult r = co_await graph.execute("{ meminfo { mem_total } }");
//   auto map = to_json_map(std::move(r));  // {"data":{"meminfo":{"mem_total":...}}}

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/traits/error.hpp"
#include "common/traits/error_table.hpp"
#include "daemon/core/sys_graph/contexts/contexts.hpp"
#include "graphql/execution.hpp"

namespace zelkd::core::sys_graph {

// A JSON object whose keys (and those of every object inside it) are kept in byte-wise order, and
// whose strings are valid UTF-8.
using JsonMap = nlohmann::json;

enum class SysGraphErrorKind : std::uint8_t { Empty, MissingJsonObject, SerdeJson, GraphQL };
std::span<const common::traits::ErrorRow<SysGraphErrorKind>> error_rows(SysGraphErrorKind);

// The errors of turning an engine answer into a map; codes "SYS_GRAPH_...".
class SysGraphError final
    : public common::traits::TableError<SysGraphErrorKind, common::traits::ZelkProtocolError> {
 public:
  using TableError::TableError;

  static SysGraphError empty() { return SysGraphError(Kind::Empty); }
  static SysGraphError missing_json_object() { return SysGraphError(Kind::MissingJsonObject); }
  static SysGraphError serde_json(std::string writer_error);
  static SysGraphError graphql(std::vector<graphql::Error> errors);

  // The server errors of a `GraphQL` error, in their order.
  const std::vector<graphql::Error>& errors() const { return errors_; }

 private:
  std::vector<graphql::Error> errors_;
};

using SysGraphResult = std::expected<JsonMap, SysGraphError>;

// An answer written for the link: the wire bytes of the SysGraphExecResponse that carries it, and
// what they hold of the graph's answer budget, to be kept with them until they have left.
struct EncodedAnswer {
  std::string bytes;
  std::shared_ptr<const void> held;
};

// An engine response as a map: GraphQL errors (partial data dropped) give `GraphQL`; otherwise the
// map whose only key is "data".
SysGraphResult to_json_map(const graphql::Response& response);
// A map passes; `GraphQL` becomes the map whose only key is "error"; other errors pass as errors.
SysGraphResult to_json_map(SysGraphResult result);

// A stream of the engine's responses; nothing runs until the first pull.
class SysGraphStream {
 public:
  virtual ~SysGraphStream() = default;
  // The next response as the engine gave it, read-only (an answer that several streams share is
  // not copied for each), its GraphQL errors already logged; null once the stream has ended. For a
  // caller that writes the answer out itself (`encode_answer_struct`).
  virtual boost::asio::awaitable<std::shared_ptr<const graphql::Response>> next_response() = 0;
  // When the next response falls due, for a stream whose caller may wait for that itself along
  // with other streams (graphql::ResponseStream::due); then pulled with `next_response_due`.
  virtual std::optional<std::chrono::steady_clock::time_point> due() const { return std::nullopt; }
  virtual boost::asio::awaitable<std::shared_ptr<const graphql::Response>> next_response_due() {
    return next_response();
  }
  // The next response converted into a map; a failed conversion is logged and passed on.
  boost::asio::awaitable<std::optional<SysGraphResult>> next();
};

class SysGraph {
 public:
  // Builds the schema with its three empty context cells; `paths` are the roots of the files the
  // objects read, `descriptors` the budget its resolvers hold descriptors from (none: the one of
  // the open-file limit as it is now), `readers` the threads of the reads another process can
  // hold up (none: their own, ReaderThreads' default bound and deadline).
  explicit SysGraph(SysGraphPaths paths = {},
                    std::shared_ptr<const DescriptorBudget> descriptors = nullptr,
                    std::shared_ptr<const ReaderThreads> readers = nullptr);
  SysGraph(const SysGraph&) = delete;
  SysGraph& operator=(const SysGraph&) = delete;

  // One request of the query text alone; a failed conversion is logged.
  boost::asio::awaitable<SysGraphResult> execute(std::string query) const;
  // The same written for the link in one pass from the engine's answer, with no JSON map or
  // message built on the way (`encode_exec_response`); GraphQL errors are logged. The writing
  // takes its bytes from the answer's share of the budget, a large answer is written (and let go)
  // on the blocking pool, and the share then shrinks to the bytes written.
  boost::asio::awaitable<EncodedAnswer> execute_encoded(std::string query) const;
  // One item per response of the engine's stream execution; a failed conversion is logged and
  // passed on as the item. The stream keeps the schema (and what it reads) for as long as it
  // lives, whether or not the graph does.
  std::unique_ptr<SysGraphStream> execute_stream(std::string query) const;

  const graphql::Schema& schema() const { return *schema_; }
  const SysGraphData& data() const { return *data_; }

 private:
  boost::asio::awaitable<graphql::Response> execute_response(std::string query) const;

  std::shared_ptr<const SysGraphData> data_;
  // Shared with every stream made from it: a stream may outlive the graph (held by a worker, the
  // tick batch or a pull still under way when its owner goes), and it reads the schema until it
  // is gone.
  std::shared_ptr<const graphql::Schema> schema_;
};

}  // namespace zelkd::core::sys_graph
