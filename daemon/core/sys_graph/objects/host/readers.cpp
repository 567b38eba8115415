/*
 * Turns the kernel's text about the host (CPU times, uptime, load, memory, processors) into
 * records. The readers here take a file's text from read_proc_file and hand it to a parser that
 * touches no file, so the parsers also work on plain strings. Parsers of numbers stop at the first
 * bad value and return a ProcfsError saying where it occurred; the processor parser has no error
 * result and skips lines it cannot use. CPU times stay in clock ticks, next to their rate, until
 * CpuTime::ms converts them, while memory sizes are scaled to bytes during parsing.
 */
#include "daemon/core/sys_graph/objects/host/readers.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "common/text/utf8.hpp"
#include "daemon/core/sys_graph/procfs/numbers.hpp"
#include "daemon/core/sys_graph/procfs/read_file.hpp"

namespace zelkd::core::sys_graph::objects::host {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The range from tab to carriage return also takes in line feed, vertical tab and form feed. Bytes
// of 0x80 and above match neither test, whether char is signed or not, so a multi-byte character
// is never split.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Runs of whitespace act as one separator, so no token is empty. The tokens are views into `text`,
// which has to outlive them.
std::vector<std::string_view> split_ascii_space(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && ascii_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !ascii_space(text[i])) ++i;
    // Trailing whitespace leaves `start` at the end of the text; without this test, "a " would
    // yield an extra empty token.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Lines as a buffered line reader gives them: split at "\n", a trailing "\r" dropped, and no
// empty line after the last line feed.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The callback returns false to end the walk early. The parsers do so after storing their
    // error in a captured variable, because a bool cannot carry it.
    if (!f(line)) return;
    // After a last line without a line feed this is one past the end, which only the loop
    // condition sees.
    start = end + 1;
  }
}

// The length of the White_Space character at `pos`, or 0.
std::size_t space_at(std::string_view s, std::size_t pos) {
  return common::text::unicode_space_length(s, pos);
}

std::string internal_detail_number(std::string_view what, std::string_view text,
                                   std::string_view width, NumberFault fault) {
  return fmt::format("{} value \"{}\" is not an {} number: {}", what, text, width,
                     to_string(fault));
}

// The error carries the path, so it is made by the readers, which know the path, and not by the
// parsers.
ProcfsError not_utf8(const std::filesystem::path& path) {
  return ProcfsError::io(path, "stream did not contain valid UTF-8");
}

}  // namespace

std::uint64_t clock_ticks_per_second() {
  return static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
}

std::uint64_t page_size() { return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)); }

// At 100 ticks per second a tick is 1000 / 100 = 10 ms, so 250 ticks give 2500. The overflow test
// divides the limit instead of multiplying the ticks, since the product could already have
// wrapped.
std::uint64_t CpuTime::ms(std::uint64_t ticks) const {
  // A rate of 0 (which Linux never reports) has no whole milliseconds per tick.
  const std::uint64_t per_tick = ticks_per_second == 0 ? 0 : 1000 / ticks_per_second;
  // Saturates rather than wraps: a counter this large is nonsense either way, and a wrapped one
  // would look plausible.
  if (per_tick != 0 && ticks > kU64Max / per_tick) return kU64Max;
  return ticks * per_tick;
}

std::expected<CpuTime, ProcfsError> from_stat_line(std::string_view line,
                                                   std::uint64_t ticks_per_second) {
  const auto tokens = split_ascii_space(line);
  static constexpr std::string_view kNames[] = {"user", "nice",    "system", "idle",  "iowait",
                                                "irq",  "softirq", "steal",  "guest", "guest_nice"};
  CpuTime out;
  out.ticks_per_second = ticks_per_second;
  // Five tokens are the label and the four counters that must be present. The label itself is not
  // checked here; the caller has already chosen the line by it.
  if (tokens.size() < 5) {
    return std::unexpected(ProcfsError::internal(
        "kernel_stats: cpu line", fmt::format("line \"{}\" has fewer than four counters after its "
                                              "label",
                                              line)));
  }
  // Reads up to ten counters and ignores further columns. A shorter line is accepted: with seven
  // counters, optional[0] to optional[2] are set and the rest keep their initial state.
  for (std::size_t i = 0; i < 10 && i + 1 < tokens.size(); ++i) {
    const auto value = parse_unsigned(tokens[i + 1], kU64Max);
    if (!value) {
      return std::unexpected(ProcfsError::internal(
          "kernel_stats: cpu line",
          fmt::format("counter {} token \"{}\" is not an unsigned 64-bit number: {}", kNames[i],
                      tokens[i + 1], to_string(value.error()))));
    }
    switch (i) {
      case 0:
        out.user = *value;
        break;
      case 1:
        out.nice = *value;
        break;
      case 2:
        out.system = *value;
        break;
      case 3:
        out.idle = *value;
        break;
      default:
        // Index 4 (iowait) goes to optional[0] and index 9 (guest_nice) to optional[5]. The order
        // of kNames has to match these positions, or errors would name the wrong counter.
        out.optional[i - 4] = *value;
        break;
    }
  }
  return out;
}

