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

std::expected<HwmonSet, std::string> read_hwmons(const std::filesystem::path& root) {
  HwmonSet set;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return std::unexpected(root.string() + ": " + ec.message());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(root.string() + ": " + ec.message());
    const auto& entry = *it;
    std::error_code kind_error;
    if (!std::filesystem::is_directory(entry.path(), kind_error)) continue;
    const std::string name = common::text::to_lossy_utf8(entry.path().filename().string());
    if (!name.starts_with("hwmon")) continue;
    const std::string_view rest = std::string_view(name).substr(5);
    std::uint32_t index = 0;
    bool valid = !rest.empty() && rest.size() <= 5;
    for (const char c : rest) {
      if (c < '0' || c > '9') valid = false;
      if (valid) index = index * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (!valid || index > 65535) {
      return std::unexpected("invalid hwmon index in " + name);
    }
    Hwmon monitor;
    monitor.index = static_cast<std::uint16_t>(index);
    monitor.dir = entry.path();
    if (auto text = [&]() -> std::optional<std::string> {
          std::FILE* f = std::fopen((entry.path() / "name").c_str(), "re");
          if (!f) return std::nullopt;
          std::string out(256, '\0');
          const auto n = std::fread(out.data(), 1, out.size(), f);
          std::fclose(f);
          out.resize(n);
          while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
          return common::text::to_lossy_utf8(out);
        }()) {
      monitor.name = std::move(*text);
    }
    std::error_code device_error;
    auto device = std::filesystem::canonical(entry.path() / "device", device_error);
    if (!device_error) monitor.device_path = std::move(device);
    set.insert_or_assign(monitor.index, std::move(monitor));
  }
  return set;
}

boost::asio::awaitable<std::optional<HwmonSet>> HwmonsContextProvider::provide() const {
  auto set = co_await common::sync::blocking([root = root] { return read_hwmons(root); });
  if (!set) {
    common::log::get(kHwmonsTarget)
        ->error(
            "The hwmons context provider failed to parse the corresponding sysfs entries. "
            "Received error: {}",
            set.error());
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
