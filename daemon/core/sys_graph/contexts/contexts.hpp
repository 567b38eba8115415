#pragma once
// The three expensive handles of the host that the system graph opens lazily and then keeps: the
// Docker Engine client, the hardware monitors and the NVML library. Each sits in a context cell,
// filled by its provider on first use; a failed provide leaves the cell empty and is tried again at
// the next use. Resolvers reach the cells (and the roots of the files they read) through the
// schema's data:
//   const auto& data = graph_data(ctx);
//   auto nvml = co_await data.nvml->get();  // null while the library cannot be opened

#include <any>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "common/clients/docker_client.hpp"
#include "common/sync/rw_lock.hpp"
#include "daemon/core/sys_graph/descriptor_budget.hpp"
#include "daemon/core/sys_graph/objects/nvidia/nvml_handle.hpp"
#include "daemon/core/sys_graph/reader_threads.hpp"
#include "daemon/core/sys_graph/sysfs/hwmon.hpp"
#include "graphql/schema.hpp"

namespace zelkd::core::sys_graph {

// What a provide that can be left without an answer came to: the value, nothing (a failure the
// provider has logged, which its users answer as an empty cell), or the error of a provide that
// had no answer (held up on a device reader thread past its deadline, or refused while every one
// is held up), which fails what asked: it says nothing of the handle.
template <typename V>
using Provided = std::expected<std::optional<V>, std::string>;

// A context cell over provider P: a read-write lock over an optional shared handle. P::provide()
// yields a std::optional<Value>, or a Provided<Value>.
template <typename P>
class SysGraphContext {
 public:
  using Value = typename P::Value;

  explicit SysGraphContext(P provider = {}) : provider_(std::move(provider)) {}
  SysGraphContext(const SysGraphContext&) = delete;
  SysGraphContext& operator=(const SysGraphContext&) = delete;

  // The cell's handle, provided first when the cell is empty; null when that provide failed, or
  // the error of a provide that had no answer. The provider runs with no lock held; its outcome
  // replaces the cell's content whatever it is by then (a failure empties it), but for no answer,
  // which leaves it as it is. The lock is held only to copy the handle.
  boost::asio::awaitable<std::expected<std::shared_ptr<const Value>, std::string>> get_answered() {
    {
      auto guard = co_await lock_.read();
      if (cell_) co_return cell_;
    }
    std::shared_ptr<const Value> fresh;
    if constexpr (std::is_same_v<decltype(provider_.provide()),
                                 boost::asio::awaitable<Provided<Value>>>) {
      auto answered = co_await provider_.provide();
      if (!answered) co_return std::unexpected(std::move(answered.error()));
      if (*answered) fresh = std::make_shared<const Value>(std::move(**answered));
    } else {
      std::optional<Value> provided = co_await provider_.provide();
      if (provided) fresh = std::make_shared<const Value>(std::move(*provided));
    }
    std::shared_ptr<const Value> previous;
    {
      auto guard = co_await lock_.write();
      previous = std::exchange(cell_, std::move(fresh));
    }
    previous.reset();  // released outside the lock: its last holder closes it
    auto guard = co_await lock_.read();
    co_return cell_;
  }

  // The same, a provide that had no answer taken as a failed one.
  boost::asio::awaitable<std::shared_ptr<const Value>> get() {
    auto answered = co_await get_answered();
    co_return answered ? std::move(*answered) : nullptr;
  }

