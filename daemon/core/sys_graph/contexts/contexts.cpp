#include "daemon/core/sys_graph/contexts/contexts.hpp"

#include <dlfcn.h>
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

NvmlHandle::NvmlHandle(NvmlHandle&& other) noexcept
    : library_(std::exchange(other.library_, nullptr)) {}

NvmlHandle::~NvmlHandle() {
  if (!library_) return;
  using Shutdown = int (*)();
  if (auto* shutdown = reinterpret_cast<Shutdown>(::dlsym(library_, "nvmlShutdown"))) shutdown();
  ::dlclose(library_);
}

std::expected<NvmlHandle, std::string> NvmlHandle::open(const std::string& library) {
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return std::unexpected(std::string("a libloading error occurred: ") +
                           common::text::to_lossy_utf8(why ? why : library + ": cannot open"));
  }
  using Init = int (*)();
  auto* init = reinterpret_cast<Init>(::dlsym(handle, "nvmlInit_v2"));
  if (!init) {
    ::dlclose(handle);
    return std::unexpected("a function was missing from the NVML library: nvmlInit_v2");
  }
  if (const int rc = init(); rc != 0) {
    ::dlclose(handle);
    return std::unexpected("NVML initialisation failed with return code " + std::to_string(rc));
  }
  return NvmlHandle(handle);
}

void* NvmlHandle::symbol(const char* name) const { return ::dlsym(library_, name); }

boost::asio::awaitable<std::optional<NvmlHandle>> NvmlContextProvider::provide() const {
  auto handle = NvmlHandle::open(library);
  if (!handle) {
    common::log::get(kNvmlTarget)
        ->error(
            "The NVML context provider failed to initialize the NVML library. Received error: {}",
            handle.error());
    co_return std::nullopt;
  }
  co_return std::move(*handle);
}

std::shared_ptr<const SysGraphData> SysGraphData::make(SysGraphPaths paths) {
  auto data = std::make_shared<SysGraphData>();
  data->paths = std::move(paths);
  data->docker = std::make_shared<SysGraphContext<DockerContextProvider>>(
      DockerContextProvider{data->paths.docker_socket.string(), {}});
  data->hwmons = std::make_shared<SysGraphContext<HwmonsContextProvider>>(
      HwmonsContextProvider{data->paths.hwmon});
  data->nvml = std::make_shared<SysGraphContext<NvmlContextProvider>>();
  return data;
}

const SysGraphData& graph_data(const graphql::Schema& schema) {
  return *std::any_cast<const std::shared_ptr<const SysGraphData>&>(schema.data());
}

const SysGraphData& graph_data(const graphql::ResolveContext& ctx) {
  return graph_data(ctx.schema);
}

}  // namespace zelkd::core::sys_graph
