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
#include "daemon/core/service/package_identities.hpp"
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

// Before anything compares a package directory's identity: a process that can read where earlier
// releases kept tokens keeps them where a daemon with fewer capabilities reads them too. Tokens it
// cannot prove are each their BLOB's state (listed, not started, removed keeping the files), never
// a reason not to start: they are only said here, once.
// Each directory is looked at on the package threads: one whose mount does not answer is passed
// over (its BLOB says so at its next use) and holds up no other, nor the start.
boost::asio::awaitable<void> keep_package_identities(
    const std::vector<blobs::storage::StoredRecord>& records, std::filesystem::path index_dir,
    std::shared_ptr<const blobs::storage::PackageReads> reads) {
  // The job owns what it reads: a cancelled caller resumes at once while the job runs on.
  auto named = co_await common::sync::blocking(
      [records, index_dir = std::move(index_dir)] { return named_packages(records, index_dir); });
  const bool carries = named.carries;
  const auto looks = co_await reads->read_each(
      named.named, [](const NamedPackage& n) -> const std::filesystem::path& { return n.path; },
      [carries](const NamedPackage& n) { return look_at(n, carries); });
  PackageIdentities found;
  auto log = common::log::get("zelkd::core::service");
  for (std::size_t i = 0; i < looks.size(); ++i) {
    if (looks[i]) {
      add_look(found, named.named[i], *looks[i]);
    } else {
      log->warn("The identity of the package directory {} was not looked at: {}",
                common::text::path_text(named.named[i].path), looks[i].error().display());
    }
  }
  if (found.carried_over > 0) {
    log->info(
        "Kept the identities of {} package directories where a daemon without CAP_SYS_ADMIN can "
        "read them.",
        found.carried_over);
  }
  if (found.not_carried) {
    log->warn(
        "Unable to keep the identity of the package directory {} where a daemon without "
        "CAP_SYS_ADMIN can read it; such a daemon will not start its BLOB. Received error: {}",
        common::text::path_text(*found.not_carried), found.not_carried_why);
  }
  if (found.unreadable.empty()) co_return;
  log->warn(
      "{} package directories named by BLOB records or installs (the first: {}) show no identity "
      "this daemon can read: each is a copy of the directory named, or keeps an identity that an "
      "earlier release kept where only a process with CAP_SYS_ADMIN reads it. Their BLOBs are "
      "listed and not started; a removal keeps their files. One start of zelkd with CAP_SYS_ADMIN "
      "keeps the identities an earlier release kept where they are read without it.",
      found.unreadable.size(), common::text::path_text(found.unreadable.front()));
}

// What installs cut short (a crash, a kill) left in the package index, cleared before the BLOB
// records are loaded: a version that an installer swapped out before it registered the new one, or
// that an earlier release of the installer moved aside, goes back where its record looks for it
// (`homes`: where the records say their packages are), unless the version there now has a record
// of its own. Only package directories that a record of this daemon names are touched that way.
// One line for each directory cleared. Answers the package directories of records in which
// something an install left is still there (a running install holds it, or it could not be
// cleared). The records' package directories are looked at on the package threads (`reads`): one
// that does not answer in time is named by no record here (nothing is put back into it) and counts
// as one that may still hold what an install left.
boost::asio::awaitable<std::set<std::filesystem::path>> clear_install_leftovers(
    std::filesystem::path index_dir, std::vector<blobs::storage::PackageHome> homes,
    std::shared_ptr<const blobs::storage::PackageReads> reads) {
  auto log = common::log::get("zelkd::core::service");
  struct Recorded {
    std::vector<blobs::storage::PackageHome> homes;
    // The identities of the package directories the records' versions are in.
    std::set<std::pair<std::uint64_t, std::uint64_t>> package_dirs;
  };
  Recorded recorded{.homes = std::move(homes), .package_dirs = {}};
  std::vector<std::filesystem::path> package_dirs;
  for (const auto& h : recorded.homes) package_dirs.push_back(h.path.parent_path());
  // Records of one package share its directory: each directory is looked at once.
  std::ranges::sort(package_dirs);
  package_dirs.erase(std::ranges::unique(package_dirs).begin(), package_dirs.end());
  const auto looks = co_await reads->read_each(package_dirs, [](const std::filesystem::path& dir) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0)
      return std::optional<std::pair<std::uint64_t, std::uint64_t>>();
    return std::optional(
        std::pair{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
  });
  for (const auto& look : looks) {
    if (look && *look) recorded.package_dirs.insert(**look);
  }
  auto shared = std::make_shared<const Recorded>(std::move(recorded));
  // Every record made for the version's identity counts, not the first: a `cp -a` copy of a
  // version carries an identity a release before kept (not one kept on its inode), and its record
  // names the copy's place, not the original's.
  common::zlm::OldVersionHome home = [shared](int fd) -> std::vector<std::filesystem::path> {
    const auto& homes = shared->homes;
    std::vector<std::filesystem::path> out;
    for (const auto& h : homes) {
      if (!blobs::storage::identity_matches(h.identity, fd)) continue;
      // The place holds the version a record there was made for (the install got that far, or it
      // is the copy's own place): the version is not needed there.
      const bool registered = std::ranges::any_of(homes, [&](const auto& other) {
        return other.path == h.path &&
               blobs::storage::identity_matches_at_home(other.identity, h.path);
      });
      if (!registered) out.push_back(h.path);
    }
    return out;
  };
  common::zlm::PackageDirNamed named = [shared](std::uint64_t dev, std::uint64_t ino) {
    return shared->package_dirs.contains({dev, ino});
  };
  // The walk of the index is package work: on the package threads, with their deadline, so that
  // an index on a mount that stops answering holds up the walk alone.
  auto walked = co_await reads->read(index_dir, [home = std::move(home), named = std::move(named)](
                                                    const std::filesystem::path& dir) {
    return common::zlm::clear_leftovers_blocking(dir, home, named);
  });
  std::expected<std::vector<common::zlm::Leftover>, common::zlm::ZlmError> cleared =
      walked ? std::move(*walked)
             : std::unexpected(
                   common::zlm::ZlmError::of(common::zlm::ZlmErrorKind::BackgroundTaskFailed));
  if (!walked) {
    log->warn("The package index at: {} did not answer: {}", index_dir.string(),
              walked.error().display());
  }
  if (cleared) {
    for (const auto& leftover : *cleared) {
      const std::string line = common::zlm::describe_leftover(leftover);
      if (leftover.outcome == common::zlm::Leftover::Outcome::Removed) {
        log->info("{}", line);
      } else {
        log->warn("{}", line);
      }
    }
  } else {
    log->warn("Failed to look for what interrupted installs left in the package index: {}",
              cleared.error().display());
  }
  // Without a walk of the index, every package directory may still hold what an install left, and
  // so may one that does not answer.
  std::set<std::filesystem::path> unsettled(package_dirs.begin(), package_dirs.end());
  if (!cleared) co_return unsettled;
  const auto holds = co_await reads->read_each(package_dirs, [](const std::filesystem::path& dir) {
    return common::zlm::holds_install_leftovers(dir);
  });
  for (std::size_t i = 0; i < package_dirs.size(); ++i) {
    if (holds[i] && !*holds[i]) unsettled.erase(package_dirs[i]);
  }
  co_return unsettled;
}