// Makes one pass over the lines, then checks that the required values turned up. `ticks` is called
// for each cpu line met, so the rate can be supplied without asking the system. Lines with other
// labels are skipped, and a repeated key overwrites the earlier value.
std::expected<KernelStatsRecord, ProcfsError> parse_kernel_stats(
    std::string_view text, const std::function<std::uint64_t()>& ticks) {
  KernelStatsRecord out;
  bool have_total = false;
  std::optional<std::uint64_t> ctxt;
  std::optional<std::uint64_t> btime;
  std::optional<std::uint64_t> processes;
  std::optional<ProcfsError> failure;
  // An empty result means `failure` has been set, so the caller must stop the walk at once. `rest`
  // is passed on whole: anything after the number on the line is part of what parse_unsigned
  // judges.
  auto number = [&](std::string_view key, std::string_view rest,
                    std::uint64_t max) -> std::optional<std::uint64_t> {
    auto value = parse_unsigned(rest, max);
    if (value) return *value;
    failure = ProcfsError::internal(
        fmt::format("kernel_stats: {} line", key),
        internal_detail_number(key, rest, max == kU64Max ? "unsigned 64-bit" : "unsigned 32-bit",
                               value.error()));
    return std::nullopt;
  };
  for_each_line(text, [&](std::string_view line) {
    // The space separates the total from the lines for single CPUs. This test has to come first,
    // because "cpu " also starts with "cpu" and the total would otherwise be added to cpu_time.
    if (line.starts_with("cpu ")) {
      auto t = from_stat_line(line, ticks());
      if (!t) {
        failure = std::move(t.error());
        return false;
      }
      out.total = *t;
      have_total = true;
    } else if (line.starts_with("cpu")) {
      auto t = from_stat_line(line, ticks());
      if (!t) {
        failure = std::move(t.error());
        return false;
      }
      // Entries keep the order of the lines and the number in the label is not used: lines for
      // cpu0 and cpu2 alone end up at index 0 and 1.
      out.cpu_time.push_back(*t);
    } else {
      struct Key {
        std::string_view name;
        std::uint64_t max;
      };
      static constexpr Key kKeys[] = {{"ctxt", kU64Max},
                                      {"btime", kU64Max},
                                      {"processes", kU64Max},
                                      {"procs_running", kU32Max},
                                      {"procs_blocked", kU32Max}};
      for (std::size_t k = 0; k < std::size(kKeys); ++k) {
        const auto name = kKeys[k].name;
        // The space after the name prevents a match on a longer label that merely begins with it,
        // such as "ctxt2" for "ctxt". The size test comes first because it keeps the index within
        // the line.
        if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ' ') {
          const auto value = number(name, line.substr(name.size() + 1), kKeys[k].max);
          if (!value) return false;
          switch (k) {
            case 0:
              ctxt = value;
              break;
            case 1:
              btime = value;
              break;
            case 2:
              processes = value;
              break;
            case 3:
              // The limit of this row in kKeys is the largest 32-bit value, so the narrowing loses
              // nothing. Raising that limit would break this cast and the one for procs_blocked.
              out.procs_running = static_cast<std::uint32_t>(*value);
              break;
            case 4:
              out.procs_blocked = static_cast<std::uint32_t>(*value);
              break;
          }
          // Leaves the search through kKeys; the breaks above leave only the switch.
          break;
        }
      }
    }
    return true;
  });
  // Has to come before the checks for missing values: a walk that stopped early has not seen the
  // later lines, and they would be reported as missing instead of the real error.
  if (failure) return std::unexpected(std::move(*failure));
  auto missing = [](std::string_view what) {
    return std::unexpected(ProcfsError::internal(
        "kernel_stats: end of file", fmt::format("required value {} is missing", what)));
  };
  // procs_running and procs_blocked are not checked, so a text without them is accepted and the
  // fields keep their initial values.
  if (!have_total) return missing("cpu");
  if (!ctxt) return missing("ctxt");
  if (!btime) return missing("btime");
  if (!processes) return missing("processes");
  out.ctxt = *ctxt;
  out.btime = *btime;
  out.processes = *processes;
  return out;
}

