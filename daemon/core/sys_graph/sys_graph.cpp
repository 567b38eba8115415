#include "daemon/core/sys_graph/sys_graph.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "common/log/logger.hpp"
#include "common/text/utf8.hpp"
#include "daemon/core/sys_graph/objects/host/host_objects.hpp"
#include "daemon/core/sys_graph/objects/net/net_objects.hpp"
#include "daemon/core/sys_graph/objects/proc/proc_objects.hpp"
#include "daemon/core/sys_graph/roots/schema_parts.hpp"

namespace zelkd::core::sys_graph {

namespace {

constexpr const char* kTarget = "zelkd::core::sys_graph";

struct ErrorRow {
  SysGraphError::Kind kind;
  const char* name;
  const char* text;
  const char* code;
};

// One row per variant: its name, display text (a prefix where it carries a payload) and code.
constexpr ErrorRow kErrorRows[] = {
    {SysGraphError::Kind::Empty, "Empty", "Empty GraphQL Response.", "SYS_GRAPH_EMPTY"},
    {SysGraphError::Kind::MissingJsonObject, "MissingJsonObject",
     "JSON Object Is Missing From The GraphQL Response.", "SYS_GRAPH_MISSING_JSON_OBJECT"},
    {SysGraphError::Kind::SerdeJson, "SerdeJson", "JSON Serialization Error: ",
     "SYS_GRAPH_SERDE_JSON_ERROR"},
    {SysGraphError::Kind::GraphQL, "GraphQL", "GraphQL Error: ", "SYS_GRAPH_GRAPHQL_ERROR"},
};

const ErrorRow& row(SysGraphError::Kind kind) { return kErrorRows[static_cast<int>(kind)]; }

std::string payload(const SysGraphError& e, const std::string& writer_error) {
  switch (e.kind()) {
    case SysGraphError::Kind::SerdeJson:
      return writer_error;
    case SysGraphError::Kind::GraphQL:
      return graphql::debug(e.errors());
    default:
      return {};
  }
}

// The engine's JSON with every text made valid UTF-8 and every object's keys sorted.
JsonMap to_map_value(const graphql::Json& v) {
  switch (v.type()) {
    case graphql::Json::value_t::object: {
      JsonMap out = JsonMap::object();
      for (const auto& [k, item] : v.items()) out[common::text::to_lossy_utf8(k)] = to_map_value(item);
      return out;
    }
    case graphql::Json::value_t::array: {
      JsonMap out = JsonMap::array();
      for (const auto& item : v) out.push_back(to_map_value(item));
      return out;
    }
    case graphql::Json::value_t::string:
      return common::text::to_lossy_utf8(v.get_ref<const std::string&>());
    case graphql::Json::value_t::number_unsigned:
      return v.get<std::uint64_t>();
    case graphql::Json::value_t::number_integer:
      return v.get<std::int64_t>();
    case graphql::Json::value_t::number_float:
      return v.get<double>();
    case graphql::Json::value_t::boolean:
      return v.get<bool>();
    default:
      return nullptr;
  }
}

// Steps 3 to 5 of both conversions: the first entry of the object, alone.
SysGraphResult first_entry(const JsonMap& value) {
  if (!value.is_object()) return std::unexpected(SysGraphError::missing_json_object());
  if (value.empty()) return std::unexpected(SysGraphError::empty());
  auto it = value.begin();
  JsonMap out = JsonMap::object();
  out[it.key()] = it.value();
  return out;
}

void log_failure(const SysGraphError& e, bool stream) {
  const char* what = stream ? "stream item" : "response";
  auto log = common::log::get(kTarget);
  switch (e.kind()) {
    case SysGraphError::Kind::GraphQL:
      log->error("Failed to execute GraphQL {}. Received errors: {}",
                 stream ? "stream" : "statement", graphql::debug(e.errors()));
      break;
    case SysGraphError::Kind::SerdeJson:
      log->error("Failed to convert GraphQL {} into a JSON Value. Received error: {}", what,
                 e.display().substr(std::string_view(row(e.kind()).text).size()));
      break;
    case SysGraphError::Kind::MissingJsonObject:
      log->error("Failed to convert GraphQL {} into JSON Map: JSON object missing.", what);
      break;
    case SysGraphError::Kind::Empty:
      log->error("Failed to convert GraphQL {} into JSON Map: Iterator returned empty.", what);
      break;
  }
}

class ConvertedStream : public SysGraphStream {
 public:
  explicit ConvertedStream(std::unique_ptr<graphql::ResponseStream> inner)
      : inner_(std::move(inner)) {}

