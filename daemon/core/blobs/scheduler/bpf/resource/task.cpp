/*
 * Runs one background task per BPF map and ties its life to a mountable resource.
 * `BpfTaskResource::mount` awaits the task's `setup`, which finds the map by name in the shared
 * BPF object under that object's mutex, and then spawns `run` on the executor. `unmount` aborts
 * the spawned work, waits until it has really ended and only then lets the task drop what `setup`
 * made. The builders at the end check that the needed parts are present and assemble task and
 * resource.
 */
#include "daemon/core/blobs/scheduler/bpf/resource/task.hpp"

#include "common/log/logger.hpp"
#include "common/sync/abort_wait.hpp"
#include "common/text/utf8.hpp"
#include "daemon/core/blobs/scheduler/bpf/dump/dump.hpp"

namespace zelkd::core::blobs::scheduler::bpf::resource {

namespace {

constexpr std::string_view kTaskResTarget =
    "zelkd::core::blobs::scheduler::bpf::resource::task::resource";
constexpr std::string_view kRbTarget =
    "zelkd::core::blobs::scheduler::bpf::resource::task::maps::ring_buf";
constexpr std::string_view kDsTarget =
    "zelkd::core::blobs::scheduler::bpf::resource::task::maps::data_sec";

// The two switches are independent. Both `setup` methods call this before looking up the map, so
// the dumps appear even when the map turns out to be missing.
void run_dumps(const TaskSwitches& d, const common::objects::schema::SymTab& tab) {
  if (d.dump_sym_tab) dump::sym_tab(tab);
  if (d.dump_sym_tab_tree) dump::sym_tab_tree(tab);
}

}  // namespace

// Both rows consist of the source alone, so a task error reads exactly like the error it wraps.
constexpr common::traits::ErrorRow<TaskErrorKind> kTaskRows[] = {
    {TaskErrorKind::Io, "Io", "{source}"},
    {TaskErrorKind::Slab, "Slab", "{source}"},
};
static_assert(common::traits::error_table_ok(kTaskRows));
// The kind's value is ignored; its type selects the overload.
std::span<const common::traits::ErrorRow<TaskErrorKind>> error_rows(TaskErrorKind) {
  return kTaskRows;
}

// The placeholder receives the option's name, as in "Missing BPF Task Resource Builder Option:
// blob_id."
constexpr common::traits::ErrorRow<BpfTaskResourceBuilderErrorKind> kBuilderRows[] = {
    {BpfTaskResourceBuilderErrorKind::MissingOption, "MissingOption",
     "Missing BPF Task Resource Builder Option: {}."},
};
static_assert(common::traits::error_table_ok(kBuilderRows));
std::span<const common::traits::ErrorRow<BpfTaskResourceBuilderErrorKind>> error_rows(
    BpfTaskResourceBuilderErrorKind) {
  return kBuilderRows;
}

// `id_` is built from the member `name_` because the parameter has been moved from by then, so
// `name_` must be declared before `id_` in the class. BLOB "b1" with map "events" gives
// "ring_buf_task_b1_events". `name_` keeps the raw bytes for the map lookup, while the id is made
// printable for logs.
BpfRingBufTask::BpfRingBufTask(std::string blob_id, std::string name,
                               std::shared_ptr<SharedBpfObject> object,
                               std::shared_ptr<const common::objects::schema::SymTab> sym_tab,
                               std::shared_ptr<receiver::BpfReceiverEndpoint> endpoint,
                               RingBufSwitches rb, TaskSwitches dumps)
    : name_(std::move(name)),
      id_("ring_buf_task_" + blob_id + "_" + common::text::to_lossy_utf8(name_)),
      object_(std::move(object)),
      sym_tab_(std::move(sym_tab)),
      endpoint_(std::move(endpoint)),
      rb_(rb),
      dumps_(dumps) {}

boost::asio::awaitable<std::expected<void, TaskError>> BpfRingBufTask::setup() {
  auto log = common::log::get(kRbTarget);
  log->info("Creating a task handle for BPF ring buffer task: {}", id_);
  run_dumps(dumps_, *sym_tab_);
  // Held until this coroutine returns, so the map pointer and its descriptor are used while the
  // object is locked.
  auto guard = co_await object_->mutex.lock();
  struct bpf_map* map = object_->object.get_map(name_);
  // A missing map is not a failure: the mount goes ahead without a handle, `run` returns at once
  // and `unmount` logs a warning.
  if (map == nullptr) {
    log->warn(
        "Failed to setup handle for BPF ring buffer task: {}. Map: {} is missing from the "
        "BPF object.",
        id_, common::text::to_lossy_utf8(name_));
    // Drops a handle left from an earlier `setup`, so `run` can't work with a stale one.
    handle_.reset();
    co_return std::expected<void, TaskError>{};
  }
  // The descriptor belongs to the BPF object and is not a duplicate, so it is valid only while
  // that object stays open; the task's `object_` reference helps to keep it so.
  auto handle = BpfRingBufTaskHandle::try_new(bpf_map__fd(map), sym_tab_, endpoint_, rb_);
  if (!handle) co_return std::unexpected(TaskError::io(std::move(handle.error())));
  handle_ = std::move(*handle);
  co_return std::expected<void, TaskError>{};
}

boost::asio::awaitable<void> BpfRingBufTask::run() {
  if (!handle_) {
    common::log::get(kRbTarget)->info("BPF ring buffer task handle is not set for task: {}", id_);
    co_return;
  }
  // The handle must outlive this await, which is why the resource waits for `run` to end before it
  // calls the task's `unmount`.
  co_await handle_->run();
}

boost::asio::awaitable<void> BpfRingBufTask::unmount() {
  auto log = common::log::get(kRbTarget);
  log->info("Dropping the task handle for BPF ring buffer task: {}", id_);
  if (!handle_) {
    log->warn("The BPF ring buffer task: {} is missing its task handle.", id_);
    co_return;
  }
  handle_.reset();
}

// The id follows the ring buffer task's pattern, for example "data_sec_task_b1_.bss", and likewise
// relies on `name_` being initialized before `id_`.
BpfDataSecTask::BpfDataSecTask(std::string blob_id, std::string name,
                               std::shared_ptr<SharedBpfObject> object,
                               std::shared_ptr<const common::objects::schema::SymTab> sym_tab,
                               std::optional<toml::table> options, TaskSwitches dumps)
    : name_(std::move(name)),
      id_("data_sec_task_" + blob_id + "_" + common::text::to_lossy_utf8(name_)),
      object_(std::move(object)),
      sym_tab_(std::move(sym_tab)),
      options_(std::move(options)),
      dumps_(dumps) {}

boost::asio::awaitable<std::expected<void, TaskError>> BpfDataSecTask::setup() {
  auto log = common::log::get(kDsTarget);
  log->info("Creating a task handle for BPF data sec task: {}", id_);
  run_dumps(dumps_, *sym_tab_);
  // The lock covers the slab's allocation and the writing of options too, as it lasts until the
  // return.
  auto guard = co_await object_->mutex.lock();
  struct bpf_map* map = object_->object.get_map(name_);
  if (map == nullptr) {
    log->warn(
        "Failed to setup handle for BPF data sec task: {}. Map: {} is missing from the BPF "
        "object.",
        id_, common::text::to_lossy_utf8(name_));
    co_return std::expected<void, TaskError>{};
  }
  // With no symbols there is nothing to lay over the map, so the task mounts without a slab and
  // any options are left unwritten.
  if (sym_tab_->table().empty()) {
    log->info("Skipping setup of handle for BPF data sec task: {}. Empty symbol table.", id_);
    co_return std::expected<void, TaskError>{};
  }
  auto slab = slabs::DataSecSlab::alloc(map, sym_tab_);
  if (!slab) co_return std::unexpected(TaskError::slab(std::move(slab.error())));
  // Options are written while the slab is still a local: if that fails, the slab is destroyed on
  // return and `slab_` is not touched.
  if (options_) {
    if (auto w = slab->write_opts(*options_); !w) {
      // Logged before the error is moved into the `TaskError` below.
      log->error("Failed to write bind options to BPF data sec task: {}. Received error: {}", id_,
                 w.error().display());
      co_return std::unexpected(TaskError::slab(std::move(w.error())));
    }
  }
  slab_.emplace(std::move(*slab));
  co_return std::expected<void, TaskError>{};
}

boost::asio::awaitable<void> BpfDataSecTask::unmount() {
  auto log = common::log::get(kDsTarget);
  log->info("Dropping the task handle for BPF data sec task: {}", id_);
  // Reached without a slab when `setup` found no map or an empty symbol table; that is reported
  // but is not an error.
  if (!slab_) {
    log->warn("The BPF data sec task: {} is missing its task handle.", id_);
    co_return;
  }
  slab_.reset();
}

template <typename Task>
boost::asio::awaitable<std::expected<void, TaskError>> BpfTaskResource<Task>::mount() {
  auto log = common::log::get(kTaskResTarget);
  log->info("Mounting BPF task: {}", task_->id());
  // Awaited here rather than in the spawned work, so a setup error reaches the caller of `mount`.
  // In that case nothing is spawned and no abort handle is stored.
  if (auto r = co_await task_->setup(); !r) {
    log->error("Failed to mount BPF task: {}. Received error: {}", task_->id(),
               r.error().display());
    co_return std::unexpected(r.error());
  }
  auto task = task_;
  // The task is passed as a parameter, not captured: parameters are kept in the coroutine's frame,
  // whereas captures live in the lambda, which is gone once `mount` returns while the body is
  // still running. The shared pointer also keeps the task alive until the body ends.
  auto body = [](std::shared_ptr<Task> t) -> boost::asio::awaitable<void> { co_await t->run(); };
  // Just the abort handle is kept; `unmount` uses it both to stop the work and to learn that it
  // has ended.
  abort_ = common::sync::spawn(executor_, body(std::move(task))).abort_handle();
  co_return std::expected<void, TaskError>{};
}

template <typename Task>
boost::asio::awaitable<std::expected<void, TaskError>> BpfTaskResource<Task>::unmount() {
  auto log = common::log::get(kTaskResTarget);
  log->info("Unmounting BPF task: {}", task_->id());
  // Empties the member, so a second unmount, or one after a failed first mount, stops at the
  // warning below and does not touch the task.
  auto abort = std::exchange(abort_, std::nullopt);
  if (!abort) {
    log->warn("The abort handle is missing for BPF task: {}", task_->id());
    co_return std::expected<void, TaskError>{};
  }
  // Wakes when the task ends, or after the check period to abort it again.
  while (!co_await common::sync::abort_and_wait(*abort, check_period_)) {
    // There is no limit on the number of rounds: unmounting takes as long as the task needs to
    // stop, with one such line for each period that passes.
    log->info("BPF task: {} has not finished yet. Trying again in {} ms.", task_->id(),
              check_period_.count());
  }
  log->info("BPF task: {} has finished and will now be unmounted.", task_->id());
  // Must come after the loop, since it destroys the state that `run` works on.
  co_await task_->unmount();
  log->info("Successfully unmounted BPF task: {}", task_->id());
  co_return std::expected<void, TaskError>{};
}

// The template's members are defined in this source file, so other sources can link only against
// the instantiations listed here. A new task type needs its own line and has to offer `id`,
// `setup`, `run` and `unmount`.
template class BpfTaskResource<BpfRingBufTask>;
template class BpfTaskResource<BpfDataSecTask>;

// Callable on an rvalue builder because it moves the parts out. The first gap in the order below
// is the one reported: with both `name` and `object` unset, the error names "name". All checks
// come before the first move, so a failed build leaves the builder's parts in place.
std::expected<BpfRingBufTaskResource, BpfTaskResourceBuilderError>
BpfRingBufTaskResourceBuilder::build(boost::asio::any_io_executor executor) && {
  if (!blob_id) return std::unexpected(BpfTaskResourceBuilderError("blob_id"));
  if (!name) return std::unexpected(BpfTaskResourceBuilderError("name"));
  if (!object) return std::unexpected(BpfTaskResourceBuilderError("object"));
  if (!sym_tab) return std::unexpected(BpfTaskResourceBuilderError("sym_tab"));
  if (!receiver_endpoint) return std::unexpected(BpfTaskResourceBuilderError("receiver_endpoint"));
  // `rb` and `dumps` are passed on unchecked, as they are plain switches that hold a value in any
  // case.
  auto task =
      std::make_shared<BpfRingBufTask>(std::move(*blob_id), std::move(*name), std::move(object),
                                       std::move(sym_tab), std::move(receiver_endpoint), rb, dumps);
  return BpfRingBufTaskResource(std::move(executor), std::move(task));
}

std::expected<BpfDataSecTaskResource, BpfTaskResourceBuilderError>
BpfDataSecTaskResourceBuilder::build(boost::asio::any_io_executor executor) && {
  if (!blob_id) return std::unexpected(BpfTaskResourceBuilderError("blob_id"));
  if (!name) return std::unexpected(BpfTaskResourceBuilderError("name"));
  if (!object) return std::unexpected(BpfTaskResourceBuilderError("object"));
  if (!sym_tab) return std::unexpected(BpfTaskResourceBuilderError("sym_tab"));
  // `options` is not checked because it may be absent; `setup` then skips writing options to the
  // slab.
  auto task =
      std::make_shared<BpfDataSecTask>(std::move(*blob_id), std::move(*name), std::move(object),
                                       std::move(sym_tab), std::move(options), dumps);
  return BpfDataSecTaskResource(std::move(executor), std::move(task));
}

}  // namespace zelkd::core::blobs::scheduler::bpf::resource
