// Stream execution: one lazily started stream of responses per subscribed root field, merged
// when there are several; any other operation answers once.

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/sync/blocking.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/task.hpp"
#include "common/sync/timer.hpp"
#include "graphql/execution.hpp"
#include "graphql/executor.hpp"
#include "graphql/internal.hpp"
#include "graphql/snapshot_answers.hpp"
#include "graphql/stream_count.hpp"

namespace graphql {

namespace {

using boost::asio::awaitable;
using internal::Prepared;

Response error_response(std::string message, const ast::Field& at, const std::string& key) {
  Response r;
  Error e;
  e.message = std::move(message);
  e.locations.push_back(at.loc);
  e.path.emplace_back(key);
  r.errors.push_back(std::move(e));
  return r;
}

// Lets go of `response`, on the blocking pool when it is large; another holder keeps it all the
// same, and lets go of it where it does.
awaitable<void> let_go(std::shared_ptr<const Response> response) {
  if (!response || !response->held || response->held->bytes() < internal::kLetGoOnRuntime)
    co_return;
  co_await common::sync::blocking([gone = std::move(response)]() mutable { gone.reset(); });
}

// Answers one response and ends: a request error, or a query or mutation.
class SingleStream : public ResponseStream {
 public:
  SingleStream(const Schema& schema, std::shared_ptr<Prepared> prepared)
      : schema_(&schema), prepared_(std::move(prepared)) {}
  explicit SingleStream(Response response) : schema_(nullptr), ready_(std::move(response)) {}

  awaitable<std::optional<Response>> next() override {
    if (done_) co_return std::nullopt;
    done_ = true;
    if (ready_) co_return std::move(*ready_);
    co_return co_await internal::run(*schema_, std::move(prepared_));
  }

 private:
  const Schema* schema_;
  std::shared_ptr<Prepared> prepared_;
  std::optional<Response> ready_;
  bool done_ = false;
};

// The responses of one subscribed root field.
class FieldStream : public ResponseStream {
  using Clock = std::chrono::steady_clock;

 public:
  // `answers`: the shared answers of this request's snapshot fields (null when it has none).
  // `budget`: the subscription's part of the event answers' budget, shared by its fields.
  FieldStream(const Schema& schema, std::shared_ptr<const Prepared> prepared, const TypeDef& root,
              std::string key, std::vector<const ast::Field*> fields,
              std::shared_ptr<internal::SnapshotAnswers::Request> answers,
              std::shared_ptr<AnswerBudget> budget)
      : schema_(schema),
        prepared_(std::move(prepared)),
        root_(root),
        key_(std::move(key)),
        fields_(std::move(fields)),
        answers_(std::move(answers)),
        budget_(std::move(budget)) {}

  ~FieldStream() override {
    // The last stream of its request takes the answers that its snapshot fields kept: large ones
    // are let go on the blocking pool, not on the thread that ends the stream (a runtime thread,
    // whose other tasks would wait for the freeing). The pool's handle, unlike an executor, may be
    // kept and used after the runtime has ended, where it runs nothing and the answers go here.
    if (!answers_ || answers_.use_count() != 1) return;
    std::vector<std::shared_ptr<const Response>> kept = answers_->forget_all();
    std::size_t bytes = 0;
    for (const auto& response : kept) bytes += response->held ? response->held->bytes() : 0;
    if (bytes < internal::kLetGoOnRuntime) return;
    (void)let_go_.post([gone = std::move(kept)]() mutable { gone.clear(); });
  }

  awaitable<std::optional<Response>> next() override {
    auto answer = co_await pull(false);
    if (!answer) co_return std::nullopt;
    if (answer->shared) co_return *answer->shared;
    co_return std::move(*answer->own);
  }

  awaitable<std::shared_ptr<const Response>> next_shared() override {
    co_return shared_of(co_await pull(false));
  }

  // Only a snapshot field's streams: their answers are shared, so a caller waking many of them
  // together resolves each request once.
  std::optional<std::chrono::steady_clock::time_point> due() const override {
    if (ended_ || !shared_ || !events_) return std::nullopt;
    const auto due = events_->due();
    if (!due) return due;
    return std::max(*due, rest_until_);
  }

  awaitable<std::shared_ptr<const Response>> next_shared_due() override {
    co_return shared_of(co_await pull(true));
  }

 private:
  // One item's answer: its own, or the one the streams of its request share.
  struct Answer {
    std::optional<Response> own;
    std::shared_ptr<const Response> shared;
  };

  static Answer own(Response response) { return Answer{std::move(response), nullptr}; }

