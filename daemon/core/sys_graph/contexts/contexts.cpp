/*
 * Opens the host handles behind the context cells and assembles the data that resolvers share
 * through the schema. Each provider turns a failure into a log line and an empty result, which the
 * cell stores as null; the NVML provider can also report that it got no answer, which goes to the
 * caller instead. SysGraphData::make wires providers, paths and thread pools together, and
 * graph_data and request_reads are how resolvers get back to them.
 */
#include "daemon/core/sys_graph/contexts/contexts.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include "common/log/logger.hpp"
#include "common/sync/blocking.hpp"
#include "common/text/utf8.hpp"

namespace zelkd::core::sys_graph {

namespace {

constexpr const char* kDockerTarget = "zelkd::core::sys_graph::contexts::providers::docker";
constexpr const char* kHwmonsTarget = "zelkd::core::sys_graph::contexts::providers::hwmons";
constexpr const char* kNvmlTarget = "zelkd::core::sys_graph::contexts::providers::nvml";

}  // namespace

boost::asio::awaitable<std::optional<common::clients::DockerClient>>
DockerContextProvider::provide() const {
  auto client = common::clients::DockerClient::from_env(default_socket, options);
  if (!client) {
    // The error can quote DOCKER_HOST: nothing from it may break the log line.
    common::log::get(kDockerTarget)
        ->error(
            "The Docker context provider failed to connect to the docker daemon. Received error: "
            "{}",
            common::text::escape_control_characters(client.error().display()));
    co_return std::nullopt;
  }
  co_return std::move(*client);
}

boost::asio::awaitable<std::optional<HwmonSet>> HwmonsContextProvider::provide() const {
  // The path is copied into the job, so the work on the other thread does not refer to this
  // provider.
  auto set = co_await common::sync::blocking([root = root] { return read_hwmons(root); });
  if (!set) {
    common::log::get(kHwmonsTarget)
        ->error(
            "The hwmons context provider failed to parse the corresponding sysfs entries. "
            "Received error: {}",
            set.error().display());
    co_return std::nullopt;
  }
  co_return std::move(*set);
}

// Two layers of result are unpacked here: the outer one says whether the device thread answered,
// the inner one whether the library opened.
boost::asio::awaitable<Provided<objects::nvidia::NvmlHandle>> NvmlContextProvider::provide() const {
  using Opened = std::expected<objects::nvidia::NvmlHandle, objects::nvidia::NvmlError>;
  // Opening the library starts the driver: on a device thread, like every call into it.
  auto opened = co_await devices->read_one(
      devices->request(), library,
      [](const std::string& name) { return ReadKey{name, kGpuLibraryWait}; },
      [](const std::string& name) -> std::expected<Opened, ProcfsError> {
        // A failed open is still a completed read, so its error travels as the value and not as a
        // ProcfsError.
        return objects::nvidia::NvmlHandle::open(name);
      });
  const auto failed = [](const std::string& why) {
    common::log::get(kNvmlTarget)
        ->error(
            "The NVML context provider failed to initialize the NVML library. Received error: {}",
            why);
  };
  // No answer is passed on unlogged and as an error, so the cell keeps what it holds; returning
  // nullopt here would empty it.
  if (!opened) co_return std::unexpected(opened.error().display());
  if (!*opened) {
    failed(opened->error().display());
    co_return std::nullopt;
  }
  co_return std::move(**opened);
}

// The order of the steps matters: the device threads take their deadline from the readers, and the
// NVML provider takes the device threads, so each must be set before it is used.
std::shared_ptr<const SysGraphData> SysGraphData::make(
    SysGraphPaths paths, std::shared_ptr<const DescriptorBudget> descriptors,
    std::shared_ptr<const ReaderThreads> readers) {
  auto data = std::make_shared<SysGraphData>();
  data->paths = std::move(paths);
  data->descriptors =
      descriptors ? std::move(descriptors) : DescriptorBudget::for_open_file_limit();
  data->readers = readers ? std::move(readers) : std::make_shared<const ReaderThreads>();
  data->devices =
      std::make_shared<const ReaderThreads>(ReaderLimits{.deadline = data->readers->deadline()});
  data->docker = std::make_shared<SysGraphContext<DockerContextProvider>>(
      DockerContextProvider{data->paths.docker_socket.string(), {}});
  data->hwmons = std::make_shared<SysGraphContext<HwmonsContextProvider>>(
      HwmonsContextProvider{data->paths.hwmon});
  // The provider shares the pool in data->devices, so opening the library counts against the same
  // threads as the other device reads.
  data->nvml = std::make_shared<SysGraphContext<NvmlContextProvider>>(
      NvmlContextProvider{data->paths.nvml_library, data->devices});
  return data;
}

// The schema's data must hold exactly a shared_ptr<const SysGraphData>, and not a null one: any
// other type, even a pointer to non-const data, makes the cast throw. The reference is borrowed
// from that pointer.
const SysGraphData& graph_data(const graphql::Schema& schema) {
  return *std::any_cast<const std::shared_ptr<const SysGraphData>&>(schema.data());
}

const SysGraphData& graph_data(const graphql::ResolveContext& ctx) {
  return graph_data(ctx.schema);
}

std::shared_ptr<ReadRequest> request_reads(const graphql::ResolveContext& ctx) {
  // The pointer form of any_cast gives null for an empty or differently typed value instead of
  // throwing, which leads to the fallback below. There each call asks for a new request, so a
  // caller whose reads belong together should keep the one it got.
  if (const auto* given = std::any_cast<std::shared_ptr<ReadRequest>>(&ctx.data)) return *given;
  return graph_data(ctx).readers->request();
}

}  // namespace zelkd::core::sys_graph
