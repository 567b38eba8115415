#pragma once
// The daemon's statistics switch. It spawns and kills the collector and the exporter through cron
// and remembers each by a weak reference to the job as cron holds it, so a job that ended by itself
// counts as gone. Statistics are active while the collector lives; the export is on while the
// exporter lives.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/sync/rw_lock.hpp"
#include "common/traits/error_table.hpp"
#include "daemon/core/blobs/manager/manager.hpp"
#include "daemon/core/cron/cron.hpp"
#include "daemon/core/message_bus/message_bus.hpp"
#include "daemon/core/stats/collector.hpp"
#include "daemon/core/stats/exporter.hpp"

namespace zelkd::core::stats {

inline constexpr std::string_view kStatsManagerLogTarget = "zelkd::core::stats::manager";

enum class StatsManagerErrorKind : std::uint8_t {
  State,
  Spawn,
  Kill,
  NotActive,
  Downcast,
  StatsExporterBuilder,
};
std::span<const common::traits::ErrorRow<StatsManagerErrorKind>> error_rows(StatsManagerErrorKind);

class StatsManagerError final
    : public common::traits::TableError<StatsManagerErrorKind, common::traits::ZelkHttpError> {
 public:
  static StatsManagerError of(Kind kind, std::string job_id = {});
  static StatsManagerError builder(StatsExporterBuilderError error);

 private:
  using TableError::TableError;
};

struct StatsManagerOptions {
  common::sync::Duration exporter_lifetime = std::chrono::seconds(30);
  common::sync::Duration exporter_leeway = std::chrono::seconds(5);
  std::chrono::milliseconds collector_period = StatsCollector::kDefaultPeriod;
  std::chrono::milliseconds exporter_period = StatsExporter::kDefaultPeriod;
  // The exporter's monotonic clock; the steady clock when empty.
  SteadyClock exporter_clock;
};

class StatsManager {
 public:
  template <typename T>
  using Result = std::expected<T, StatsManagerError>;

  StatsManager(bool enable_stats, std::shared_ptr<cron::Cron> cron,
               std::shared_ptr<message_bus::MessageBus> bus,
               std::shared_ptr<blobs::manager::BlobsManager> blobs_manager,
               StatsManagerOptions options = {});

  // Start-up: switches statistics on with `enable_stats`; a failure is only logged.
  boost::asio::awaitable<void> init();
  boost::asio::awaitable<bool> active();
  boost::asio::awaitable<Result<void>> toggle(bool on);
  // On: spawns the exporter or refreshes it and answers its lifetime. Off: kills it.
  boost::asio::awaitable<Result<std::optional<common::sync::Duration>>> toggle_export(bool on);

 private:
  boost::asio::awaitable<Result<std::weak_ptr<cron::CronJobLock>>> spawn_cron_job(
      std::unique_ptr<cron::CronJob> job);
  boost::asio::awaitable<Result<void>> kill_cron_job(std::string id);

  boost::asio::awaitable<Result<void>> kill_exporter();
  boost::asio::awaitable<Result<void>> spawn_collector();
  boost::asio::awaitable<Result<void>> spawn_exporter();

  struct Slot {
    common::sync::RwLock lock;
    std::weak_ptr<cron::CronJobLock> job;
  };
  // Kills the slot's cron job; `what` names it in the log ("collector", "exporter") and `id` in a
  // refusal when none was spawned.
  boost::asio::awaitable<Result<void>> kill_job(Slot& slot, std::string_view id,
                                                std::string_view what);

  bool enable_stats_;
  std::shared_ptr<cron::Cron> cron_;
  std::shared_ptr<message_bus::MessageBus> bus_;
  std::shared_ptr<blobs::manager::BlobsManager> blobs_manager_;
  StatsManagerOptions options_;
  Slot collector_;
  Slot exporter_;
};

}  // namespace zelkd::core::stats
