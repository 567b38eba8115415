#pragma once
// The statistics exporter: a cron job of limited life that publishes, every period, the derived
// run-time figures of every BLOB's programs and maps as one `StatsExporterEvent` on the bus. It
// ends itself once no refresh has come for longer than its lifetime plus a leeway.
//
//   auto exporter = StatsExporterBuilder().message_bus(bus).blobs_manager(manager)
//                       .lifetime(30s).leeway(5s).build();

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/traits/error_table.hpp"
#include "daemon/core/blobs/manager/manager.hpp"
#include "daemon/core/cron/cron.hpp"
#include "daemon/core/message_bus/message_bus.hpp"
#include "pb_types/types_v1.pb.h"

namespace zelkd::core::stats {

// The monotonic clock the exporter measures its life with.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::string_view kExporterLogTarget = "zelkd::core::stats::exporter";
inline constexpr std::string_view kExporterId = "stats_exporter";

enum class StatsExporterErrorKind : std::uint8_t { MissingPublisher, Publisher };
std::span<const common::traits::ErrorRow<StatsExporterErrorKind>> error_rows(
    StatsExporterErrorKind);

class StatsExporterError final
    : public common::traits::TableError<StatsExporterErrorKind, common::traits::Error> {
 public:
  using TableError::TableError;
};

enum class StatsExporterBuilderErrorKind : std::uint8_t { MessageBus, BlobsManager };
std::span<const common::traits::ErrorRow<StatsExporterBuilderErrorKind>> error_rows(
    StatsExporterBuilderErrorKind);

class StatsExporterBuilderError final
    : public common::traits::TableError<StatsExporterBuilderErrorKind, common::traits::Error> {
 public:
  using TableError::TableError;
};

class StatsExporter final : public cron::CronJob {
 public:
  static constexpr std::chrono::milliseconds kDefaultPeriod{200};
  static constexpr std::size_t kPublisherCapacity = 1024;

  StatsExporter(std::shared_ptr<message_bus::MessageBus> bus,
                std::shared_ptr<blobs::manager::BlobsManager> blobs_manager,
                common::sync::Duration lifetime, common::sync::Duration leeway,
                common::sync::Duration period = kDefaultPeriod, SteadyClock clock = {});

  std::string_view id() const override { return kExporterId; }
  common::sync::Duration period() const override { return period_; }
  boost::asio::awaitable<cron::JobResult> init() override;
  boost::asio::awaitable<cron::JobResult> destroy() override;
  boost::asio::awaitable<cron::Verdict> exec() override;

  // Restarts the life; answers the lifetime. The caller holds the job's lock.
  common::sync::Duration refresh();

 private:
  friend struct StatsExporterTestPeer;

  // One entry per BLOB that has any program sample or map statistics.
  boost::asio::awaitable<std::vector<types::v1::ZelkStats>> export_stats();

  std::shared_ptr<message_bus::MessageBusPublisher> publisher_;
  std::shared_ptr<message_bus::MessageBus> bus_;
  std::shared_ptr<blobs::manager::BlobsManager> blobs_manager_;
  SteadyClock clock_;
  std::chrono::steady_clock::time_point refreshed_at_;
  common::sync::Duration lifetime_;
  common::sync::Duration leeway_;
  common::sync::Duration period_;
};

class StatsExporterBuilder {
 public:
  StatsExporterBuilder message_bus(std::shared_ptr<message_bus::MessageBus> bus) &&;
  StatsExporterBuilder blobs_manager(std::shared_ptr<blobs::manager::BlobsManager> manager) &&;
  StatsExporterBuilder lifetime(common::sync::Duration lifetime) &&;
  StatsExporterBuilder leeway(common::sync::Duration leeway) &&;
  StatsExporterBuilder period(common::sync::Duration period) &&;
  StatsExporterBuilder clock(SteadyClock clock) &&;
  // Lifetime 10 s and leeway 1.5 s unless set.
  std::expected<std::unique_ptr<StatsExporter>, StatsExporterBuilderError> build() &&;

 private:
  std::shared_ptr<message_bus::MessageBus> bus_;
  std::shared_ptr<blobs::manager::BlobsManager> blobs_manager_;
  std::optional<common::sync::Duration> lifetime_;
  std::optional<common::sync::Duration> leeway_;
  std::optional<common::sync::Duration> period_;
  SteadyClock clock_;
};

}  // namespace zelkd::core::stats