  boost::asio::awaitable<std::optional<SysGraphResult>> next() override {
    auto response = co_await inner_->next();
    if (!response) co_return std::nullopt;
    auto result = to_json_map(*response);
    if (!result) log_failure(result.error(), true);
    co_return result;
  }

 private:
  std::unique_ptr<graphql::ResponseStream> inner_;
};

}  // namespace

SysGraphError SysGraphError::serde_json(std::string writer_error) {
  SysGraphError e(Kind::SerdeJson);
  e.writer_error_ = std::move(writer_error);
  return e;
}

SysGraphError SysGraphError::graphql(std::vector<graphql::Error> errors) {
  SysGraphError e(Kind::GraphQL);
  e.errors_ = std::move(errors);
  return e;
}

std::string SysGraphError::display() const {
  return row(kind_).text + payload(*this, writer_error_);
}

std::string SysGraphError::debug() const {
  switch (kind_) {
    case Kind::SerdeJson:
      return fmt::format("SerdeJson(\"{}\")", writer_error_);
    case Kind::GraphQL:
      return fmt::format("GraphQL({})", graphql::debug(errors_));
    default:
      return row(kind_).name;
  }
}

std::string SysGraphError::code() const { return row(kind_).code; }

SysGraphResult to_json_map(const graphql::Response& response) {
  if (!response.errors.empty()) return std::unexpected(SysGraphError::graphql(response.errors));
  JsonMap value;
  try {
    value = to_map_value(response.to_json());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(SysGraphError::serde_json(e.what()));
  }
  return first_entry(value);
}

SysGraphResult to_json_map(SysGraphResult result) {
  if (result) return result;
  if (result.error().kind() != SysGraphError::Kind::GraphQL) return result;
  JsonMap errors = JsonMap::array();
  try {
    for (const auto& e : result.error().errors()) errors.push_back(to_map_value(e.to_json()));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(SysGraphError::serde_json(e.what()));
  }
  JsonMap wrapped = JsonMap::object();
  wrapped["error"] = std::move(errors);
  return first_entry(wrapped);
}

SysGraph::SysGraph(SysGraphPaths paths) : data_(SysGraphData::make(std::move(paths))) {
  SchemaParts parts;
  objects::host::register_host_objects(parts);
  objects::net::register_net_objects(parts);
  objects::proc::register_proc_objects(parts);
  auto schema = parts.build(data_);
  // The schema is fixed text; failing to build it is a defect of this program, not of the host.
  if (!schema) throw std::logic_error("system graph schema: " + schema.error());
  schema_ = std::move(*schema);
}

boost::asio::awaitable<SysGraphResult> SysGraph::execute(std::string query) const {
  graphql::Request request;
  request.query = std::move(query);
  auto response = co_await graphql::execute(*schema_, std::move(request));
  auto result = to_json_map(response);
  if (!result) log_failure(result.error(), false);
  co_return result;
}

std::unique_ptr<SysGraphStream> SysGraph::execute_stream(std::string query) const {
  graphql::Request request;
  request.query = std::move(query);
  return std::make_unique<ConvertedStream>(graphql::execute_stream(*schema_, std::move(request)));
}

}  // namespace zelkd::core::sys_graph