std::expected<KernelStatsRecord, ProcfsError> read_kernel_stats(const std::filesystem::path& path) {
  auto text = read_proc_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!common::text::is_valid_utf8(*text)) return std::unexpected(not_utf8(path));
  return parse_kernel_stats(*text, clock_ticks_per_second);
}

std::expected<UptimeRecord, ProcfsError> parse_uptime(std::string_view raw) {
  // Bytes that are not UTF-8 are replaced instead of refused, so they cause an error only if they
  // spoil one of the first two tokens. The tokens below are views into this string, so it must
  // stay alive until they are parsed.
  const std::string text = common::text::to_lossy_utf8(raw);
  const std::string_view trimmed = trim_unicode_space(text);
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  // Splits at each single space and keeps empty tokens, unlike split_ascii_space. "1.5  2.0" with
  // two spaces becomes "1.5", "" and "2.0", and the idle number is then refused as empty.
  for (;;) {
    const std::size_t space = trimmed.find(' ', start);
    tokens.push_back(
        trimmed.substr(start, space == std::string_view::npos ? space : space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  UptimeRecord out;
  static constexpr std::string_view kWhich[] = {"uptime", "idle"};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto where = fmt::format("uptime: {} number", kWhich[i]);
    // The split yields at least one token even for an empty text, so this can only happen for the
    // idle number. An empty file fails below instead, with the empty string as the uptime number.
    if (i >= tokens.size()) {
      return std::unexpected(ProcfsError::internal(where, "the token is missing"));
    }
    if (tokens[i].empty()) {
      return std::unexpected(ProcfsError::internal(where, "cannot parse float from empty string"));
    }
    const auto value = parse_double(tokens[i]);
    if (!value) {
      return std::unexpected(
          ProcfsError::internal(where, fmt::format("invalid float literal \"{}\"", tokens[i])));
    }
    (i == 0 ? out.uptime : out.idle) = *value;
  }
  return out;
}

// There is no UTF-8 check here, because parse_uptime decodes the raw bytes itself.
std::expected<UptimeRecord, ProcfsError> read_uptime(const std::filesystem::path& path) {
  auto text = read_proc_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_uptime(*text);
}

// From "0.20 0.18 0.12 2/345 6789" come the three averages, cur 2, max 345 and latest_pid 6789.
// Columns after the fifth are ignored.
std::expected<LoadAverageRecord, ProcfsError> parse_load_average(std::string_view text) {
  const auto columns = split_ascii_space(text);
  LoadAverageRecord out;
  // Returns a bare std::unexpected, which converts both to this function's result and to the
  // result of as_u32, although their value types differ.
  auto fail = [](std::string_view where, std::string detail) {
    return std::unexpected(
        ProcfsError::internal(fmt::format("load_average: {}", where), std::move(detail)));
  };
  static constexpr std::string_view kFloats[] = {"one", "five", "fifteen"};
  // Runs parallel to kFloats, so both lists must keep the same order.
  float* targets[] = {&out.one, &out.five, &out.fifteen};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto where = fmt::format("column {} ({})", i + 1, kFloats[i]);
    if (i >= columns.size()) return fail(where, "a value is missing");
    const auto value = parse_double(columns[i]);
    if (!value) {
      return fail(where, fmt::format("\"{}\" is not a valid floating-point number", columns[i]));
    }
    // Converting a finite double beyond the range of float is undefined in C++, so that case is
    // caught before the cast. For example, 1e39 is stored as infinity.
    const double v = *value;
    // Beyond the single-precision range the value is an infinity, as a float reader makes it.
    if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()) {
      *targets[i] =
          v > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    } else {
      *targets[i] = static_cast<float>(v);
    }
  }
  if (columns.size() < 4) return fail("column 4 (cur/max)", "a value is missing");
  const std::string_view fourth = columns[3];
  if (columns.size() < 5) return fail("column 5 (latest_pid)", "a value is missing");
  auto as_u32 = [&](std::string_view where,
                    std::string_view text) -> std::expected<std::uint32_t, ProcfsError> {
    const auto value = parse_unsigned(text, kU32Max);
    if (!value) {
      return fail(where, fmt::format("\"{}\" is not an unsigned 32-bit integer: {}", text,
                                     to_string(value.error())));
    }
    return static_cast<std::uint32_t>(*value);
  };
  // Column 5 is parsed before column 4, so when both are malformed the error names latest_pid.
  auto latest = as_u32("column 5 (latest_pid)", columns[4]);
  if (!latest) return std::unexpected(std::move(latest.error()));
  out.latest_pid = *latest;
  const std::size_t slash = fourth.find('/');
  // Without a slash, substr takes the whole column. "12" therefore parses as cur and fails
  // afterwards for want of max, while "x" already fails as cur.
  auto cur = as_u32("column 4 (cur)", fourth.substr(0, slash));
  if (!cur) return std::unexpected(std::move(cur.error()));
  out.cur = *cur;
  if (slash == std::string_view::npos) return fail("column 4 (max)", "a value is missing");
  std::string_view rest = fourth.substr(slash + 1);
  // Text after a second slash is dropped, so "2/345/6" gives max 345.
  rest = rest.substr(0, rest.find('/'));
  auto max = as_u32("column 4 (max)", rest);
  if (!max) return std::unexpected(std::move(max.error()));
  out.max = *max;
  return out;
}