// An install cut short after its version went into place (killed, or the answer of its
// registration lost) is finished from its evidence, as the install would have finished it: the
// version is registered with the registry id the evidence names, unless a BLOB names it already,
// and goes again when the registration is refused. Evidence written for a BLOB record (the version
// it replaced) that is no longer there, complete, was overtaken by that record's removal: its
// version goes as a refused one does, never registered. A version without evidence is never
// registered: no package comes back that a removal took, nor one this daemon did not install.
boost::asio::awaitable<void> finish_interrupted_installs(
    std::filesystem::path index_dir, std::shared_ptr<blobs::manager::BlobsManager> blobs) {
  auto log = common::log::get("zelkd::core::service");
  auto found = co_await common::zlm::interrupted_installs(std::move(index_dir));
  if (!found) {
    log->warn("Failed to look for installs that were interrupted before their end: {}",
              found.error().display());
    co_return;
  }
  if (found->empty()) co_return;
  std::set<std::filesystem::path> paths;
  for (const auto& blob : co_await blobs->list_blobs()) {
    auto guard = co_await blob->lock.read();
    paths.insert(blob->blob.path.lexically_normal());
  }
  const auto homes = blobs->package_homes();
  // Whether the record the evidence was written for still links to the version's place, complete.
  const auto replaced_record_kept = [&](const common::zlm::InterruptedInstall& install) {
    if (!install.replaces_known || !install.replaces) return true;
    return std::ranges::any_of(homes, [&](const blobs::storage::PackageHome& h) {
      return h.identity == *install.replaces && h.path == install.path;
    });
  };
  for (auto& install : *found) {
    const std::string shown = common::text::path_text(install.path);
    bool remove_version = false;
    if (!paths.contains(install.path.lexically_normal()) && !replaced_record_kept(install)) {
      log->warn(
          "Removing the version that an interrupted install left without its BLOB, as the BLOB it "
          "was to replace has been removed: {}",
          shown);
      remove_version = true;
    } else if (!paths.contains(install.path.lexically_normal())) {
      const common::objects::blob::AddBlobOptions options{.cascade_delete = true,
                                                          .registry_id = install.registry_id};
      auto registered =
          co_await transponder::zlm::register_installed_package(blobs, install.path, options);
      if (!registered && !registered.error().refused) {
        log->warn(
            "Failed to register the version that an interrupted install left without its BLOB: "
            "{}. Its evidence stays for the next start. Received error: {}",
            shown, registered.error().reason);
        continue;
      }
      if (registered) {
        log->warn("Registered the version that an interrupted install left without its BLOB: {}",
                  shown);
      } else {
        log->warn(
            "Removing the version that an interrupted install left without its BLOB, as its "
            "registration was refused: {}. Received error: {}",
            shown, registered.error().reason);
        remove_version = true;
      }
    }
    if (auto ended =
            co_await common::zlm::end_interrupted_install(std::move(install), remove_version);
        !ended) {
      log->warn("Failed to finish the install that was interrupted at {}: {}", shown,
                ended.error().display());
    }
  }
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
       reads = blobs_config.package_reads](std::vector<blobs::storage::PackageHome> homes) {
        return clear_install_leftovers(index_dir, std::move(homes), reads);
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
  co_await keep_package_identities(*stored, config_.package_index_dir,
                                   config_.blobs_manager_config.package_reads);
  (void)co_await clear_install_leftovers(config_.package_index_dir,
                                         blobs::storage::stored_package_homes(*stored),
                                         config_.blobs_manager_config.package_reads);
  if (auto init = co_await blobs_manager_->init(std::move(*stored)); !init) {
    co_return std::unexpected(ServiceError(ServiceErrorKind::BlobsManager, {},
                                           common::traits::share_error(std::move(init.error()))));
  }
  co_await finish_interrupted_installs(config_.package_index_dir, blobs_manager_);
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
