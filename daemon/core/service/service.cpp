#include "daemon/core/service/service.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "common/log/logger.hpp"
#include "common/objects/blob/options.hpp"
#include "common/sync/blocking.hpp"
#include "common/sync/task.hpp"
#include "common/text/utf8.hpp"
#include "common/zlm/package.hpp"
#include "daemon/core/blobs/scheduler/bpf/loader.hpp"
#include "daemon/core/blobs/scheduler/bpf/obj.hpp"
#include "daemon/core/blobs/scheduler/bpf/receiver/message_bus_events.hpp"
#include "daemon/core/blobs/storage/record.hpp"
#include "daemon/core/service/index_repair.hpp"
#include "daemon/core/tasks/clock.hpp"
#include "daemon/core/transponder/zlm/installer_worker.hpp"
#include "daemon/core/whoami/handle.hpp"

namespace zelkd::core::service {

namespace {
constexpr std::size_t kBusCapacity = 4096;

constexpr common::traits::ErrorRow<ServiceErrorKind> kErrorRows[] = {
    {ServiceErrorKind::BlobsManager, "BlobsManager",
     "Failed to initialize the BLOBs manager: {source}"},
    {ServiceErrorKind::WhoAmIManagerMissing, "WhoAmIManagerMissing",
     "Failed to build the WhoAmI manager."},
    {ServiceErrorKind::WhoAmIManager, "WhoAmIManager",
     "Failed to initialize the WhoAmI manager: {source}"},
};
static_assert(common::traits::error_table_ok(kErrorRows));

// The daemon's own BLOB loader: the BPF scheduler, with the loader options taken from the
// configuration and map events published on the service's bus.
std::shared_ptr<blobs::index::BlobLoader> make_bpf_loader(
    const boost::asio::any_io_executor& executor, const common::sync::TaskHandle& task,
    const ServiceConfig& config, const std::shared_ptr<message_bus::MessageBus>& bus) {
  auto loader_config = std::make_shared<const BpfLoaderConfig>(config.bpf_loader_config);
  return std::make_shared<blobs::scheduler::bpf::BpfLoader>(
      executor, task, std::move(loader_config),
      std::make_shared<blobs::scheduler::bpf::receiver::MessageBusEvents>(bus));
}

// The identity handle and manager, or null when the configuration has no identity part or no
// TLS context can be made (the start then fails and says why).
std::shared_ptr<whoami::WhoAmIManager> make_whoami_manager(
    const boost::asio::any_io_executor& executor, const common::sync::TaskHandle& task,
    const ServiceConfig& config, message_bus::MessageBus& bus) {
  if (!config.whoami_manager_config) return nullptr;
  const auto& own = *config.whoami_manager_config;
  auto manager_config = std::make_shared<const whoami::WhoAmIManagerConfig>(own);
  auto publisher = bus.attach_publisher(std::string(whoami::kHandlePublisherId),
                                        whoami::kHandlePublisherCapacity);
  auto connector = common::clients::HttpsConnector::create();
  if (!connector) {
    common::log::get("zelkd::core::service")
        ->error("Unable to build the identity's HTTPS connector: {}", connector.error().display());
    return nullptr;
  }
  auto api = common::clients::ApiClientBuilder()
                 .https_connector(std::move(*connector))
                 .api_base_url(own.api_base_url)
                 .build();
  if (!api) return nullptr;
  auto handle = std::make_shared<whoami::WhoAmIHandle>(own.directory / "whoami",
                                                       std::move(publisher), std::move(*api));
  return std::make_shared<whoami::WhoAmIManager>(executor, task, std::move(manager_config),
                                                 std::move(handle));
}

// The package workers manager and the service in front of it; installs authenticate with the
// identity's current access token, read at each registry request.
std::shared_ptr<transponder::zlm::ZlmService> make_zlm_service(
    const TransponderConfig& link, const std::filesystem::path& index_dir,
    const std::shared_ptr<message_bus::MessageBus>& bus,
    const std::shared_ptr<whoami::WhoAmIManager>& whoami,
    const std::shared_ptr<blobs::manager::BlobsManager>& blobs,
    const std::shared_ptr<workers::WorkersManager>& workers) {
  std::weak_ptr<whoami::WhoAmIManager> identity = whoami;
  transponder::zlm::AccessTokenSource tokens =
      [identity]() -> boost::asio::awaitable<std::optional<std::string>> {
    auto manager = identity.lock();
    if (!manager) co_return std::nullopt;
    co_return co_await manager->cloned_access_token();
  };
  transponder::zlm::ZlmInstallerSettings settings;
  settings.index_dir = index_dir;
  auto manager = std::make_shared<transponder::zlm::ZlmWorkersManager>(
      link.api_base_url, bus, std::move(tokens), blobs, workers, std::move(settings));
  return std::make_shared<transponder::zlm::ZlmService>(std::move(manager));
}

}  // namespace

std::span<const common::traits::ErrorRow<ServiceErrorKind>> error_rows(ServiceErrorKind) {
  return kErrorRows;
}

Service::Service(boost::asio::any_io_executor executor, common::sync::TaskHandle task,
                 ServiceConfig config, std::shared_ptr<blobs::index::BlobLoader> loader)
    : executor_(std::move(executor)),
      task_(std::move(task)),
      config_(std::move(config)),
      message_bus_(std::make_shared<message_bus::MessageBus>(executor_, task_, kBusCapacity)),
      cron_(std::make_shared<cron::Cron>(executor_)),
      workers_manager_(std::make_shared<workers::WorkersManager>(executor_)) {
  // Package directories are read on threads of their own, shared by the store, the put-back and
  // the launches, which read their objects there.
  if (!config_.blobs_manager_config.package_reads) {
    config_.blobs_manager_config.package_reads =
        std::make_shared<const blobs::storage::PackageReads>();
  }
  if (!config_.bpf_loader_config.read_object) {
    config_.bpf_loader_config.read_object =
        [reads = config_.blobs_manager_config.package_reads](std::filesystem::path object)
        -> boost::asio::awaitable<std::shared_ptr<const std::string>> {
      auto read =
          co_await reads->read(object.parent_path(), [object](const std::filesystem::path&) {
            return blobs::scheduler::bpf::BpfObjectLoader::read_object_file(object);
          });
      if (read) co_return std::move(*read);
      common::log::get("zelkd::core::service")
          ->error("The BPF object: {} did not answer: {}", object.string(), read.error().display());
      co_return nullptr;
    };
  }
  if (!loader) loader = make_bpf_loader(executor_, task_, config_, message_bus_);
  auto blobs_config = config_.blobs_manager_config;
  // A BLOB found linking to a directory other than the one its record was made for is put right
  // as the start does, while the daemon runs.
  blobs_config.put_back_versions =
      [index_dir = config_.package_index_dir,
       reads = blobs_config.package_reads](std::vector<blobs::storage::PackageHome> homes)
      -> boost::asio::awaitable<std::set<std::filesystem::path>> {
    auto cleared =
        co_await clear_install_leftovers(index_dir, std::move(homes), std::nullopt, reads);
    co_return std::move(cleared.unsettled);
  };
  // A BLOB removed takes with it what installs of its version left beside it (evidence, the
  // stages of their swaps), so that no later start finishes an install for a record that is gone.
  // Package work, on the package threads with their deadline: an index on a mount that stops
  // answering holds up this step of the removal alone, never a thread of the runtime.
  blobs_config.clear_install_traces =
      [index_dir = config_.package_index_dir, reads = blobs_config.package_reads](
          std::filesystem::path version) -> boost::asio::awaitable<void> {
    auto log = common::log::get("zelkd::core::service");
    // Where the index really is, read on the index's own file system: a package elsewhere (on a
    // local disk, the index on a mount that stops answering) never waits on the index's mount in
    // the reads of its own, which would hold up every later read of its file system.
    auto index = co_await reads->read(index_dir, [](const std::filesystem::path& dir) {
      std::error_code ec;
      auto found = std::filesystem::canonical(dir, ec);
      return ec ? std::filesystem::path() : found;
    });
    if (!index) {
      log->warn("What installs left beside a removed BLOB's package was not cleared: {}",
                index.error().display());
      co_return;
    }
    // Only a version of the index has installs' traces beside it.
    const auto relative = version.lexically_relative(*index);
    if (index->empty() || relative.empty() || *relative.begin() == ".." ||
        std::distance(relative.begin(), relative.end()) != 4)
      co_return;
    auto read = co_await reads->read(
        version.parent_path(),
        [index = *index, version](const std::filesystem::path&)
            -> std::expected<std::vector<common::zlm::Leftover>, common::zlm::ZlmError> {
          return common::zlm::clear_install_traces_blocking(index, version);
        });
    if (!read) {
      log->warn("What installs left beside a removed BLOB's package was not cleared: {}",
                read.error().display());
      co_return;
    }
    auto& cleared = *read;
    if (!cleared) {
      log->warn("Failed to clear what installs left beside a removed BLOB's package: {}",
                cleared.error().display());
      co_return;
    }
    for (const auto& leftover : *cleared) log->info("{}", common::zlm::describe_leftover(leftover));
  };
  blobs_manager_ = std::make_shared<blobs::manager::BlobsManager>(
      std::move(blobs_config), std::move(loader),
      message_bus_->attach_publisher(std::string(blobs::manager::BlobsManager::kPublisherId),
                                     blobs::manager::BlobsManager::kPublisherCapacity),
      message_bus_);
  whoami_manager_ = make_whoami_manager(executor_, task_, config_, *message_bus_);
  stats_manager_ = std::make_shared<stats::StatsManager>(config_.enable_stats, cron_, message_bus_,
                                                         blobs_manager_);
  sys_graph_manager_ = std::make_shared<sys_graph::SysGraphManager>(message_bus_, workers_manager_);
  if (whoami_manager_) {
    const auto& link = config_.transponder_config;
    auto zlm_service = make_zlm_service(link, config_.package_index_dir, message_bus_,
                                        whoami_manager_, blobs_manager_, workers_manager_);
    transponder::gateway::GatewayComponents components{.whoami = whoami_manager_,
                                                       .blobs = blobs_manager_,
                                                       .stats = stats_manager_,
                                                       .sys_graph = sys_graph_manager_,
                                                       .zlm = zlm_service};
    auto manager = std::make_unique<transponder::web_socket::WebSocketManager>(
        executor_, link.ws_base_url, task_, message_bus_, std::move(components));
    transponder_ = std::make_shared<transponder::Transponder>(
        transponder::TransponderSettings{.api_base_url = link.api_base_url,
                                         .disable_transponder = link.disable_transponder,
                                         .sys_graph = sys_graph_manager_},
        std::move(manager), cron_, whoami_manager_,
        transponder::linked_package_service(std::move(zlm_service)));
  }
}

std::shared_ptr<Service> Service::create(boost::asio::any_io_executor executor,
                                         common::sync::TaskHandle task, ServiceConfig config,
                                         std::shared_ptr<blobs::index::BlobLoader> loader) {
  return std::make_shared<Service>(std::move(executor), std::move(task), std::move(config),
                                   std::move(loader));
}

boost::asio::awaitable<std::expected<void, ServiceError>> Service::start() {
  common::log::get("zelkd::core::service")->info("Starting the service.");
  // The store is walked once: its records, as read here, serve every step below that needs them.
  auto stored = co_await blobs_manager_->read_store();
  if (!stored) {
    co_return std::unexpected(ServiceError(ServiceErrorKind::BlobsManager, {},
                                           common::traits::share_error(std::move(stored.error()))));
  }
  // The index's own work: what installs cut short left is put right before the records load, and
  // the installs interrupted after their version went into place are finished once they have.
  // Each directory of the index is read where its own mount is, with the package threads'
  // deadline: a part that does not answer is passed over here, and put right in the background
  // once it answers. The start waits on no package and on no part of the index that is silent.
  const auto& index_dir = config_.package_index_dir;
  const auto& reads = config_.blobs_manager_config.package_reads;
  auto walk = co_await walk_index(index_dir, {IndexDir{.path = index_dir, .level = 0}}, reads);
  std::set<IndexDir> pending(walk.unanswered.begin(), walk.unanswered.end());
  co_await keep_package_identities(*stored, index_dir, walk.package_dirs, reads);
  auto left = co_await clear_install_leftovers(
      index_dir, blobs::storage::stored_package_homes(*stored), walk.package_dirs, reads);
  std::vector<std::filesystem::path> cleared;
  for (auto& dir : walk.package_dirs) {
    if (std::ranges::find(left.unanswered, dir) == left.unanswered.end()) {
      cleared.push_back(std::move(dir));
    } else {
      pending.insert(IndexDir{.path = std::move(dir), .level = common::zlm::kPackageDirLevel});
    }
  }
  if (auto init = co_await blobs_manager_->init(std::move(*stored)); !init) {
    co_return std::unexpected(ServiceError(ServiceErrorKind::BlobsManager, {},
                                           common::traits::share_error(std::move(init.error()))));
  }
  for (auto& dir :
       co_await finish_interrupted_installs(index_dir, std::move(cleared), blobs_manager_, reads))
    pending.insert(IndexDir{.path = std::move(dir), .level = common::zlm::kPackageDirLevel});
  if (!pending.empty()) {
    common::sync::spawn(
        executor_, finish_index_repair(index_dir, std::move(pending), reads, blobs_manager_, task_,
                                       config_.index_repair_period));
  }
  // Before the identity is read, so that the WhoAmISet of a loaded identity starts the link.
  if (transponder_) co_await message_bus_->attach_subscriber(transponder_);
  if (config_.whoami_manager_config) {
    if (!whoami_manager_) {
      co_return std::unexpected(ServiceError(ServiceErrorKind::WhoAmIManagerMissing));
    }
    if (auto init = co_await whoami_manager_->init(); !init) {
      co_return std::unexpected(ServiceError(ServiceErrorKind::WhoAmIManager, {},
                                             common::traits::share_error(std::move(init.error()))));
    }
  }
  // Attached before routing starts, so no finished message of a subscription worker is missed;
  // stop() detaches it, as the bus task does at shutdown.
  co_await message_bus_->attach_subscriber(sys_graph_manager_);
  // Routing starts only now, so everything published during the start waits in the bus channel
  // until every subscriber is attached.
  common::sync::spawn(executor_, cron::spawn_cron(task_, cron_));
  common::sync::spawn(executor_, workers::spawn_workers_manager(task_, workers_manager_));
  common::sync::spawn(executor_, message_bus::spawn_message_bus(task_, message_bus_));
  common::sync::spawn(executor_, tasks::clock(task_, message_bus_));
  co_await stats_manager_->init();
  co_return std::expected<void, ServiceError>{};
}

boost::asio::awaitable<void> Service::stop() {
  common::log::get("zelkd::core::service")->info("Stopping the service.");
  if (transponder_) co_await message_bus_->detach_subscriber_instance(*transponder_);
  // The manager and the bus hold each other; a stopped service must not keep that pair alive.
  co_await message_bus_->detach_subscriber_instance(*sys_graph_manager_);
  // A registration that has begun (an install's, or a client's over the local API) ends before
  // the daemon does: its caller may never see the answer, and the records must say what happened.
  co_await blobs_manager_->settle();
}

boost::asio::awaitable<std::optional<common::objects::whoami::WhoAmI>> Service::get_whoami() {
  if (!whoami_manager_) co_return std::nullopt;
  co_return co_await whoami_manager_->whoami();
}

boost::asio::awaitable<std::expected<void, whoami::WhoAmIManagerError>> Service::set_whoami(
    std::optional<common::objects::whoami::WhoAmI> whoami) {
  if (whoami_manager_) co_return co_await whoami_manager_->set_whoami(std::move(whoami));
  auto log = common::log::get("zelkd::core::whoami::manager");
  if (!whoami) {
    log->warn("Ignoring WhoAmI overwrite request: Tho WhoAmI object is already not set.");
    co_return std::expected<void, whoami::WhoAmIManagerError>{};
  }
  // Without an identity configuration there is nowhere to keep an identity; saying so beats
  // claiming a set that no later read would show.
  log->error("Failed to set the WhoAmI object: the service has no identity configuration.");
  co_return std::unexpected(
      whoami::WhoAmIManagerError(whoami::WhoAmIManagerError::Kind::FailedToSetWhoAmI));
}

}  // namespace zelkd::core::service