  static std::shared_ptr<const Response> shared_of(std::optional<Answer> answer) {
    if (!answer) return nullptr;
    if (answer->shared) return std::move(answer->shared);
    return std::make_shared<const Response>(std::move(*answer->own));
  }

  // `due`: the caller has seen the next item fall due (`due()`) and taken its turn.
  awaitable<std::optional<Answer>> pull(bool due) {
    if (ended_) co_return std::nullopt;
    // Before the stream starts nothing can have fallen due: the first item waits as usual.
    const bool taken = due && started_;
    const ast::Field& node = *fields_[0];
    if (!started_) {
      started_ = true;
      let_go_ = common::sync::OwnThreads(co_await boost::asio::this_coro::executor);
      def_ = root_.field(node.name);
      if (!def_) {
        ended_ = true;
        co_return own(error_response(
            fmt::format("Cannot query field \"{}\" on type \"{}\".", node.name, root_.name), node,
            key_));
      }
      auto args = co_await internal::take_arguments(schema_, *def_, node, prepared_);
      if (args.error) {
        ended_ = true;
        co_return own(error_response(std::move(*args.error), node, key_));
      }
      args_ = std::move(args.values);
      args_read_ = std::move(args.read);
      if (!def_->subscribe) {
        ended_ = true;
        co_return own(error_response(
            fmt::format("Subscription field \"{}\" has no event source.", def_->name), node, key_));
      }
      const ResolveContext ctx{schema_, root_, *def_,           prepared_->root,
                               args_,   node,  prepared_->data, args_read_};
      auto events = co_await def_->subscribe(ctx);
      if (!events) {
        ended_ = true;
        co_return own(error_response(std::move(events.error()), node, key_));
      }
      events_ = std::move(*events);
      if (def_->snapshot_items && answers_) shared_ = answers_->slot(key_);
    }
    if (!taken && rest_until_ > Clock::now())
      co_await common::sync::sleep(rest_until_ - Clock::now());
    auto item = taken ? co_await events_->next_due() : co_await events_->next();
    if (!item) {
      ended_ = true;
      events_.reset();
      co_return std::nullopt;
    }
    const auto built_from = Clock::now();
    auto answer = co_await respond(std::move(*item));
    // A stream already past its next deadline once its answer is built (the answer took longer
    // than its interval) rests as long as the answer took before its next item: it is paced to
    // what it can deliver, never building back to back and holding a thread others wait for.
    const auto built = Clock::now();
    const auto next = events_->due();
    rest_until_ = next && *next <= built ? built + (built - built_from) : Clock::time_point{};
    co_return answer;
  }

  awaitable<Answer> respond(Resolved item) {
    const ast::Field& node = *fields_[0];
    if (item.kind() == Resolved::Kind::Error) {
      co_return own(error_response(item.message(), node, key_));
    }
    // An item another stream of this request has answered already: its answer is this one's too.
    const std::shared_ptr<const void> snapshot =
        shared_ && item.kind() == Resolved::Kind::Object ? item.object() : nullptr;
    if (snapshot) {
      if (auto answered = shared_->find(snapshot))
        co_return Answer{std::nullopt, std::move(answered)};
      // The answer of an older item is no one's to take any more: it goes (and its bytes with it,
      // unless an event still holds them) before the new one takes its own.
      co_await let_go(shared_->forget_other(snapshot));
    }
    // An event's answer draws from its subscription's part of the event answers' bytes, and keeps
    // it for as long as the answer, or an event written from it, is kept. It never waits for
    // bytes: past its part, it is refused at once.
    internal::Executor exec(schema_, prepared_, budget_.get());
    exec.adopt_caches(std::exchange(caches_, {}));
    exec.path().emplace_back(key_);
    Response response;
    // Outside the try: what a refused answer had built is let go below, not as the refusal unwinds.
    Json value;
    internal::LetGoIfCut cut(exec, value,
                             common::sync::OwnThreads(co_await boost::asio::this_coro::executor));
    std::optional<std::string> refusal;
    try {
      const bool ok =
          co_await exec.complete(*def_->type, root_, *def_, fields_, std::move(item), value);
      if (ok) {
        response.data = Json::object();
        response.data[key_] = std::move(value);
      }
      response.errors = std::move(exec.errors());
      response.held = exec.take_share();
      caches_ = exec.take_caches();
    } catch (const internal::ResponseTooLarge& e) {
      refusal = internal::too_large_message(schema_, e);
    } catch (const internal::AnswersOverBudget&) {
      refusal = budget_->refusal();
    }
    cut.done();
    if (refusal) {
      co_await internal::let_go_refused(exec, std::move(value));
      Response r;
      r.errors.push_back({std::move(*refusal)});
      co_return own(std::move(r));
    }
    if (!snapshot) co_return own(std::move(response));
    response.shared = std::make_shared<const char>('\0');
    auto kept = std::make_shared<const Response>(std::move(response));
    shared_->store(snapshot, kept);
    co_return Answer{std::nullopt, std::move(kept)};
  }

