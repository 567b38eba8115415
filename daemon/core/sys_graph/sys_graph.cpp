#include "daemon/core/sys_graph/sys_graph.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <stdexcept>

#include "common/log/logger.hpp"
#include "common/sync/blocking.hpp"
#include "common/text/utf8.hpp"
#include "daemon/core/sys_graph/answer_encoding.hpp"
#include "daemon/core/sys_graph/objects/docker/docker.hpp"
#include "daemon/core/sys_graph/objects/host/host_objects.hpp"
#include "daemon/core/sys_graph/objects/hwmon/hwmon_objects.hpp"
#include "daemon/core/sys_graph/objects/net/net_objects.hpp"
#include "daemon/core/sys_graph/objects/nvidia/nvidia_objects.hpp"
#include "daemon/core/sys_graph/objects/proc/proc_objects.hpp"
#include "daemon/core/sys_graph/roots/schema_parts.hpp"

namespace zelkd::core::sys_graph {

namespace {

constexpr const char* kTarget = "zelkd::core::sys_graph";

constexpr common::traits::ErrorRow<SysGraphErrorKind> kErrorRows[] = {
    {SysGraphErrorKind::Empty, "Empty", "Empty GraphQL Response.", "SYS_GRAPH_EMPTY"},
    {SysGraphErrorKind::MissingJsonObject, "MissingJsonObject",
     "JSON Object Is Missing From The GraphQL Response.", "SYS_GRAPH_MISSING_JSON_OBJECT"},
    {SysGraphErrorKind::SerdeJson, "SerdeJson", "JSON Serialization Error: {source}",
     "SYS_GRAPH_SERDE_JSON_ERROR"},
    {SysGraphErrorKind::GraphQL, "GraphQL", "GraphQL Error: {}", "SYS_GRAPH_GRAPHQL_ERROR"},
};
static_assert(common::traits::error_table_ok(kErrorRows));

// The engine's JSON with every text made valid UTF-8 and every object's keys sorted.
JsonMap to_map_value(const graphql::Json& v) {
  switch (v.type()) {
    case graphql::Json::value_t::object: {
      JsonMap out = JsonMap::object();
      for (const auto& [k, item] : v.items())
        out[common::text::to_lossy_utf8(k)] = to_map_value(item);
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

// The last step of both conversions: the object's first entry alone, moved rather than copied; a
// value that is not an object, or an empty one, fails.
SysGraphResult first_entry(JsonMap value) {
  if (!value.is_object()) return std::unexpected(SysGraphError::missing_json_object());
  if (value.empty()) return std::unexpected(SysGraphError::empty());
  auto it = value.begin();
  JsonMap out = JsonMap::object();
  out[it.key()] = std::move(it.value());
  return out;
}

// An answer that takes fewer bytes than this is written on the runtime's thread, in well under a
// millisecond; a larger one on the blocking pool.
constexpr std::size_t kEncodeOnRuntime = 256 * 1024;

// A failure's line shows its errors up to a length, each cut to one of its own: an answer may
// hold a million of them, and one message may be long.
constexpr std::size_t kLoggedErrorsBytes = 64 * 1024;
constexpr std::size_t kLoggedErrorText = 1024;

// "[Error { ... }, ...]", then " and N more" for those past the line's length.
std::string logged_errors(const std::vector<graphql::Error>& errors) {
  std::string out = "[";
  std::size_t shown = 0;
  for (; shown < errors.size() && out.size() < kLoggedErrorsBytes; ++shown) {
    const graphql::Error& error = errors[shown];
    std::string one;
    if (error.message.size() > kLoggedErrorText) {
      graphql::Error cut_short = error;
      // Cut at a character's start, so that the line stays UTF-8.
      std::size_t cut = kLoggedErrorText;
      while (cut > 0 && (static_cast<unsigned char>(error.message[cut]) & 0xC0) == 0x80) --cut;
      cut_short.message.resize(cut);
      cut_short.message += "...";
      one = cut_short.debug();
    } else {
      one = error.debug();
    }
    if (one.size() > 2 * kLoggedErrorText) {
      one.resize(2 * kLoggedErrorText);
      while (!one.empty() && (static_cast<unsigned char>(one.back()) & 0xC0) == 0x80)
        one.pop_back();
      if (!one.empty() && (static_cast<unsigned char>(one.back()) & 0x80) != 0) one.pop_back();
      one += "...";
    }
    if (shown > 0) out += ", ";
    out += one;
  }
  out += "]";
  if (shown < errors.size()) out += fmt::format(" and {} more", errors.size() - shown);
  return out;
}

void log_graphql_failure(const std::vector<graphql::Error>& errors, bool stream) {
  common::log::get(kTarget)->error("Failed to execute GraphQL {}. Received errors: {}",
                                   stream ? "stream" : "statement", logged_errors(errors));
}

void log_failure(const SysGraphError& e, bool stream) {
  const char* what = stream ? "stream item" : "response";
  auto log = common::log::get(kTarget);
  switch (e.kind()) {
    case SysGraphErrorKind::GraphQL:
      log_graphql_failure(e.errors(), stream);
      break;
    case SysGraphErrorKind::SerdeJson:
      log->error("Failed to convert GraphQL {} into a JSON Value. Received error: {}", what,
                 e.source() ? e.source()->display() : std::string());
      break;
    case SysGraphErrorKind::MissingJsonObject:
      log->error("Failed to convert GraphQL {} into JSON Map: JSON object missing.", what);
      break;
    case SysGraphErrorKind::Empty:
      log->error("Failed to convert GraphQL {} into JSON Map: Iterator returned empty.", what);
      break;
  }
}

class EngineStream : public SysGraphStream {
 public:
  explicit EngineStream(std::unique_ptr<graphql::ResponseStream> inner)
      : inner_(std::move(inner)) {}

  boost::asio::awaitable<std::shared_ptr<const graphql::Response>> next_response() override {
    co_return logged(co_await inner_->next_shared());
  }

  std::optional<std::chrono::steady_clock::time_point> due() const override {
    return inner_->due();
  }

  boost::asio::awaitable<std::shared_ptr<const graphql::Response>> next_response_due() override {
    co_return logged(co_await inner_->next_shared_due());
  }

 private:
  // The one failure of the conversion an encoder of the answer can meet; the others come from
  // building a map, and `next` logs them.
  static std::shared_ptr<const graphql::Response> logged(
      std::shared_ptr<const graphql::Response> response) {
    if (response && !response->errors.empty()) log_graphql_failure(response->errors, true);
    return response;
  }

  std::unique_ptr<graphql::ResponseStream> inner_;
};

}  // namespace

std::span<const common::traits::ErrorRow<SysGraphErrorKind>> error_rows(SysGraphErrorKind) {
  return kErrorRows;
}

SysGraphError SysGraphError::serde_json(std::string writer_error) {
  return SysGraphError(Kind::SerdeJson, {},
                       std::make_shared<const common::traits::TextError>(std::move(writer_error)));
}

SysGraphError SysGraphError::graphql(std::vector<graphql::Error> errors) {
  std::string rendered = graphql::debug(errors);
  SysGraphError e(Kind::GraphQL, {common::traits::ErrorArg(rendered, rendered)});
  e.errors_ = std::move(errors);
  return e;
}

SysGraphResult to_json_map(const graphql::Response& response) {
  if (!response.errors.empty()) return std::unexpected(SysGraphError::graphql(response.errors));
  JsonMap value;
  try {
    value = to_map_value(response.to_json());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(SysGraphError::serde_json(e.what()));
  }
  return first_entry(std::move(value));
}

SysGraphResult to_json_map(SysGraphResult result) {
  if (result) return result;
  if (result.error().kind() != SysGraphErrorKind::GraphQL) return result;
  JsonMap errors = JsonMap::array();
  try {
    for (const auto& e : result.error().errors()) errors.push_back(to_map_value(e.to_json()));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(SysGraphError::serde_json(e.what()));
  }
  JsonMap wrapped = JsonMap::object();
  wrapped["error"] = std::move(errors);
  return first_entry(std::move(wrapped));
}

SysGraph::SysGraph(SysGraphPaths paths, std::shared_ptr<const DescriptorBudget> descriptors,
                   std::shared_ptr<const ReaderThreads> readers)
    : data_(SysGraphData::make(std::move(paths), std::move(descriptors), std::move(readers))) {
  SchemaParts parts;
  objects::host::register_host_objects(parts);
  objects::net::register_net_objects(parts);
  objects::proc::register_proc_objects(parts);
  objects::nvidia::register_nvidia_objects(parts);
  objects::hwmon::register_hwmon_objects(parts);
  objects::docker::register_docker_objects(parts);
  auto schema = parts.build(data_);
  // The schema is fixed text; failing to build it is a defect of this program, not of the host.
  if (!schema) throw std::logic_error("system graph schema: " + schema.error());
  schema_ = std::move(*schema);
}

boost::asio::awaitable<graphql::Response> SysGraph::execute_response(std::string query) const {
  graphql::Request request;
  request.query = std::move(query);
  // Every read of the query that the host can hold up shares one deadline.
  request.data = data_->readers->request();
  co_return co_await graphql::execute(*schema_, std::move(request));
}

boost::asio::awaitable<SysGraphResult> SysGraph::execute(std::string query) const {
  auto result = to_json_map(co_await execute_response(std::move(query)));
  if (!result) log_failure(result.error(), false);
  co_return result;
}

namespace {

// A built answer that waits for its bytes to be written: should its frame go meanwhile (its link
// closing, its caller gone), a large one goes to the blocking pool, as it would have gone where it
// is written, not with the frame on the runtime. A frame that goes cannot wait for the job, and
// may go after the runtime has ended, which `threads` outlives (it then runs nothing).
class AnswerLetGoIfCut {
 public:
  AnswerLetGoIfCut(graphql::Response& response, std::shared_ptr<graphql::AnswerBudget::Share>& held,
                   std::size_t bytes, common::sync::OwnThreads threads)
      : response_(response), held_(held), bytes_(bytes), threads_(std::move(threads)) {}
  AnswerLetGoIfCut(const AnswerLetGoIfCut&) = delete;
  AnswerLetGoIfCut& operator=(const AnswerLetGoIfCut&) = delete;
  ~AnswerLetGoIfCut() {
    if (!armed_ || bytes_ < kEncodeOnRuntime) return;
    try {
      // Its share goes last, once it has.
      (void)threads_.post([gone = std::move(response_), held = std::move(held_)]() mutable {
        gone = graphql::Response();
        held.reset();
      });
    } catch (...) {
      // Not handed over: it goes here.
    }
  }
  void done() { armed_ = false; }

 private:
  graphql::Response& response_;
  std::shared_ptr<graphql::AnswerBudget::Share>& held_;
  std::size_t bytes_;
  common::sync::OwnThreads threads_;
  bool armed_ = true;
};

}  // namespace

boost::asio::awaitable<EncodedAnswer> SysGraph::execute_encoded(std::string query) const {
  // The answer's waits for bytes, while it is built and then for its encoding, end together.
  const auto deadline = std::chrono::steady_clock::now() + schema_->options().answer_wait;
  auto response = co_await execute_response(std::move(query));
  std::shared_ptr<graphql::AnswerBudget::Share> held = response.held;
  std::size_t built = held ? held->bytes() : 0;
  // Its bytes are written while the answer is held: as many more as the answer takes, which its
  // encoding does not pass (a value's slot alone is 16 bytes, its encoding a few more than its
  // text), waited for as the answer's own growth is. Refused, the answer is the budget's error.
  graphql::AnswerBudget& budget = schema_->query_answers();
  AnswerLetGoIfCut cut(response, held, built,
                       common::sync::OwnThreads(co_await boost::asio::this_coro::executor));
  const bool room = !held || co_await budget.grow_waiting(*held, 2 * built, deadline);
  cut.done();
  if (!room) {
    graphql::Response built_answer = std::exchange(response, graphql::Response());
    response.errors.push_back({budget.refusal()});
    held.reset();
    if (built >= kEncodeOnRuntime) {
      // Let go where a large answer is written, holding its share until it is gone.
      co_await common::sync::blocking(
          [gone = std::move(built_answer)]() mutable { gone = graphql::Response(); });
    }
    built = 0;
  }
  if (!response.errors.empty()) log_graphql_failure(response.errors, false);
  EncodedAnswer answer;
  // Written into the room the share took for it: the answer's count, which its bytes do not pass.
  // Grown as it was written instead, the text would hold up to twice its length, and three times
  // while it moved, beside the answer.
  if (built < kEncodeOnRuntime) {
    answer.bytes = encode_exec_response(response, built);
    answer.bytes.shrink_to_fit();
  } else {
    // The job owns the answer, so that it is let go there too, and its share until then.
    answer.bytes =
        co_await common::sync::blocking([response = std::move(response), held, built]() mutable {
          auto bytes = encode_exec_response(response, built);
          response = graphql::Response();
          bytes.shrink_to_fit();
          return bytes;
        });
  }
  // Until the reply has left, its bytes are held twice: as they are, without the room the writing
  // left spare, and in the frame the link copies them into while they are still here.
  if (held) held->shrink_to(2 * answer.bytes.size());
  answer.held = std::move(held);
  co_return answer;
}

std::unique_ptr<SysGraphStream> SysGraph::execute_stream(std::string query) const {
  graphql::Request request;
  request.query = std::move(query);
  return std::make_unique<EngineStream>(graphql::execute_stream(schema_, std::move(request)));
}

boost::asio::awaitable<std::optional<SysGraphResult>> SysGraphStream::next() {
  auto response = co_await next_response();
  if (!response) co_return std::nullopt;
  auto result = to_json_map(*response);
  // GraphQL errors were logged with the response.
  if (!result && result.error().kind() != SysGraphErrorKind::GraphQL) {
    log_failure(result.error(), true);
  }
  co_return result;
}

}  // namespace zelkd::core::sys_graph
