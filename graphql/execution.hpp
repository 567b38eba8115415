#pragma once
// Runs requests against a finished schema: `execute` answers one response (queries and
// mutations); `execute_stream` answers a stream of responses, one per event of each subscribed
// root field, and a single response for any other operation. The schema must outlive both.

#include <any>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graphql/answer_budget.hpp"
#include "graphql/error.hpp"
#include "graphql/schema.hpp"

namespace graphql {

struct Request {
  std::string query;
  std::optional<std::string> operation_name;
  Json variables = Json::object();
  // Handed to every resolver as ResolveContext::data.
  std::any data;
  // The parent value of the root fields.
  Resolved root;
};

struct Response {
  Json data = nullptr;
  std::vector<Error> errors;
  Json extensions = Json::object();
  // Set on an answer that several streams share (a field whose items are snapshots, answered once
  // for the streams of one request that were handed the same item): every copy of that answer
  // carries the same token, and no other answer does. A consumer may keep what it makes of an
  // answer for the copies that carry its token.
  std::shared_ptr<const void> shared;
  // What the response takes of its schema's answer budget (`SchemaOptions::
  // max_query_answers_bytes`), given back once the last copy of the response has gone and nothing
  // else holds it: a caller that writes the answer out may keep it with what it wrote, resized to
  // what that takes. Null for a response refused before it was built.
  std::shared_ptr<AnswerBudget::Share> held;

  bool ok() const { return errors.empty(); }
  // {"data", "errors" (when there are any), "extensions" (when not empty)}.
  Json to_json() const;
};

boost::asio::awaitable<Response> execute(const Schema& schema, Request request);

class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // The next response, or nothing once the stream has ended.
  virtual boost::asio::awaitable<std::optional<Response>> next() = 0;
  // The same, read-only: an answer that several streams share (Response::shared) is handed out as
  // it is kept, not copied. Null once the stream has ended.
  virtual boost::asio::awaitable<std::shared_ptr<const Response>> next_shared();
  // When the next response falls due, for a stream of one field whose items are snapshots
  // (`FieldDef::snapshot_items`) on a paced event stream, once it has started; its caller may
  // then wait for that moment itself, with other such streams, and pull with `next_shared_due`.
  virtual std::optional<std::chrono::steady_clock::time_point> due() const { return std::nullopt; }
  // `next_shared` once `due()` has passed and the caller has given the executor its turn.
  virtual boost::asio::awaitable<std::shared_ptr<const Response>> next_shared_due() {
    return next_shared();
  }
};

// Nothing runs until the first `next`. A subscription with several root fields pulls them side
// by side, one event ahead at most for each, and answers whichever is ready first.
std::unique_ptr<ResponseStream> execute_stream(const Schema& schema, Request request);
// The same for a caller whose stream may outlive its own hold on the schema: the stream, and
// every pull it has under way (which runs on past the stream's end until it sees its cancel),
// keeps the schema.
std::unique_ptr<ResponseStream> execute_stream(std::shared_ptr<const Schema> schema,
                                               Request request);

}  // namespace graphql