  const Schema& schema_;
  std::shared_ptr<const Prepared> prepared_;
  const TypeDef& root_;
  std::string key_;
  std::vector<const ast::Field*> fields_;
  const FieldDef* def_ = nullptr;
  Json args_;
  std::shared_ptr<const void> args_read_;
  std::unique_ptr<EventStream> events_;
  // How this field's selection groups and what its fields' arguments are, kept from one event to
  // the next.
  internal::Executor::Caches caches_;
  // The answers of the snapshot fields of the requests alike to this one, held so that a request
  // alike started later finds them.
  std::shared_ptr<internal::SnapshotAnswers::Request> answers_;
  // The answers this field's streams of the same request share, when its items are snapshots.
  std::shared_ptr<internal::SnapshotAnswers::Slot> shared_;
  std::shared_ptr<AnswerBudget> budget_;
  // The blocking pool of the runtime where the stream was first pulled: where what it keeps is let
  // go when it ends.
  common::sync::OwnThreads let_go_;
  bool started_ = false;
  bool ended_ = false;
  // Before this, the next item is not taken: the stream rests after an answer that took longer
  // than its interval.
  Clock::time_point rest_until_{};
};

// Several field streams pulled side by side: each has at most one pull outstanding, started
// when its previous response was handed on.
class MergedStream : public ResponseStream {
 public:
  // `keep`: what the children read, held until the last pull has ended (none: the caller's).
  MergedStream(std::vector<std::unique_ptr<ResponseStream>> children,
               std::shared_ptr<const void> keep)
      : shared_(std::make_shared<Shared>()) {
    shared_->keep = std::move(keep);
    for (auto& c : children) shared_->children.push_back(std::move(c));
    live_ = shared_->children.size();
    pulls_.resize(live_);
  }
  ~MergedStream() override {
    for (auto& p : pulls_) p.abort();
  }

  awaitable<std::optional<Response>> next() override {
    const auto executor = co_await boost::asio::this_coro::executor;
    if (!armed_) {
      armed_ = true;
      for (std::size_t i = 0; i < pulls_.size(); ++i) arm(executor, i);
    }
    while (live_ > 0) {
      std::optional<std::pair<std::size_t, std::optional<Response>>> ready;
      {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->ready.empty()) {
          ready = std::move(shared_->ready.front());
          shared_->ready.pop_front();
        }
      }
      if (!ready) {
        co_await shared_->notify.notified();
        continue;
      }
      if (!ready->second) {
        --live_;  // that field's stream ended
        continue;
      }
      arm(executor, ready->first);
      co_return std::move(ready->second);
    }
    co_return std::nullopt;
  }

 private:
  // Held by the stream and by each pull, which may run on past the stream's end (its abort is
  // seen at its next wait).
  struct Shared {
    std::shared_ptr<const void> keep;  // before the children, which go first
    std::vector<std::unique_ptr<ResponseStream>> children;
    std::mutex mutex;
    std::deque<std::pair<std::size_t, std::optional<Response>>> ready;
    common::sync::Notify notify;
  };

  static awaitable<void> pull(std::shared_ptr<Shared> shared, std::size_t index) {
    auto response = co_await shared->children[index]->next();
    {
      std::lock_guard lock(shared->mutex);
      shared->ready.emplace_back(index, std::move(response));
    }
    shared->notify.notify_one();
  }

  void arm(const boost::asio::any_io_executor& executor, std::size_t index) {
    pulls_[index] = common::sync::spawn(executor, pull(shared_, index));
  }

  std::shared_ptr<Shared> shared_;
  std::vector<common::sync::JoinHandle<void>> pulls_;
  std::size_t live_ = 0;
  bool armed_ = false;
};

// Prepares at the first pull, so that nothing runs before it.
class LazyStream : public ResponseStream {
 public:
  // `keep`: the schema's owner, held by the stream and its pulls (none: the caller keeps it).
  LazyStream(const Schema& schema, Request request, std::shared_ptr<const void> keep = nullptr)
      : keep_(std::move(keep)), schema_(schema), request_(std::move(request)) {}

  awaitable<std::optional<Response>> next() override {
    if (!inner_) inner_ = co_await start();
    co_return co_await inner_->next();
  }

