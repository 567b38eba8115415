/*
 * Reads hardware monitor directories into in-memory records and turns single attribute files into
 * text, numbers or flags. read_hwmons walks the root and hands each accepted directory to
 * read_hwmon, which takes its name and label through read_monitor_text and its channels from file
 * names alone, without opening the sensor files. Values are read later: attribute_path builds a
 * file's path, read_attribute fetches its text and parse_i32 or parse_flag interprets it. File
 * contents come in through read_bounded, which caps their size. Nothing mutable is shared between
 * calls, and failures come back as values holding the path or entry concerned.
 */
#include "daemon/core/sys_graph/sysfs/hwmon.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "common/posix/posix.hpp"
#include "common/text/utf8.hpp"

namespace zelkd::core::sys_graph::sysfs {

namespace {

// The {} slots of each message match the argument list its HwmonError factory passes below: one
// for InvalidIndex, two for the others. Change both together.
constexpr common::traits::ErrorRow<HwmonErrorKind> kHwmonRows[] = {
    {HwmonErrorKind::ListDirectory, "ListDirectory", "Failed to list the hwmon directory {}: {}"},
    {HwmonErrorKind::ReadEntry, "ReadEntry",
     "Failed to read an entry of the hwmon directory {}: {}"},
    {HwmonErrorKind::InvalidIndex, "InvalidIndex",
     "Invalid hwmon entry {}: \"hwmon\" must be followed by a number from 0 to 65535"},
    {HwmonErrorKind::ReadName, "ReadName", "Failed to read the hwmon name {}: {}"},
    {HwmonErrorKind::ListMonitor, "ListMonitor", "Failed to list the hwmon {}: {}"},
};
static_assert(common::traits::error_table_ok(kHwmonRows));

// sysfs attributes hold at most a page; anything far larger is not an attribute.
constexpr std::size_t kMaxAttributeBytes = 64 * 1024;

std::string shown(const std::filesystem::path& p) {
  return common::text::to_lossy_utf8(p.native());
}

std::string os_text(std::error_code os) { return common::posix::os_error_text(os); }

// Owns one descriptor, so every return from read_bounded closes it; the -1 of a failed open is
// left alone. Do not copy it: both copies would close the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The whole file, up to `limit` bytes; the errno of a failure, or EFBIG past the limit.
std::expected<std::string, int> read_bounded(const std::filesystem::path& file, std::size_t limit) {
  // O_NONBLOCK: a FIFO planted where an attribute should be must not hang the reader.
  Fd f{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (f.fd < 0) return std::unexpected(errno);
  std::string out;
  char buf[4096];
  for (;;) {
    // One read may return less than the file holds, so reading goes on until it returns 0. A read
    // interrupted by a signal is repeated, not reported.
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is copied into the result before the destructor of f runs close, which could
      // overwrite it.
      return std::unexpected(errno);
    }
    if (n == 0) break;
    // Checked before appending, so out never grows past the limit. With a limit of 65536, exactly
    // 65536 bytes pass and one more gives EFBIG.
    if (out.size() + static_cast<std::size_t>(n) > limit) return std::unexpected(EFBIG);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The text of a monitor file, trimmed, not valid UTF-8 replaced; or the system's reason.
std::expected<std::string, std::string> read_monitor_text(const std::filesystem::path& file) {
  auto bytes = read_bounded(file, kMaxAttributeBytes);
  if (!bytes)
    return std::unexpected(os_text(std::error_code(bytes.error(), std::system_category())));
  return std::string(common::text::trim_unicode_space(common::text::to_lossy_utf8(*bytes)));
}

// A decimal channel number without leading zeros, from 0 to 65535.
std::optional<std::uint16_t> channel_number(std::string_view digits) {
  // Five digits are at most 99999, so n cannot overflow below; 65536 to 99999 are refused after
  // the loop.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  std::uint32_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (n > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

// kind + number + "_" + suffix, e.g. "temp12_crit_alarm" gives ("temp", 12).
std::optional<std::pair<std::string_view, std::uint16_t>> channel_of(std::string_view file) {
  std::size_t i = 0;
  while (i < file.size() && file[i] >= 'a' && file[i] <= 'z') ++i;
  if (i == 0) return std::nullopt;
  std::size_t j = i;
  while (j < file.size() && file[j] >= '0' && file[j] <= '9') ++j;
  // At least one character must follow the underscore: "in0_input" gives ("in", 0), while "temp1"
  // and "temp1_" give nothing.
  if (j == i || j + 1 >= file.size() || file[j] != '_') return std::nullopt;
  auto n = channel_number(file.substr(i, j - i));
  if (!n) return std::nullopt;
  return std::pair{file.substr(0, i), *n};
}

// The index of an entry named "hwmon" + digits.
std::optional<std::uint16_t> monitor_index(std::string_view rest) {
  if (rest.empty()) return std::nullopt;
  std::uint32_t n = 0;
  for (const char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    if (n > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint16_t>(n);
}

// The components of a path as written: "/" first for an absolute path, "." only at the start.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  if (p.starts_with('/')) out.emplace_back("/");
  std::size_t i = 0;
  bool first = true;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    if (i == p.size()) break;
    const std::size_t end = std::min(p.find('/', i), p.size());
    const std::string_view part = p.substr(i, end - i);
    if (part != "." || (first && !p.starts_with('/'))) out.push_back(part);
    first = false;
    i = end;
  }
  return out;
}

}  // namespace

// The parameter only selects this overload by its type; its value is not read.
std::span<const common::traits::ErrorRow<HwmonErrorKind>> error_rows(HwmonErrorKind) {
  return kHwmonRows;
}

HwmonError HwmonError::list_directory(const std::filesystem::path& dir, std::error_code os) {
  return HwmonError(Kind::ListDirectory, {shown(dir), os_text(os)});
}
HwmonError HwmonError::read_entry(const std::filesystem::path& dir, std::error_code os) {
  return HwmonError(Kind::ReadEntry, {shown(dir), os_text(os)});
}
HwmonError HwmonError::invalid_index(std::string_view entry_name) {
  return HwmonError(Kind::InvalidIndex, {std::string(entry_name)});
}
HwmonError HwmonError::read_name(const std::filesystem::path& file, std::string why) {
  return HwmonError(Kind::ReadName, {shown(file), std::move(why)});
}
HwmonError HwmonError::list_monitor(const std::filesystem::path& dir, std::error_code os) {
  return HwmonError(Kind::ListMonitor, {shown(dir), os_text(os)});
}

const std::set<std::uint16_t>& Hwmon::temperatures() const {
  // Static, so that the reference returned for a monitor without temperature channels stays valid.
  static const std::set<std::uint16_t> kNone;
  const auto it = channels.find(kTemperatureKind);
  return it == channels.end() ? kNone : it->second;
}

// One monitor directory.
std::expected<Hwmon, HwmonError> read_hwmon(const std::filesystem::path& dir, std::uint16_t index) {
  Hwmon monitor;
  monitor.index = index;
  monitor.path = dir;
  auto name = read_monitor_text(dir / "name");
  if (!name) return std::unexpected(HwmonError::read_name(dir / "name", std::move(name.error())));
  monitor.name = std::move(*name);
  if (auto label = read_monitor_text(dir / "label")) monitor.label = std::move(*label);

  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(HwmonError::list_monitor(dir, ec));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(HwmonError::list_monitor(dir, ec));
    // A named copy is needed: filename() returns a temporary, and the kind in channel points into
    // this string. Files such as temp1_input and temp1_max both insert 1, which the set keeps
    // once.
    const std::string file = it->path().filename().native();
    if (auto channel = channel_of(file)) {
      monitor.channels[std::string(channel->first)].insert(channel->second);
    }
  }
  // A failed increment leaves the end iterator, which stops the loop, so this check is what keeps
  // a partial listing from passing as complete.
  if (ec) return std::unexpected(HwmonError::list_monitor(dir, ec));
  return monitor;
}

std::expected<HwmonSet, HwmonError> read_hwmons(const std::filesystem::path& root) {
  HwmonSet set;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return std::unexpected(HwmonError::list_directory(root, ec));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(HwmonError::read_entry(root, ec));
    const auto& entry = it->path();
    // Kept apart from ec, so an entry that cannot be examined, such as a dangling link, is skipped
    // instead of failing the listing.
    std::error_code kind_error;
    if (!std::filesystem::is_directory(entry, kind_error)) continue;
    const std::string name = common::text::to_lossy_utf8(entry.filename().native());
    if (!name.starts_with("hwmon")) continue;
    const auto index = monitor_index(std::string_view(name).substr(5));
    if (!index) return std::unexpected(HwmonError::invalid_index(name));
    auto monitor = read_hwmon(entry, *index);
    if (!monitor) return std::unexpected(std::move(monitor.error()));
    // If two entries give the same index, the one listed later replaces the earlier.
    set.insert_or_assign(*index, std::move(*monitor));
  }
  if (ec) return std::unexpected(HwmonError::read_entry(root, ec));
  return set;
}

std::filesystem::path attribute_path(const std::filesystem::path& dir, std::string_view kind,
                                     std::uint16_t channel, std::string_view suffix) {
  // The suffix must bring its own underscore: "temp", 3 and "_max" make temp3_max.
  std::string file(kind);
  file += std::to_string(channel);
  file += suffix;
  return dir / file;
}

std::optional<std::string> read_attribute(const std::filesystem::path& file) {
  auto bytes = read_bounded(file, kMaxAttributeBytes);
  // Invalid UTF-8 is refused here, whereas read_monitor_text replaces it. An empty file still
  // gives a value, the empty text.
  if (!bytes || !common::text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::string(common::text::trim_unicode_space(*bytes));
}

std::expected<std::filesystem::path, std::string> device_path_of(const std::filesystem::path& dir) {
  std::error_code ec;
  auto device = std::filesystem::canonical(dir / "device", ec);
  if (ec) {
    return std::unexpected("Failed to resolve the device path " + shown(dir / "device") + ": " +
                           os_text(ec));
  }
  return device;
}

bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

std::optional<std::int32_t> parse_i32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Also refuses a sign standing alone, since its removal leaves nothing.
  if (text.empty()) return std::nullopt;
  // Magnitudes up to 2^31 fit; past that the digits are refused before they can overflow.
  std::uint64_t magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    if (magnitude > (std::uint64_t{1} << 31)) return std::nullopt;
  }
  // Negated in 64 bits because 2^31 has no positive 32-bit form: "-2147483648" is accepted, while
  // "2147483648" is refused below.
  if (negative) return static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude));
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(magnitude);
}

// The match is exact, so "1" with a trailing newline is no flag; pass text already trimmed, as
// read_attribute returns it.
std::optional<bool> parse_flag(std::string_view text) {
  if (text == "1") return true;
  if (text == "0") return false;
  return std::nullopt;
}

}  // namespace zelkd::core::sys_graph::sysfs
