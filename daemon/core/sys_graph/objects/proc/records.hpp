#pragma once
// The parsed forms of the per-process and per-thread files of /proc (stat, status, io, schedstat)
// and their parsers. Parsers take the file's bytes and answer a record or nothing: a file that
// breaks its form gives no record at all, never a partial one. The field tables here are the one
// description of each record that both the parsers and the GraphQL objects walk.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zelkd::core::sys_graph::objects::proc {

enum class NumKind : std::uint8_t { I32, U32, I64, U64 };

// One integer of a record, kept with its sign so it is answered over the full range of its width.
using Number = std::variant<std::int64_t, std::uint64_t>;

std::optional<std::uint64_t> parse_u64(std::string_view text);

// --- stat ---------------------------------------------------------------------------------------

struct StatFieldInfo {
  const char* name;
  NumKind kind;
  const char* description;
};

// Values 4 to 52 of the stat line, in line order; values 38 (`exit_signal`) onwards may be absent.
inline constexpr std::size_t kStatValues = 49;
inline constexpr std::size_t kStatRequiredValues = 34;
extern const std::array<StatFieldInfo, kStatValues> kStatFields;

struct StatRecord {
  std::int32_t pid = 0;
  std::string comm;
  // One character, as UTF-8.
  std::string state;
  std::array<Number, kStatValues> values{};
  // How many of `values` the line held (34 to 49).
  std::size_t present = 0;

  // The value called `name` in kStatFields, or nothing when absent or unknown.
  std::optional<Number> value(std::string_view name) const;
};

std::optional<StatRecord> parse_stat(std::string_view bytes);

// --- status -------------------------------------------------------------------------------------

enum class StatusForm : std::uint8_t {
  Text,
  I32,
  U32,
  U64,
  Hex,
  Octal,
  Kib,
  IdList,     // white-space list of signed 32-bit ids
  UidGid,     // one of four ids of a "Uid" or "Gid" line
  SigQ,       // "queued/limit"
  MaskWords,  // comma-separated 32-bit hexadecimal words
  RangeList,  // "0-3,8"
  Flag,       // exactly "1" is true
};

struct StatusFieldInfo {
  const char* name;
  const char* key;
  StatusForm form;
  bool required;
  // Which id of a Uid or Gid line.
  std::uint8_t item = 0;
};

inline constexpr std::size_t kStatusFields = 61;
extern const std::array<StatusFieldInfo, kStatusFields> kStatusFieldInfos;

using StatusValue =
    std::variant<std::monostate, std::string, Number, std::vector<std::int64_t>,
                 std::pair<std::uint64_t, std::uint64_t>, std::vector<std::uint64_t>,
                 std::vector<std::pair<std::uint32_t, std::uint32_t>>, bool>;

struct StatusRecord {
  // In the order of kStatusFieldInfos; monostate where an optional value is absent.
  std::array<StatusValue, kStatusFields> values{};

  const StatusValue* value(std::string_view name) const;
};

// Text is decoded lossily first: a process must not hide its status behind one invalid byte.
std::optional<StatusRecord> parse_status(std::string_view bytes);

// --- io and schedstat ---------------------------------------------------------------------------

inline constexpr std::array<const char*, 7> kIoFields{
    "rchar", "wchar", "syscr", "syscw", "read_bytes", "write_bytes", "cancelled_write_bytes"};

struct IoRecord {
  std::array<std::uint64_t, 7> values{};
};

std::optional<IoRecord> parse_io(std::string_view bytes);

inline constexpr std::array<const char*, 3> kSchedstatFields{"sum_exec_runtime", "run_delay",
                                                             "pcount"};

struct SchedstatRecord {
  std::array<std::uint64_t, 3> values{};
};

std::optional<SchedstatRecord> parse_schedstat(std::string_view bytes);

// --- cmdline ------------------------------------------------------------------------------------

// The arguments of a cmdline file: split at NUL, empty strings dropped, each decoded lossily.
std::vector<std::string> split_cmdline(std::string_view bytes);

}  // namespace zelkd::core::sys_graph::objects::proc
