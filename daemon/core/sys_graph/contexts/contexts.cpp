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

boost::asio::awaitable<std::optional<NvmlHandle>> NvmlContextProvider::provide() const {
  // Opening the library starts the driver: on the blocking pool, like every call into it.
  auto handle =
      co_await common::sync::blocking([library = library] { return NvmlHandle::open(library); });
  if (!handle) {
    common::log::get(kNvmlTarget)
        ->error(
            "The NVML context provider failed to initialize the NVML library. Received error: {}",
            handle.error().display());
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
  data->nvml = std::make_shared<SysGraphContext<NvmlContextProvider>>(
      NvmlContextProvider{data->paths.nvml_library});
  return data;
}

const SysGraphData& graph_data(const graphql::Schema& schema) {
  return *std::any_cast<const std::shared_ptr<const SysGraphData>&>(schema.data());
}

const SysGraphData& graph_data(const graphql::ResolveContext& ctx) {
  return graph_data(ctx.schema);
}

}  // namespace zelkd::core::sys_graph
