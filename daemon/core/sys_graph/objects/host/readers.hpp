#pragma once
// The readings behind the host objects: "/proc/stat", "/proc/uptime", "/proc/loadavg",
// "/proc/meminfo" and "/proc/cpuinfo", each as a pure parse of the file's text (for fixtures) and a
// read of the file, plus the small parsers of sysfs values.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "daemon/core/sys_graph/procfs/procfs_error.hpp"

namespace zelkd::core::sys_graph::objects::host {

// sysconf(_SC_CLK_TCK) and sysconf(_SC_PAGESIZE) as unsigned 64-bit values, unchecked.
std::uint64_t clock_ticks_per_second();
std::uint64_t page_size();

// The counters of one "cpu" line of /proc/stat, in clock ticks, with the tick rate.
struct CpuTime {
  std::uint64_t user = 0;
  std::uint64_t nice = 0;
  std::uint64_t system = 0;
  std::uint64_t idle = 0;
  // iowait, irq, softirq, steal, guest, guest_nice; absent where the line ends.
  std::array<std::optional<std::uint64_t>, 6> optional{};
  std::uint64_t ticks_per_second = 0;

  // A counter in milliseconds: the counter times the whole milliseconds per tick.
  std::uint64_t ms(std::uint64_t ticks) const;
};

std::expected<CpuTime, ProcfsError> from_stat_line(std::string_view line,
                                                   std::uint64_t ticks_per_second);

struct KernelStatsRecord {
  CpuTime total;
  std::vector<CpuTime> cpu_time;
  std::uint64_t ctxt = 0;
  std::uint64_t btime = 0;
  std::uint64_t processes = 0;
  std::optional<std::uint32_t> procs_running;
  std::optional<std::uint32_t> procs_blocked;
};

// `ticks` is asked once per "cpu" line, as that line is parsed.
std::expected<KernelStatsRecord, ProcfsError> parse_kernel_stats(
    std::string_view text, const std::function<std::uint64_t()>& ticks);
std::expected<KernelStatsRecord, ProcfsError> read_kernel_stats(const std::filesystem::path& path);

struct UptimeRecord {
  double uptime = 0;
  double idle = 0;
};
std::expected<UptimeRecord, ProcfsError> parse_uptime(std::string_view text);
std::expected<UptimeRecord, ProcfsError> read_uptime(const std::filesystem::path& path);

struct LoadAverageRecord {
  float one = 0;
  float five = 0;
  float fifteen = 0;
  std::uint32_t cur = 0;
  std::uint32_t max = 0;
  std::uint32_t latest_pid = 0;
};
std::expected<LoadAverageRecord, ProcfsError> parse_load_average(std::string_view text);
std::expected<LoadAverageRecord, ProcfsError> read_load_average(const std::filesystem::path& path);

// One entry per known line of /proc/meminfo, in the schema's order.
struct MeminfoKey {
  std::string_view field;
  std::string_view key;
  bool required;
};
inline constexpr std::size_t kMeminfoKeys = 63;
extern const std::array<MeminfoKey, kMeminfoKeys> kMeminfoTable;

// The counters of kMeminfoTable, in its order; optional ones absent when their line is.
struct MeminfoRecord {
  std::array<std::optional<std::uint64_t>, kMeminfoKeys> values{};
};
std::expected<MeminfoRecord, ProcfsError> parse_meminfo(std::string_view text);
std::expected<MeminfoRecord, ProcfsError> read_meminfo(const std::filesystem::path& path);

// /proc/cpuinfo as one map per processor block and a map of what every block shares.
class ProcessorRecord {
 public:
  using Map = std::unordered_map<std::string, std::string>;

  static ProcessorRecord parse(std::string_view text);

  std::uint64_t processor_count() const { return processors_.size(); }
  std::optional<std::string_view> lookup(std::uint64_t core, std::string_view key) const;
  // Every pair of the core's block, or nothing past the last block.
  std::optional<std::vector<std::pair<std::string_view, std::string_view>>> listing(
      std::uint64_t core) const;
  const Map& common() const { return common_; }

 private:
  std::vector<Map> processors_;
  Map common_;
};
std::expected<std::shared_ptr<const ProcessorRecord>, ProcfsError> read_processor_record(
    const std::filesystem::path& path);

// Unicode White_Space trimmed from both ends of a UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);
// Whitespace-separated words (Unicode White_Space), empty pieces dropped.
std::vector<std::string> split_unicode_words(std::string_view text);

}  // namespace zelkd::core::sys_graph::objects::host
