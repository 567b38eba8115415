#pragma once
// The hwmon reader: the hardware monitors of the kernel's hwmon sysfs class (/sys/class/hwmon),
// each parsed once into its name, label, path and the channels of its sensor files, plus the
// small reads the graph makes later (one attribute, the canonical device directory). Every call
// blocks: callers on the runtime go through the blocking pool.
//   auto set = read_hwmons("/sys/class/hwmon");        // index -> monitor, ascending
//   auto text = read_attribute(dir / "temp1_input");   // trimmed text, or nothing

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "common/traits/error_table.hpp"

namespace zelkd::core::sys_graph::sysfs {

enum class HwmonErrorKind : std::uint8_t {
  ListDirectory,
  ReadEntry,
  InvalidIndex,
  ReadName,
  ListMonitor,
};
std::span<const common::traits::ErrorRow<HwmonErrorKind>> error_rows(HwmonErrorKind);

// Why the monitors could not be read; its display text is what the hwmons provider logs.
class HwmonError final : public common::traits::TableError<HwmonErrorKind> {
 public:
  using TableError::TableError;
  static HwmonError list_directory(const std::filesystem::path& dir, std::error_code os);
  static HwmonError read_entry(const std::filesystem::path& dir, std::error_code os);
  static HwmonError invalid_index(std::string_view entry_name);
  static HwmonError read_name(const std::filesystem::path& file, std::string why);
  static HwmonError list_monitor(const std::filesystem::path& dir, std::error_code os);
};

// The kind word of temperature channels' files: temp1_input, temp1_max, ...
inline constexpr std::string_view kTemperatureKind = "temp";

// One parsed monitor. Copies are independent; nothing in it is read again after parsing.
struct Hwmon {
  // N of the entry hwmonN.
  std::uint16_t index = 0;
  // The `name` file, trimmed; not valid UTF-8 bytes replaced.
  std::string name;
  // The `label` file, trimmed, likewise; absent when it cannot be read.
  std::optional<std::string> label;
  // The entry's path below the class directory, as listed (links not resolved).
  std::filesystem::path path;
  // Channel numbers by kind word ("temp", "fan", "in", ...), each set ascending: a channel exists
  // when a file named kind, the number in decimal without leading zeros, "_" and a suffix does.
  std::map<std::string, std::set<std::uint16_t>, std::less<>> channels;

  // The temperature channels, ascending.
  const std::set<std::uint16_t>& temperatures() const;
};

using HwmonSet = std::map<std::uint16_t, Hwmon>;

// Every monitor below `root`, keyed by index. Entries that are not directories (links followed)
// or whose name does not start with "hwmon" are skipped; a "hwmon" name without an index from 0 to
// 65535, an entry that cannot be listed and a monitor whose `name` cannot be read fail the whole
// read.
std::expected<HwmonSet, HwmonError> read_hwmons(const std::filesystem::path& root);

// The file of one channel's attribute: dir / (kind + N + suffix), e.g. temp3_max.
std::filesystem::path attribute_path(const std::filesystem::path& dir, std::string_view kind,
                                     std::uint16_t channel, std::string_view suffix);

// An attribute file's text with Unicode white space trimmed at both ends; nothing when the file
// cannot be opened or read, is larger than an attribute can be, or is not valid UTF-8.
std::optional<std::string> read_attribute(const std::filesystem::path& file);

// The monitor's "device" entry made canonical (absolute, every link resolved), or why it cannot
// be.
std::expected<std::filesystem::path, std::string> device_path_of(const std::filesystem::path& dir);

// Paths compared component by component: doubled and trailing separators and "." components
// after the first do not count; ".." and links are compared as written.
bool same_path(std::string_view a, std::string_view b);

// A signed 32-bit decimal: an optional sign, then one or more ASCII digits, nothing else.
std::optional<std::int32_t> parse_i32(std::string_view text);
// "1" is true, "0" false; any other text is no flag.
std::optional<bool> parse_flag(std::string_view text);

}  // namespace zelkd::core::sys_graph::sysfs