 private:
  common::sync::RwLock lock_;
  std::shared_ptr<const Value> cell_;
  P provider_;
};

// The Docker Engine client of DOCKER_HOST (else the local socket), made with the client's defaults:
// API version prefix "/v1.49", 120 s for an answer to begin. Making it sends nothing; a failure is
// logged and leaves the cell empty.
struct DockerContextProvider {
  using Value = common::clients::DockerClient;
  std::string default_socket = "/var/run/docker.sock";
  common::clients::DockerClientOptions options;
  boost::asio::awaitable<std::optional<Value>> provide() const;
};

// The hardware monitors, parsed once by the hwmon reader (sysfs/hwmon.hpp).
using Hwmon = sysfs::Hwmon;
using HwmonSet = sysfs::HwmonSet;
using sysfs::read_hwmons;

struct HwmonsContextProvider {
  using Value = HwmonSet;
  std::filesystem::path root = "/sys/class/hwmon";
  boost::asio::awaitable<std::optional<Value>> provide() const;
};

// The GPU library, opened and initialised on a device reader thread (a driver that does not answer
// holds that thread, not the caller): a failure to open or initialise it is logged and leaves the
// cell empty; an opening held up past the deadline, or refused while every device thread is held
// up, is no answer.
struct NvmlContextProvider {
  using Value = objects::nvidia::NvmlHandle;
  std::string library = "libnvidia-ml.so.1";
  std::shared_ptr<const ReaderThreads> devices = std::make_shared<const ReaderThreads>(1);
  boost::asio::awaitable<Provided<Value>> provide() const;
};

// What the GPU library's calls wait on: its one driver.
inline constexpr const char* kGpuLibraryWait = "the GPU library";

// The files the host objects read, as roots so tests can point them at fixtures.
struct SysGraphPaths {
  std::filesystem::path proc = "/proc";
  std::filesystem::path cpu = "/sys/devices/system/cpu";
  std::filesystem::path hwmon = "/sys/class/hwmon";
  std::filesystem::path net = "/sys/class/net";
  std::filesystem::path resolv_conf = "/etc/resolv.conf";
  // The engine's socket when DOCKER_HOST is not set.
  std::filesystem::path docker_socket = "/var/run/docker.sock";
  // The GPU library: a file name the dynamic loader searches for, or a path.
  std::string nvml_library = "libnvidia-ml.so.1";
};

// The schema's shared data: the roots, the three cells, the descriptor budget and the reader
// threads, shared by every request.
struct SysGraphData {
  SysGraphPaths paths;
  std::shared_ptr<SysGraphContext<DockerContextProvider>> docker;
  std::shared_ptr<SysGraphContext<HwmonsContextProvider>> hwmons;
  std::shared_ptr<SysGraphContext<NvmlContextProvider>> nvml;
  // What the resolvers that hold descriptors (process and thread directories, Engine
  // connections) take them from.
  std::shared_ptr<const DescriptorBudget> descriptors;
  // Where the reads that another process or a mount can hold up run (a process's command line
  // and io counters), with their request's deadline.
  std::shared_ptr<const ReaderThreads> readers;
  // Where the reads that a driver or the kernel's network lock can hold up run (hwmon sensor
  // files, the interface list and an interface's speed, the GPU library's calls): threads of
  // their own, so that a stuck device never takes the threads of the process reads, nor those its
  // reads take.
  std::shared_ptr<const ReaderThreads> devices;

  // The three cells, empty; the hwmon provider reads `paths.hwmon`, the NVML one opens
  // `paths.nvml_library`. No budget: the one of the open-file limit as it is now. No reader
  // threads: their own, of the default limits. The device threads are of the default limits and
  // the reader threads' deadline.
  static std::shared_ptr<const SysGraphData> make(
      SysGraphPaths paths = {}, std::shared_ptr<const DescriptorBudget> descriptors = nullptr,
      std::shared_ptr<const ReaderThreads> readers = nullptr);
};

// The data of the schema that `ctx` runs on.
const SysGraphData& graph_data(const graphql::ResolveContext& ctx);
const SysGraphData& graph_data(const graphql::Schema& schema);

// The reads of the request that `ctx` resolves: the one that a query was given with
// (SysGraph::execute gives each its own), or, when it was given none (a subscription, whose every
// tick makes its own for what it reads), one of their own.
std::shared_ptr<ReadRequest> request_reads(const graphql::ResolveContext& ctx);

}  // namespace zelkd::core::sys_graph
