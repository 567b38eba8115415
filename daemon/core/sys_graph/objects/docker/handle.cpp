/*
 * Sends the graph's container requests through the shared client, each under a lease from the
 * descriptor budget. The list and inspect calls take the lease, await the whole JSON answer, give
 * the lease back, then check the answer and wrap it in Containers. The stats and logs calls send
 * nothing themselves: they return a stream whose first next() takes the lease and only then pulls.
 * Failures travel as values, so a bad name, a refused lease, a failed request and an ill-shaped
 * answer all reach the caller as a DockerError.
 */
#include "daemon/core/sys_graph/objects/docker/handle.hpp"

#include "daemon/core/sys_graph/objects/docker/container/container.hpp"
#include "daemon/core/sys_graph/objects/docker/stats/stats.hpp"

namespace zelkd::core::sys_graph::objects::docker {

namespace {

using boost::asio::awaitable;
using common::clients::container_path;
using common::clients::QueryParams;

// Absent options give no query at all, while present but empty ones still write their defaults: an
// empty ListContainersOptions becomes all=false and size=false. The overload of to_params is
// picked by T.
template <typename T>
std::optional<QueryParams> params_of(const std::optional<T>& opts) {
  if (!opts) return std::nullopt;
  return to_params(*opts);
}

// A log stream whose answer does not say its framing inspects the container while its own
// connection is held: two descriptors, taken together.
constexpr std::size_t kLogStreamDescriptors = 2;

// `n` descriptors of `share` for a request about to be sent; a failure is the request's error.
awaitable<std::expected<DescriptorLease, DockerError>> docker_descriptors(
    const DescriptorBudget& budget, DescriptorShare share, std::size_t n) {
  // Only the request branch can suspend; the streams' share answers at once.
  auto taken = share == DescriptorShare::Stream ? budget.take_stream(n) : co_await budget.take(n);
  if (!taken)
    co_return std::unexpected(DockerError::not_sent(common::traits::share_error(taken.error())));
  co_return std::move(*taken);
}

// A stream's descriptors, taken at its first pull. Refused, the request is never sent and the
// stream ends with the refusal as its last item.
template <typename Inner>
awaitable<std::optional<DockerError>> hold_for_stream(const DescriptorBudget& budget,
                                                      DescriptorShare share, std::size_t n,
                                                      std::optional<DescriptorLease>& lease,
                                                      std::optional<Inner>& inner) {
  // Every pull comes through here, but a lease already held means the first pull has done the
  // work.
  if (lease) co_return std::nullopt;
  auto taken = co_await docker_descriptors(budget, share, n);
  if (!taken) {
    // Without the inner stream, the following next() finds inner_ empty and reports the end, which
    // is what makes the refusal the last item.
    inner.reset();
    co_return std::move(taken.error());
  }
  lease = std::move(*taken);
  co_return std::nullopt;
}

}  // namespace

awaitable<std::optional<std::expected<StatsRecord, DockerError>>> StatsStream::next() {
  if (refused_) {
    // Taking the error out lets it be delivered once. The refusing constructor leaves inner_
    // empty, so the call after that falls through to the end of the stream.
    auto e = std::exchange(refused_, std::nullopt);
    if (!e) co_return std::nullopt;
    co_return std::unexpected(std::move(*e));
  }
  if (!inner_) co_return std::nullopt;
  if (auto refused = co_await hold_for_stream(*budget_, share_, 1, lease_, inner_)) {
    co_return std::unexpected(std::move(*refused));
  }
  auto item = co_await inner_->next();
  if (!item) co_return std::nullopt;
  // The outer optional says whether the stream goes on, the inner expected whether this item is
  // good. An error does not drop inner_, so the caller may pull again.
  if (!*item) co_return std::unexpected(std::move(item->error()));
  // The record is checked before it is moved into shared, constant storage; a record that fails
  // becomes one JSON error item.
  if (auto ok = check_container_stats(**item); !ok) {
    co_return std::unexpected(DockerError::json(std::move(ok.error())));
  }
  co_return std::make_shared<const common::json::Value>(std::move(**item));
}

awaitable<std::expected<std::vector<Container>, DockerError>> DockerHandle::list_containers(
    std::optional<ListContainersOptions> opts) const {
  // The coroutine's own references keep the client and the budget alive across the suspensions
  // below.
  auto client = client_;
  auto budget = budget_;
  auto lease = co_await docker_descriptors(*budget, DescriptorShare::Request, 1);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  // The lease is replaced by an empty one before the result is looked at, so the descriptor goes
  // back on success and failure alike and is not held while the containers are built.
  auto answer = co_await client->get_json("/containers/json", params_of(opts));
  *lease = DescriptorLease();
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!answer->is_array()) {
    co_return std::unexpected(DockerError::json(common::json::invalid_type(*answer, "a sequence")));
  }
  std::vector<Container> out;
  out.reserve(answer->size());
  for (auto& element : *answer) {
    // One ill-formed element fails the whole call; the containers built so far are discarded
    // rather than returned as a partial list.
    if (auto ok = check_container_summary(element); !ok) {
      co_return std::unexpected(DockerError::json(std::move(ok.error())));
    }
    // Moving the element avoids copying its JSON. The handle is copied here, after the awaits, so
    // it must still exist when the answer arrives.
    out.push_back(
        Container::summary(std::make_shared<const common::json::Value>(std::move(element)), *this));
  }
  co_return out;
}