std::expected<LoadAverageRecord, ProcfsError> read_load_average(const std::filesystem::path& path) {
  auto text = read_proc_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!common::text::is_valid_utf8(*text)) return std::unexpected(not_utf8(path));
  return parse_load_average(*text);
}

// A row's position here is also its index in MeminfoRecord::values, so moving a row changes which
// slot a value lands in. The second column is the spelling matched in the file, without the colon;
// the last one tells whether parsing fails when the key is absent.
const std::array<MeminfoKey, kMeminfoKeys> kMeminfoTable = {{
    {"mem_total", "MemTotal", true},
    {"mem_free", "MemFree", true},
    {"mem_available", "MemAvailable", false},
    {"buffers", "Buffers", true},
    {"cached", "Cached", true},
    {"swap_cached", "SwapCached", true},
    {"active", "Active", true},
    {"inactive", "Inactive", true},
    {"active_anon", "Active(anon)", false},
    {"inactive_anon", "Inactive(anon)", false},
    {"active_file", "Active(file)", false},
    {"inactive_file", "Inactive(file)", false},
    {"unevictable", "Unevictable", false},
    {"mlocked", "Mlocked", false},
    {"high_total", "HighTotal", false},
    {"high_free", "HighFree", false},
    {"low_total", "LowTotal", false},
    {"low_free", "LowFree", false},
    {"mmap_copy", "MmapCopy", false},
    {"swap_total", "SwapTotal", true},
    {"swap_free", "SwapFree", true},
    {"dirty", "Dirty", true},
    {"writeback", "Writeback", true},
    {"anon_pages", "AnonPages", false},
    {"mapped", "Mapped", true},
    {"shmem", "Shmem", false},
    {"slab", "Slab", true},
    {"s_reclaimable", "SReclaimable", false},
    {"s_unreclaim", "SUnreclaim", false},
    {"kernel_stack", "KernelStack", false},
    {"page_tables", "PageTables", false},
    {"secondary_page_tables", "SecPageTables", false},
    {"quicklists", "Quicklists", false},
    {"nfs_unstable", "NFS_Unstable", false},
    {"bounce", "Bounce", false},
    {"writeback_tmp", "WritebackTmp", false},
    {"commit_limit", "CommitLimit", false},
    {"committed_as", "Committed_AS", true},
    {"vmalloc_total", "VmallocTotal", true},
    {"vmalloc_used", "VmallocUsed", true},
    {"vmalloc_chunk", "VmallocChunk", true},
    {"hardware_corrupted", "HardwareCorrupted", false},
    {"anon_hugepages", "AnonHugePages", false},
    {"shmem_hugepages", "ShmemHugePages", false},
    {"shmem_pmd_mapped", "ShmemPmdMapped", false},
    {"cma_total", "CmaTotal", false},
    {"cma_free", "CmaFree", false},
    {"hugepages_total", "HugePages_Total", false},
    {"hugepages_free", "HugePages_Free", false},
    {"hugepages_rsvd", "HugePages_Rsvd", false},
    {"hugepages_surp", "HugePages_Surp", false},
    {"hugepagesize", "Hugepagesize", false},
    {"direct_map_4k", "DirectMap4k", false},
    {"direct_map_4m", "DirectMap4M", false},
    {"direct_map_2m", "DirectMap2M", false},
    {"direct_map_1g", "DirectMap1G", false},
    {"hugetlb", "Hugetlb", false},
    {"per_cpu", "Percpu", false},
    {"k_reclaimable", "KReclaimable", false},
    {"file_pmd_mapped", "FilePmdMapped", false},
    {"file_huge_pages", "FileHugePages", false},
    {"z_swap", "Zswap", false},
    {"z_swapped", "Zswapped", false},
}};

