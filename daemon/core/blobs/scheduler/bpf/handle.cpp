/*
 * Carries one BLOB from start to stop. init() starts the receiver and mounts the BLOB's directory
 * in the resource tree, keeping a weak reference that launch() needs later, so init() must succeed
 * first. launch() reads the object unlocked, then takes the BLOB, receiver and index locks in that
 * order and leaves the work to inner_launch(). Slow steps run as blocking jobs that own their
 * data. A launch that fails midway leaves its mounted resources in the tree, where clean() finds
 * them.
 */
#include "daemon/core/blobs/scheduler/bpf/handle.hpp"

#include <bpf/btf.h>

#include "common/log/logger.hpp"
#include "common/sync/blocking.hpp"
#include "common/text/utf8.hpp"
#include "daemon/core/blobs/scheduler/bpf/bind/bind.hpp"
#include "daemon/core/blobs/scheduler/bpf/obj.hpp"
#include "daemon/core/blobs/scheduler/bpf/resource/progs.hpp"
#include "daemon/core/blobs/scheduler/bpf/resource/task.hpp"

namespace zelkd::core::blobs::scheduler::bpf {

namespace {

// Failures of the resource tree itself are logged under kIndexTarget, the rest of this code's own
// messages mostly under kTarget.
constexpr std::string_view kTarget = "zelkd::core::blobs::scheduler::bpf::handle";
constexpr std::string_view kIndexTarget = "zelkd::core::blobs::scheduler::bpf::resource::index";

using common::objects::blob::Blob;
using Error = BpfLaunchHandleError;

}  // namespace

// The detail given to BpfLaunchHandleError fills the {}. BindMap with detail "x" displays "Failed
// to bind BPF map: x"; rows without {} are raised with an empty detail.
constexpr common::traits::ErrorRow<BpfLaunchHandleErrorKind> kLaunchRows[] = {
    {BpfLaunchHandleErrorKind::LibbpfError, "LibbpfError", "libbpf error: {}"},
    {BpfLaunchHandleErrorKind::MissingBpfObject, "MissingBpfObject", "Missing BPF object."},
    {BpfLaunchHandleErrorKind::MissingBpfFilesystem, "MissingBpfFilesystem",
     "Missing BPF filesystem."},
    {BpfLaunchHandleErrorKind::BuildTaskResource, "BuildTaskResource",
     "Failed to build BPF task resource: {}"},
    {BpfLaunchHandleErrorKind::MountProgramResource, "MountProgramResource",
     "Failed to mount BPF program resource: {}"},
    {BpfLaunchHandleErrorKind::BindMap, "BindMap", "Failed to bind BPF map: {}"},
    {BpfLaunchHandleErrorKind::MountTaskResource, "MountTaskResource",
     "Failed to mount BPF task resource: {}"},
    {BpfLaunchHandleErrorKind::UnsafeName, "UnsafeName", "Unsafe BPF object name: {}"},
};
// A table that error_table_ok rejects stops the build, so a row added or changed here is checked
// before anything runs.
static_assert(common::traits::error_table_ok(kLaunchRows));
// The argument's value is unused; its type alone picks this overload. The span points at a
// constant with static storage, so it stays valid after the call.
std::span<const common::traits::ErrorRow<BpfLaunchHandleErrorKind>> error_rows(
    BpfLaunchHandleErrorKind) {
  return kLaunchRows;
}

// Members are initialised in the order the class declares them, which matters twice: receiver_
// reads blob_, so blob_ must come earlier, and bus_ copies the pointer before receiver_ moves the
// parameter away.
BpfLaunchHandle::BpfLaunchHandle(boost::asio::any_io_executor executor,
                                 std::shared_ptr<const BpfLoaderConfig> config,
                                 std::shared_ptr<LockedBlob> blob,
                                 std::shared_ptr<receiver::EventBus> bus)
    : executor_(std::move(executor)),
      config_(std::move(config)),
      blob_(std::move(blob)),
      bus_(bus),
      receiver_(blob_, std::move(bus)) {}

// Gives back a copy, since the guard ends with this coroutine and a reference would then be read
// without the lock.
boost::asio::awaitable<std::string> BpfLaunchHandle::blob_id() {
  auto guard = co_await blob_->lock.read();
  co_return blob_->blob.id;
}

boost::asio::awaitable<void> BpfLaunchHandle::set_blob_status(
    common::objects::blob::BlobStatus status) {
  auto guard = co_await blob_->lock.write();
  blob_->blob.status = status;
}

// std::nullopt removes the message, which init() uses to drop the text left by an earlier start.
boost::asio::awaitable<void> BpfLaunchHandle::set_blob_message(std::optional<std::string> message) {
  auto guard = co_await blob_->lock.write();
  blob_->blob.message = std::move(message);
}

// Wakes everyone filed so far, once. The count goes up and the list is emptied in one locked step;
// the waking happens after the mutex is released, so a woken waiter does not find it held by this
// call.
void BpfLaunchHandle::notify() {
  std::vector<std::shared_ptr<common::sync::Notify>> waiters;
  {
    std::lock_guard lock(notify_mutex_);
    notified_.fetch_add(1, std::memory_order_acq_rel);
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w->notify_one();
}

// A caller that saw count 4 returns at once if the count is now 5; if it is still 4, the caller is
// filed and sleeps until the next notify() takes the list.
boost::asio::awaitable<void> BpfLaunchHandle::wait_after(std::uint64_t seen) {
  // Shared with waiters_, so the entry stays valid for notify() even when the waiting coroutine
  // has been cancelled and destroyed.
  auto n = std::make_shared<common::sync::Notify>();
  {
    std::lock_guard lock(notify_mutex_);
    if (notified_.load(std::memory_order_acquire) > seen) co_return;
    waiters_.push_back(n);
  }
  co_await n->notified();
}

// Starts from the present count, so notifications given earlier do not end this wait.
boost::asio::awaitable<void> BpfLaunchHandle::wait() { co_await wait_after(notifications()); }

// An empty tree counts 0. Otherwise the root is added to its children: a root with one child gives
// 1 + 1 = 2.
boost::asio::awaitable<std::size_t> BpfLaunchHandle::resource_count() {
  auto guard = co_await index_lock_.read();
  auto children = co_await index_.tree.children();
  co_return children.size() + (index_.tree.is_empty() ? 0 : 1);
}

boost::asio::awaitable<std::expected<void, IoError>> BpfLaunchHandle::pin_root(
    const std::string& id) {
  auto guard = co_await index_lock_.write();
  // The sentinel is only there to be the root under which the directory and later the tasks and
  // programs are mounted. A tree that already holds something keeps the root it has.
  if (index_.tree.is_empty()) {
    auto root = co_await index_.tree.mount(resource::BpfSentinelResource{});
    (void)root;
  }
  const auto path = config_->bpf_fs / id;
  auto mounted = co_await index_.tree.mount(resource::BpfFilesystemResource(path));
  if (!mounted) {
    common::log::get(kIndexTarget)
        ->error("Failed to mount BPF filesystem resource at root: {}. Received error: {}",
                path.string(), mounted.error().display());
    // The tree reports errors of any type. An IoError inside is passed on with its kind intact;
    // another type keeps only its display text, under Other.
    const auto* io = mounted.error().downcast<IoError>();
    co_return std::unexpected(
        io != nullptr ? *io : IoError(IoErrorKind::Other, mounted.error().display()));
  }
  // The index holds the filesystem weakly, so this reference does not keep it alive once its owner
  // is gone; inner_launch() then finds nothing to lock and refuses.
  auto ref = co_await mounted->downcast_ref<resource::BpfFilesystemResource>();
  if (ref) index_.bpf_fs = (*ref)->bpf_fs();
  co_return std::expected<void, IoError>{};
}

// The receiver is started before the directory is mounted, so a failure after that point returns
// with it running. It is clean() that stops it, after a failed init() as after a good one.
boost::asio::awaitable<std::expected<void, IoError>> BpfLaunchHandle::init() {
  const std::string id = co_await blob_id();
  common::log::get(kTarget)->info("Initializing resources. BLOB: {}.", id);
  co_await set_blob_message(std::nullopt);
  {
    auto guard = co_await receiver_lock_.write();
    receiver_.start();
  }
  // pin_root() appends the id to the configured BPF root as a directory name. An id that is more
  // than one component could lead to another place, so it is refused before anything is mounted.
  if (!resource::is_safe_component(id)) {
    IoError err(IoErrorKind::InvalidInput, "BLOB id `" + id + "` is not one path component");
    common::log::get(kTarget)->error(
        "Failed to mount BPF filesystem node into the resource index for BLOB: {}. Received "
        "error: {}",
        id, err.display());
    co_return std::unexpected(err);
  }
  auto pinned = co_await pin_root(id);
  if (!pinned) {
    common::log::get(kTarget)->error(
        "Failed to mount BPF filesystem node into the resource index for BLOB: {}. Received "
        "error: {}",
        id, pinned.error().display());
  }
  co_return pinned;
}

boost::asio::awaitable<std::expected<void, BpfLaunchHandleError>> BpfLaunchHandle::launch() {
  // The object is read from its package before the BLOB's lock is taken: a package on a mount
  // that stops answering holds up this launch alone, never a list, a stop or anything else that
  // needs the BLOB (or the index, which a stop holds while it waits for the BLOB). A BLOB that
  // names another object once the lock is taken (its package parsed again meanwhile) has that one
  // read the same way, the lock let go: the package is never read under it.
  for (int attempt = 1;; ++attempt) {
    // Copied out under a short read lock; the copy is also what the name is compared with after
    // the read.
    std::string path;
    {
      auto guard = co_await blob_->lock.read();
      path = blob_->blob.object;
    }
    // A configured reader takes the place of the default one. The default runs on the blocking
    // pool and gets its own copy of the path, which is still needed afterwards.
    auto image = config_->read_object
                     ? co_await config_->read_object(std::filesystem::path(path))
                     : co_await common::sync::blocking([path] {
                         return BpfObjectLoader::read_object_file(std::filesystem::path(path));
                       });
    auto blob_guard = co_await blob_->lock.write();
    // With kObjectReads at 3, a changed name on attempts 1 and 2 starts over, and leaving the loop
    // body releases the write lock. On attempt 3 the launch goes on regardless, and inner_launch()
    // sees the mismatch and drops the bytes.
    if (blob_->blob.object != path && attempt < kObjectReads) continue;
    // All three locks are held throughout inner_launch(), so neither the BLOB nor the index
    // changes under it. They are released in the opposite order.
    auto receiver_guard = co_await receiver_lock_.write();
    auto index_guard = co_await index_lock_.write();
    auto result = co_await inner_launch(blob_->blob, {std::move(path), std::move(image)});
    index_guard.unlock();
    receiver_guard.unlock();
    blob_guard.unlock();
    co_return result;
  }
}

namespace {

using Attached =
    std::vector<std::expected<resource::BpfProgramResource, resource::BpfProgramResourceError>>;

// Pins and attaches every program of the object, on the blocking pool, and records them in its
// own copy of the BLOB. Members go in reverse order: the object's lock is let go before the object.
struct AttachAll {
  struct Attachment {
    // One entry for each program, failures included, in the order of the object's program table.
    Attached results;
    decltype(Blob::progs) progs;  // the copy's program table, recorded programs included
  };

  std::shared_ptr<SharedBpfObject> object;
  common::sync::MutexGuard guard;
  Blob blob;
  std::shared_ptr<const resource::BpfFilesystem> fs;

  // May be called once, because the program table is moved out of the copy. A program that fails
  // to attach does not stop the ones after it; the caller looks at the results later.
  Attachment operator()() {
    Attachment out;
    // Listed once and shared by all the programs, so they are attached against the same set of
    // interfaces.
    const auto interfaces = resource::network_interfaces();
    for (const auto& [_, prog] : object->object.progs())
      out.results.push_back(resource::BpfProgramResource::attach(prog, blob, *fs, interfaces));
    out.progs = std::move(blob.progs);
    return out;
  }
};

}  // namespace

// Expects launch() to hold the BLOB, receiver and index locks, and therefore works on the blob it
// is handed instead of calling blob_id(), which takes the BLOB's lock itself. The first error ends
// the launch.
boost::asio::awaitable<std::expected<void, BpfLaunchHandleError>> BpfLaunchHandle::inner_launch(
    Blob& blob, std::pair<std::string, std::shared_ptr<const std::string>> read_object) {
  auto log = common::log::get(kTarget);
  const std::string id = blob.id;
  // Keeps the filesystem alive for the whole launch. It is empty when init() has not mounted the
  // directory or clean() has removed it.
  auto fs = index_.bpf_fs.lock();
  if (!fs) {
    log->error(
        "Failed to launch BLOB: {}. Its corresponding BPF filesystem resource node is "
        "missing from the resource index.",
        id);
    co_return std::unexpected(Error(Error::Kind::MissingBpfFilesystem, ""));
  }

  // load_object
  BpfObjectLoader loader = config_->btf_custom_path
                               ? BpfObjectLoader::from_btf_custom_path(*config_->btf_custom_path)
                               : BpfObjectLoader();
  install_print_hook(config_->debug ? LIBBPF_DEBUG : LIBBPF_INFO);
  loader.opts().set_relaxed_maps(config_->relaxed_maps);
  // Maps pinned by name go under the daemon's root, as the BLOBs' own pins do.
  if (auto root = BpfObjectOpenOpts::path_to_cstring(config_->bpf_fs))
    loader.opts().set_pin_root_path(std::move(*root));
  loader.dump_bpf_obj = config_->dump_bpf_obj;
  loader.dump_btf = config_->dump_btf;
  // The bytes read before the lock, or none when they could not be read, or were read for an
  // object the BLOB no longer names: never read again here, where the package may not answer.
  if (read_object.first != blob.object) {
    log->error("BLOB: {} named another BPF object at each of {} reads of it: {} is not loaded.", id,
               kObjectReads, blob.object);
    read_object.second.reset();
  }
  // The job owns the loader, the path and the image, so it does not depend on this coroutine's
  // variables while it runs on another thread.
  auto load = [loader = std::move(loader), object_path = std::filesystem::path(blob.object),
               image = std::move(read_object.second)] {
    bool opened = false;
    return loader.load_from_image(object_path, image, &opened);
  };
  auto loaded = co_await common::sync::blocking(std::move(load));
  // Two ways to fail: an error from loading, whose text is passed on, and below it a successful
  // result holding a null object, which has no text to give.
  if (!loaded) {
    log->error("Failed to load object: {} for BLOB: {}. Received error: {}", blob.object, id,
               loaded.error().display());
    co_return std::unexpected(Error(Error::Kind::LibbpfError, loaded.error().display()));
  }
  if (!*loaded) {
    log->error("Loaded BPF object: {} from BLOB: {} is missing.", blob.object, id);
    co_return std::unexpected(Error(Error::Kind::MissingBpfObject, ""));
  }
  std::shared_ptr<SharedBpfObject> object = std::move(*loaded);

  // Names are copied so that the loop below can take and release the object's lock for each map
  // instead of holding it across the mounts.
  std::vector<std::string> map_names;
  // Points into the libbpf object and is not freed here; it is valid as long as `object` keeps
  // that object alive.
  const struct btf* btf = nullptr;
  {
    auto guard = co_await object->mutex.lock();
    for (const auto& [name, _] : object->object.maps()) map_names.push_back(name);
    // The loaded object's BTF, read once for every map: libbpf has already fixed up its data
    // section sizes and offsets.
    btf = bpf_object__btf(object->object.raw());
    // Checked for all bindings before the first task is mounted, so a binding without a map ends
    // the launch with no map task set up.
    for (const auto& [name, _] : blob.bindings) {
      if (object->object.get_map(name) != nullptr) continue;
      // Map names are raw bytes and may not be valid UTF-8. The lookup uses them as they are; only
      // the text for people is converted.
      const std::string text = "Binding for map: " + common::text::to_lossy_utf8(name) +
                               " on BLOB: " + id + " is not possible. Map is missing!";
      common::log::get("zelkd::core::blobs::scheduler::bpf::bind::factory")->warn("{}", text);
      co_return std::unexpected(Error(Error::Kind::BindMap, text));
    }
  }

  for (const auto& name : map_names) {
    auto guard = co_await object->mutex.lock();
    auto bound = bind::bind_map(blob, receiver_, object->object, btf, *fs, name);
    // Two layers: an error ends the launch, while an empty result means there is nothing to serve
    // for this map and it is skipped.
    if (!bound) co_return std::unexpected(Error(Error::Kind::BindMap, bound.error().text));
    if (!*bound) continue;
    const std::string map_name = common::text::to_lossy_utf8(name);
    auto fail_build = [&](const std::string& err) {
      log->error("Failed to build the task resource for map: {} on BLOB: {}. Received error: {}",
                 map_name, id, err);
      return std::unexpected(Error(Error::Kind::BuildTaskResource, err));
    };
    // Starts out as a failure because a default-constructed std::expected holds a value and would
    // pass the check below as success. Both branches overwrite it.
    std::expected<common::resource::ResourceTree<common::resource::AnyMountableBox>,
                  common::resource::BoxedError>
        mounted = std::unexpected(
            common::resource::BoxedError(IoError(IoErrorKind::Other, "not mounted")));
    guard.unlock();  // the task's set-up takes the object's mutex itself
    if (auto* rb = std::get_if<bind::RingBufDescriptor>(&**bound)) {
      resource::BpfRingBufTaskResourceBuilder b;
      b.blob_id = id;
      b.name = name;
      b.object = object;
      b.sym_tab = rb->sym_tab;
      // Only ring buffers carry an endpoint, which is where their task delivers events; a data
      // section takes its binding's options instead.
      b.receiver_endpoint = rb->endpoint;
      b.rb = {config_->dump_hex, config_->dump_dyn_obj, config_->dump_dyn_obj_json};
      b.dumps = {config_->dump_sym_tab, config_->dump_sym_tab_tree};
      auto res = std::move(b).build(executor_);
      if (!res) co_return fail_build(res.error().display());
      mounted = co_await index_.tree.mount(std::move(*res));
    } else {
      // The descriptor that is not a ring buffer must be a data section; std::get would throw on
      // anything else.
      auto& ds = std::get<bind::DataSecDescriptor>(**bound);
      resource::BpfDataSecTaskResourceBuilder b;
      b.blob_id = id;
      b.name = name;
      b.object = object;
      b.sym_tab = ds.sym_tab;
      b.options = ds.options;
      b.dumps = {config_->dump_sym_tab, config_->dump_sym_tab_tree};
      auto res = std::move(b).build(executor_);
      if (!res) co_return fail_build(res.error().display());
      mounted = co_await index_.tree.mount(std::move(*res));
    }
    if (!mounted) {
      log->error("Failed to mount the task resource for map: {} on BLOB: {}. Received error: {}",
                 map_name, id, mounted.error().display());
      co_return std::unexpected(Error(Error::Kind::MountTaskResource, mounted.error().display()));
    }
  }

  // Declared outside the block so that the results outlive the object's lock, which is not needed
  // for mounting them.
  Attached results;
  {
    auto guard = co_await object->mutex.lock();
    // Program names become parts of pin paths. They are checked in a pass of their own, so one bad
    // name stops the launch before any program is attached.
    for (const auto& [name, _] : object->object.progs()) {
      if (resource::is_safe_component(name)) continue;
      const std::string text = "program name `" + common::text::to_lossy_utf8(name) +
                               "` cannot be used as a pin path component";
      log->error("Failed to launch BLOB: {}. Received error: {}", id, text);
      co_return std::unexpected(Error(Error::Kind::UnsafeName, text));
    }
    // The job owns what it uses, the object's lock included: a launch cancelled meanwhile leaves
    // the job running on its own, and nobody else may touch the object until it ends. The programs
    // it records in its copy of the BLOB take their place in the BLOB once it is back.
    auto attached = co_await common::sync::blocking(AttachAll{object, std::move(guard), blob, fs});
    results = std::move(attached.results);
    // Taken over before the results are examined, so the BLOB has the recorded programs even when
    // one of them failed to attach.
    blob.progs = std::move(attached.progs);
  }
  // Mounted in order until the first error. If the second of three failed, the first is already in
  // the tree, and the third is dropped with the vector when this returns.
  for (auto& r : results) {
    if (!r)
      co_return std::unexpected(Error(Error::Kind::MountProgramResource, r.error().display()));
    auto mounted = co_await index_.tree.mount(std::move(*r));
    if (!mounted)
      co_return std::unexpected(
          Error(Error::Kind::MountProgramResource, mounted.error().display()));
  }
  co_return std::expected<void, BpfLaunchHandleError>{};
}

// Works through the BLOB, the tree and the receiver, with each lock released before the next is
// taken. It returns no error: a failed unmount is logged and the remaining steps still run.
boost::asio::awaitable<void> BpfLaunchHandle::clean() {
  const std::string id = co_await blob_id();
  common::log::get(kTarget)->info("Cleaning up resources. BLOB: {}.", id);
  {
    auto guard = co_await blob_->lock.write();
    blob_->blob.clear();
  }
  {
    auto guard = co_await index_lock_.write();
    // One retry at most. The second pass runs only when the first unmount failed and left
    // something behind; an empty tree skips the loop, so cleaning up twice does no harm here.
    for (int attempt = 0; attempt < 2 && !index_.tree.is_empty(); ++attempt) {
      auto r = co_await index_.tree.unmount();
      if (r) break;
      common::log::get(kIndexTarget)
          ->error(
              "Failed to unmount the root node from the resource index for BLOB: {} Received "
              "error: {}",
              id, r.error().display());
    }
  }
  // The rings' tasks have ended with the tree: nothing counts for the maps that went.
  blob_->events.clear();
  {
    // Comes after the tree because the maps were bound against this receiver and their tasks
    // should be gone before it stops.
    auto guard = co_await receiver_lock_.write();
    receiver_.stop();
  }
}

}  // namespace zelkd::core::blobs::scheduler::bpf
