#include "daemon/core/stats/collector.hpp"

#include <bpf/bpf.h>
#include <linux/bpf.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/log/logger.hpp"
#include "common/sync/blocking.hpp"

namespace zelkd::core::stats {

using boost::asio::awaitable;

namespace {

common::log::Logger logger() { return common::log::get(kCollectorLogTarget); }

}  // namespace

constexpr common::traits::ErrorRow<StatsCollectorErrorKind> kCollectorRows[] = {
    {StatsCollectorErrorKind::BpfRuntimeStats, "BpfRuntimeStats",
     "Failed to enable BPF runtime stats."},
};
static_assert(common::traits::error_table_ok(kCollectorRows));
std::span<const common::traits::ErrorRow<StatsCollectorErrorKind>> error_rows(
    StatsCollectorErrorKind) {
  return kCollectorRows;
}

// Every loaded program in increasing id order; stops at the first failure other than a program
// that vanished. Blocking.
std::vector<ProgSample> read_prog_samples() {
  std::vector<ProgSample> out;
  __u32 id = 0;
  while (bpf_prog_get_next_id(id, &id) == 0) {
    const int fd = bpf_prog_get_fd_by_id(id);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // unloaded between the listing and the open
      break;
    }
    bpf_prog_info info{};
    __u32 len = sizeof info;
    const int r = bpf_obj_get_info_by_fd(fd, &info, &len);
    ::close(fd);
    if (r != 0) break;
    out.push_back({info.id, info.run_cnt, info.run_time_ns});
  }
  return out;
}

StatsCollector::StatsCollector(std::shared_ptr<blobs::manager::BlobsManager> blobs_manager,
                               std::chrono::milliseconds period)
    : blobs_manager_(std::move(blobs_manager)), period_(period) {}

awaitable<cron::JobResult> StatsCollector::init() {
  const int fd = bpf_enable_stats(BPF_STATS_RUN_TIME);
  if (fd < 0) {
    logger()->error("Failed to open BPF runtime stats file descriptor.");
    co_return std::unexpected(std::make_unique<StatsCollectorError>());
  }
  logger()->info("Opened up BPF runtime stats file descriptor: {}", fd);
  stats_fd_ = blobs::storage::UniqueFd(fd);
  co_return cron::JobResult{};
}

awaitable<cron::JobResult> StatsCollector::destroy() {
  logger()->info("Dropping BPF runtime stats file descriptor.");
  stats_fd_ = blobs::storage::UniqueFd();
  co_return cron::JobResult{};
}

awaitable<cron::Verdict> StatsCollector::exec() {
  auto samples = co_await common::sync::blocking(read_prog_samples);
  // The samples share the index's read lock and each takes only its own BLOB's lock, so storing
  // them one after another holds nobody up for long.
  for (const auto& s : samples)
    co_await blobs_manager_->push_prog_stats(s.id, s.run_count, s.runtime_ns);
  co_return cron::Verdict::Continue;
}

}  // namespace zelkd::core::stats