// Collects all lines first and consults kMeminfoTable only afterwards, so the order of lines in
// the file does not matter. Sizes come out in bytes.
std::expected<MeminfoRecord, ProcfsError> parse_meminfo(std::string_view text) {
  if (!common::text::is_valid_utf8(text)) {
    return std::unexpected(
        ProcfsError::internal("meminfo: reading lines", "stream did not contain valid UTF-8"));
  }
  // The keys are views into `text`, which outlives the map because the map ends with this call.
  std::unordered_map<std::string_view, std::uint64_t> lines;
  std::optional<ProcfsError> failure;
  for_each_line(text, [&](std::string_view line) {
    if (line.empty()) return true;
    const auto tokens = split_ascii_space(line);
    // Reached by a line made only of whitespace; a wholly empty line was skipped above.
    if (tokens.empty()) {
      failure = ProcfsError::internal("meminfo: line", "a line holds no key");
      return false;
    }
    if (tokens.size() < 2) {
      failure = ProcfsError::internal("meminfo: line",
                                      fmt::format("line \"{}\" holds no value", tokens[0]));
      return false;
    }
    // Drops the last character, the colon in "MemTotal:", without looking at what it is. Tokens
    // are never empty, so the subtraction cannot wrap.
    const std::string_view key = tokens[0].substr(0, tokens[0].size() - 1);
    auto value = parse_unsigned(tokens[1], kU64Max);
    if (!value) {
      failure = ProcfsError::internal(
          "meminfo: value",
          internal_detail_number(key, tokens[1], "unsigned 64-bit", value.error()));
      return false;
    }
    std::uint64_t v = *value;
    // Units are powers of 1024 whatever their spelling: "16 kB" becomes 16 << 10 = 16384. A number
    // without a unit, such as a count of huge pages, is kept as it is.
    if (tokens.size() >= 3) {
      const std::string_view unit = tokens[2];
      unsigned shift = 0;
      if (unit == "B") {
        shift = 0;
      } else if (unit == "kB" || unit == "KB" || unit == "KiB" || unit == "kiB") {
        shift = 10;
      } else if (unit == "MB" || unit == "mB" || unit == "MiB" || unit == "miB") {
        shift = 20;
      } else if (unit == "GB" || unit == "gB" || unit == "GiB" || unit == "giB") {
        shift = 30;
      } else {
        failure = ProcfsError::internal("meminfo: unit",
                                        fmt::format("unknown unit \"{}\" on line {}", unit, key));
        return false;
      }
      // Saturates rather than wraps, so an absurd value never reads as a small one.
      v = v > (kU64Max >> shift) ? kU64Max : v << shift;
    }
    // The last of several lines with the same key wins. Keys unknown to the table are stored too,
    // and a bad number or unit on such a line has already failed the whole parse.
    lines.insert_or_assign(key, v);
    return true;
  });
  if (failure) return std::unexpected(std::move(*failure));
  MeminfoRecord out;
  // An optional key that is absent leaves its slot as MeminfoRecord initialised it, so it is not
  // reported as an error.
  for (std::size_t i = 0; i < kMeminfoKeys; ++i) {
    const auto& entry = kMeminfoTable[i];
    if (auto it = lines.find(entry.key); it != lines.end()) {
      out.values[i] = it->second;
    } else if (entry.required) {
      return std::unexpected(ProcfsError::internal(
          "meminfo: end of file", fmt::format("required key {} is missing", entry.key)));
    }
  }
  return out;
}

std::expected<MeminfoRecord, ProcfsError> read_meminfo(const std::filesystem::path& path) {
  auto text = read_proc_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_meminfo(*text);
}