awaitable<std::expected<Container, DockerError>> DockerHandle::inspect_container(
    std::string name, std::optional<InspectContainerOptions> opts) const {
  auto client = client_;
  auto budget = budget_;
  // The path is built before the lease is taken, so a name that gives no path neither waits for a
  // descriptor nor uses one.
  auto path = container_path(name, "/json");
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto lease = co_await docker_descriptors(*budget, DescriptorShare::Request, 1);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  auto answer = co_await client->get_json(std::move(*path), params_of(opts));
  *lease = DescriptorLease();
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (auto ok = check_container_inspect(*answer); !ok) {
    co_return std::unexpected(DockerError::json(std::move(ok.error())));
  }
  co_return Container::inspect(std::make_shared<const common::json::Value>(std::move(*answer)),
                               *this);
}

StatsStream DockerHandle::stats(std::string name, std::optional<StatsOptions> opts) const {
  auto path = container_path(name, "/stats");
  if (!path) return StatsStream(std::move(path.error()));
  std::optional<QueryParams> params;
  if (opts) {
    // Both switches are written out once options are given: the struct's defaults become
    // stream=false and one-shot=true.
    params = QueryParams{{"stream", opts->stream ? "true" : "false"},
                         {"one-shot", opts->one_shot ? "true" : "false"}};
  }
  const bool lives_on = opts && opts->stream;
  return StatsStream(client_->json_stream(std::move(*path), std::move(params)), budget_,
                     lives_on ? DescriptorShare::Stream : DescriptorShare::Request);
}

LogStream DockerHandle::logs(std::string name, std::optional<LogsOptions> opts) const {
  auto path = container_path(name, "/logs");
  if (!path) return LogStream(std::move(path.error()));
  // Asked only when the answer cannot tell its framing by itself.
  auto inspection = container_path(name, "/json");
  return LogStream(client_->log_stream(std::move(*path), params_of(opts),
                                       inspection ? std::move(*inspection) : std::string()),
                   budget_);
}

awaitable<std::optional<std::expected<LogFrame, DockerError>>> LogStream::next() {
  if (refused_) {
    auto e = std::exchange(refused_, std::nullopt);
    if (!e) co_return std::nullopt;
    co_return std::unexpected(std::move(*e));
  }
  if (!inner_) co_return std::nullopt;
  // Logs draw on the streams' share whether or not they follow, so with fewer than two descriptors
  // free the stream is refused at once instead of waiting.
  if (auto refused = co_await hold_for_stream(*budget_, DescriptorShare::Stream,
                                              kLogStreamDescriptors, lease_, inner_)) {
    co_return std::unexpected(std::move(*refused));
  }
  // Frames, errors and the end pass through unchanged; unlike statistics records, frames get no
  // further check here.
  co_return co_await inner_->next();
}

}  // namespace zelkd::core::sys_graph::objects::docker
