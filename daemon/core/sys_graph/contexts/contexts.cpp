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

std::expected<DockerClient, std::string> unix_client(std::string path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected("Socket not found: " + path + " (" +
                           std::error_code(errno, std::system_category()).message() + ")");
  }
  if (!S_ISSOCK(st.st_mode)) return std::unexpected("Not a socket: " + path);
  return DockerClient{DockerClient::Scheme::Unix, std::move(path)};
}

}  // namespace

std::expected<DockerClient, std::string> docker_client_from_env(
    const std::filesystem::path& default_socket) {
  const char* host = std::getenv("DOCKER_HOST");
  if (!host || !*host) return unix_client(default_socket.string());
  const std::string_view address(host);
  if (address.starts_with("unix://")) return unix_client(std::string(address.substr(7)));
  for (const std::string_view scheme : {"tcp://", "http://"}) {
    if (address.starts_with(scheme)) {
      auto rest = address.substr(scheme.size());
      if (rest.empty() || rest.find('/') != std::string_view::npos) {
        return std::unexpected("Invalid docker host address: " + std::string(address));
      }
      return DockerClient{DockerClient::Scheme::Tcp, std::string(rest)};
    }
  }
  return std::unexpected("Unsupported URI scheme in docker host address: " +
                         common::text::to_lossy_utf8(address));
}

boost::asio::awaitable<std::optional<DockerClient>> DockerContextProvider::provide() const {
  auto client = docker_client_from_env(default_socket);
  if (!client) {
    common::log::get(kDockerTarget)
        ->error(
            "The Docker context provider failed to connect to the docker daemon. Received error: "
            "{}",
            client.error());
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
  data->docker = std::make_shared<SysGraphContext<DockerContextProvider>>();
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