  awaitable<std::shared_ptr<const Response>> next_shared() override {
    if (!inner_) inner_ = co_await start();
    co_return co_await inner_->next_shared();
  }

  std::optional<std::chrono::steady_clock::time_point> due() const override {
    return inner_ ? inner_->due() : std::nullopt;
  }

  // Handed straight on, without a frame of its own: it is pulled once per tick. Nothing falls due
  // before the stream has started, so a pull before then is the first one.
  awaitable<std::shared_ptr<const Response>> next_shared_due() override {
    if (!inner_) return next_shared();
    return inner_->next_shared_due();
  }

 private:
  awaitable<std::unique_ptr<ResponseStream>> start() {
    // Each part behind its length, so that no two requests read alike.
    const std::string operation =
        request_.operation_name
            ? fmt::format("{}:{}", request_.operation_name->size(), *request_.operation_name)
            : std::string("none");
    const std::string variables = request_.variables.dump();
    std::string identity = fmt::format("{}:{}{}:{}:{}", request_.query.size(), request_.query,
                                       operation, variables.size(), variables);
    auto prepared = co_await internal::prepare_off_runtime(schema_, std::move(request_));
    if (!prepared) co_return std::make_unique<SingleStream>(std::move(prepared.error()));
    const ast::Operation& op = *(*prepared)->operation;
    if (op.type != ast::OperationType::Subscription) {
      co_return std::make_unique<SingleStream>(schema_, std::move(*prepared));
    }
    const TypeDef& root = *schema_.root(ast::OperationType::Subscription);
    internal::Executor exec(schema_, *prepared);
    const auto& grouped = exec.collect_root(root, op.selection_set);
    // Each root field is a stream with an event source of its own: bounded per subscription and
    // for all of them together.
    const SchemaOptions& options = schema_.options();
    const std::size_t count = grouped.groups.size();
    if (count > options.max_subscription_fields) {
      co_return refused(
          fmt::format("The subscription selects {} root fields; at most {} are allowed.", count,
                      options.max_subscription_fields),
          op);
    }
    auto lease = schema_.stream_count().take(count, options.max_subscription_streams);
    if (!lease) {
      co_return refused(fmt::format("The subscription's {} root fields would pass the {} "
                                    "subscription streams that may run at once.",
                                    count, options.max_subscription_streams),
                        op);
    }
    lease_.emplace(std::move(*lease));
    // The identity is kept once for the request, not by each of its streams.
    std::shared_ptr<internal::SnapshotAnswers::Request> answers;
    for (const auto& [key, fields] : grouped.groups) {
      const FieldDef* def = root.field(fields[0]->name);
      if (def && def->snapshot_items) {
        answers = schema_.snapshot_answers().request(std::move(identity));
        break;
      }
    }
    // The subscription's answers and events draw from a part of their own: one that asks for more
    // than its part while the others hold the rest is refused, not a small one beside it.
    auto budget = schema_.event_answers().part();
    std::vector<std::unique_ptr<ResponseStream>> streams;
    streams.reserve(count);
    for (const auto& [key, fields] : grouped.groups) {
      streams.push_back(std::make_unique<FieldStream>(schema_, *prepared, root, std::string(key),
                                                      fields, answers, budget));
    }
    if (streams.size() == 1) co_return std::move(streams[0]);
    co_return std::make_unique<MergedStream>(std::move(streams), keep_);
  }

  static std::unique_ptr<ResponseStream> refused(std::string message, const ast::Operation& op) {
    Response r;
    r.errors.push_back({std::move(message), {op.loc}});
    return std::make_unique<SingleStream>(std::move(r));
  }

  // Before everything that reads the schema, which goes first.
  const std::shared_ptr<const void> keep_;
  const Schema& schema_;
  Request request_;
  // The request's share of the schema's streams, for as long as they run.
  std::optional<internal::StreamCount::Lease> lease_;
  std::unique_ptr<ResponseStream> inner_;
};

}  // namespace

awaitable<std::shared_ptr<const Response>> ResponseStream::next_shared() {
  auto response = co_await next();
  if (!response) co_return nullptr;
  co_return std::make_shared<const Response>(std::move(*response));
}

std::unique_ptr<ResponseStream> execute_stream(const Schema& schema, Request request) {
  return std::make_unique<LazyStream>(schema, std::move(request));
}

std::unique_ptr<ResponseStream> execute_stream(std::shared_ptr<const Schema> schema,
                                               Request request) {
  const Schema& held = *schema;
  return std::make_unique<LazyStream>(held, std::move(request), std::move(schema));
}

}  // namespace graphql
