#pragma once
// The statistics collector: a cron job that keeps the kernel's BPF run-time statistics switched on
// while it exists and, every period, copies each loaded program's run count and run time onto the
// program of the BLOB that owns it. Programs no BLOB owns are ignored.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/traits/error_table.hpp"
#include "daemon/core/blobs/manager/manager.hpp"
#include "daemon/core/blobs/storage/fs.hpp"
#include "daemon/core/cron/cron.hpp"

namespace zelkd::core::stats {

inline constexpr std::string_view kCollectorLogTarget = "zelkd::core::stats::collector";
inline constexpr std::string_view kCollectorId = "stats_collector";

enum class StatsCollectorErrorKind : std::uint8_t { BpfRuntimeStats };
std::span<const common::traits::ErrorRow<StatsCollectorErrorKind>> error_rows(
    StatsCollectorErrorKind);

class StatsCollectorError final
    : public common::traits::TableError<StatsCollectorErrorKind, common::traits::Error> {
 public:
  StatsCollectorError() : TableError(Kind::BpfRuntimeStats) {}
};

// What the kernel says about one loaded program.
struct ProgSample {
  std::uint32_t id = 0;
  std::uint64_t run_count = 0;
  std::uint64_t runtime_ns = 0;
};

class StatsCollector final : public cron::CronJob {
 public:
  static constexpr std::chrono::milliseconds kDefaultPeriod{150};

  explicit StatsCollector(std::shared_ptr<blobs::manager::BlobsManager> blobs_manager,
                          std::chrono::milliseconds period = kDefaultPeriod);

  std::string_view id() const override { return kCollectorId; }
  common::sync::Duration period() const override { return period_; }
  boost::asio::awaitable<cron::JobResult> init() override;
  boost::asio::awaitable<cron::JobResult> destroy() override;
  boost::asio::awaitable<cron::Verdict> exec() override;

 private:
  std::shared_ptr<blobs::manager::BlobsManager> blobs_manager_;
  std::chrono::milliseconds period_;
  blobs::storage::UniqueFd stats_fd_;
};

}  // namespace zelkd::core::stats