// Blocks are separated by empty lines, and a block's lines count only from its "processor" key
// onwards. `current` starts out holding an empty map, so at least one block is stored even for an
// empty text; the call to front() further down relies on that.
ProcessorRecord ProcessorRecord::parse(std::string_view text) {
  ProcessorRecord record;
  std::optional<Map> current = Map{};
  bool in_block = false;
  for_each_line(text, [&](std::string_view line) {
    if (line.empty()) {
      if (current) record.processors_.push_back(std::move(*current));
      // Moving from the map leaves the optional engaged, so it has to be reset. Otherwise a second
      // empty line in a row would store another block.
      current.reset();
      in_block = false;
      return true;
    }
    // A line that is not UTF-8 is skipped.
    if (!common::text::is_valid_utf8(line)) return true;
    const std::size_t colon = line.find(':');
    // A line without a colon is taken whole as the key here and dropped two lines further down.
    const std::string_view key = trim_unicode_space(line.substr(0, colon));
    if (!in_block && key == "processor") in_block = true;
    if (!in_block || colon == std::string_view::npos) return true;
    std::string_view value = line.substr(colon + 1);
    // The value ends at a second colon: "name : a: b" is stored as "a". A line with nothing after
    // its colon is kept with an empty value.
    value = trim_unicode_space(value.substr(0, value.find(':')));
    // A new map is made only when there is a line to store, so trailing empty lines or a closing
    // section without a "processor" key add no block.
    if (!current) current.emplace();
    current->insert_or_assign(std::string(key), std::string(value));
    return true;
  });
  if (current) record.processors_.push_back(std::move(*current));
  // Keys whose value every block shares move to the common map.
  const Map first = record.processors_.front();
  // `first` is a copy because the loop erases from all blocks, including the one it came from.
  // Looking at its keys is enough, since a shared key must be in the first block too. With a
  // single block all keys move to common_, and the block stays behind empty so that it still
  // counts as a core.
  for (const auto& [key, value] : first) {
    bool shared = true;
    for (const auto& block : record.processors_) {
      auto it = block.find(key);
      if (it == block.end() || it->second != value) {
        shared = false;
        break;
      }
    }
    if (!shared) continue;
    record.common_.emplace(key, value);
    for (auto& block : record.processors_) block.erase(key);
  }
  return record;
}

// `core` is the position of the block in the text, not the value of its "processor" key. The
// returned view points into this record, so the record must outlive it.
std::optional<std::string_view> ProcessorRecord::lookup(std::uint64_t core,
                                                        std::string_view key) const {
  if (core >= processors_.size()) return std::nullopt;
  const auto& block = processors_[core];
  // Heterogeneous lookup is not available for this map; keys are short.
  const std::string k(key);
  if (auto it = block.find(k); it != block.end()) return it->second;
  if (auto it = common_.find(k); it != common_.end()) return it->second;
  return std::nullopt;
}

// Parsing erased the common keys from the blocks, so joining the two maps lists no key twice. An
// empty result means there is no such core, as opposed to an empty list for a core without keys.
// The views share the lifetime of the record.
std::optional<std::vector<std::pair<std::string_view, std::string_view>>> ProcessorRecord::listing(
    std::uint64_t core) const {
  if (core >= processors_.size()) return std::nullopt;
  std::vector<std::pair<std::string_view, std::string_view>> out;
  out.reserve(common_.size() + processors_[core].size());
  for (const auto& [k, v] : common_) out.emplace_back(k, v);
  for (const auto& [k, v] : processors_[core]) out.emplace_back(k, v);
  return out;
}

// Only reading the file can fail. There is no UTF-8 check on the whole text, because the parser
// skips bad lines one by one and keeps the rest.
std::expected<std::shared_ptr<const ProcessorRecord>, ProcfsError> read_processor_record(
    const std::filesystem::path& path) {
  auto text = read_proc_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::make_shared<const ProcessorRecord>(ProcessorRecord::parse(*text));
}

std::string_view trim_unicode_space(std::string_view text) {
  return common::text::trim_unicode_space(text);
}

// Returns copies, so the words do not depend on the lifetime of `text`. Separators include
// multi-byte ones: a no-break space between "a" and "b" gives two words.
std::vector<std::string> split_unicode_words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = space_at(text, i);
    if (n != 0) {
      // Skips the full byte length of the space character, so no part of it ends up in the next
      // word.
      i += n;
      continue;
    }
    // The character at `start` is known not to be a space, so the scan moves at least one byte and
    // no word is empty. It goes byte by byte and so also calls space_at inside multi-byte
    // characters.
    const std::size_t start = i;
    while (i < text.size() && space_at(text, i) == 0) ++i;
    out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace zelkd::core::sys_graph::objects::host
