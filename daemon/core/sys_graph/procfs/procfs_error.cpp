#include "daemon/core/sys_graph/procfs/procfs_error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "common/text/file.hpp"
#include "common/traits/error_table.hpp"

namespace zelkd::core::sys_graph {

namespace {

constexpr common::traits::ErrorRow<ProcfsErrorRow> kProcfsRows[] = {
    {ProcfsErrorRow::PermissionDenied, "PermissionDenied", "Permission Denied"},
    {ProcfsErrorRow::PermissionDeniedAt, "PermissionDeniedAt", "Permission Denied: {}"},
    {ProcfsErrorRow::NotFound, "NotFound", "File not found"},
    {ProcfsErrorRow::NotFoundAt, "NotFoundAt", "File not found: {}"},
    {ProcfsErrorRow::Incomplete, "Incomplete", "Data incomplete"},
    {ProcfsErrorRow::IncompleteAt, "IncompleteAt", "Data incomplete: {}"},
    {ProcfsErrorRow::Io, "Io", "Unexpected IO error: {}"},
    {ProcfsErrorRow::IoAt, "IoAt", "Unexpected IO error({}): {}"},
    {ProcfsErrorRow::Unknown, "Unknown", "Unknown error {}"},
    {ProcfsErrorRow::Internal, "Internal", "Internal error: {}"},
};
static_assert(common::traits::error_table_ok(kProcfsRows));

// The row of a fault: the "At" form follows its plain form where the fault names a path.
ProcfsErrorRow row_of(ProcfsError::Fault fault, bool with_path) {
  static constexpr ProcfsErrorRow kPlain[] = {ProcfsErrorRow::PermissionDenied,
                                              ProcfsErrorRow::NotFound, ProcfsErrorRow::Incomplete,
                                              ProcfsErrorRow::Io,       ProcfsErrorRow::Unknown,
                                              ProcfsErrorRow::Internal};
  const auto plain = kPlain[static_cast<int>(fault)];
  const bool has_at = plain <= ProcfsErrorRow::Io;
  return with_path && has_at ? static_cast<ProcfsErrorRow>(static_cast<int>(plain) + 1) : plain;
}

std::vector<common::traits::ErrorArg> args_of(ProcfsError::Fault fault,
                                              const std::optional<std::filesystem::path>& path,
                                              const std::string& detail) {
  std::vector<common::traits::ErrorArg> args;
  const bool has_at = fault <= ProcfsError::Fault::Io;
  if (path && has_at) args.emplace_back(path->string());
  if (fault >= ProcfsError::Fault::Io) args.emplace_back(detail);
  return args;
}

// Closes a descriptor on every path out of a reading.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::span<const common::traits::ErrorRow<ProcfsErrorRow>> error_rows(ProcfsErrorRow) {
  return kProcfsRows;
}

ProcfsError::ProcfsError(Fault fault, std::optional<std::filesystem::path> path,
                         std::string detail)
    : TableError(row_of(fault, path.has_value()), args_of(fault, path, detail)),
      fault_(fault),
      path_(std::move(path)),
      detail_(std::move(detail)) {}

ProcfsError ProcfsError::from_errno(int error, std::optional<std::filesystem::path> path) {
  switch (error) {
    case EPERM:
    case EACCES:
      return {Fault::PermissionDenied, std::move(path)};
    case ENOENT:
      return {Fault::NotFound, std::move(path)};
    default:
      return {Fault::Io, std::move(path),
              common::text::os_error_text(std::error_code(error, std::system_category()))};
  }
}

ProcfsError ProcfsError::internal(std::string_view where, std::string_view detail) {
  std::string text(where);
  text += '\n';
  text += detail;
  return {Fault::Internal, std::nullopt, std::move(text)};
}

std::expected<std::string, ProcfsError> read_proc_file(const std::filesystem::path& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(ProcfsError::from_errno(errno, path));
  std::string out;
  // /proc files report no size: read until the end in growing steps.
  std::size_t used = 0;
  out.resize(4096);
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(file.fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ProcfsError::from_errno(errno, path));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

constexpr common::traits::ErrorRow<NumberFault> kNumberFaultRows[] = {
    {NumberFault::Empty, "Empty", "cannot parse integer from empty string"},
    {NumberFault::InvalidDigit, "InvalidDigit", "invalid digit found in string"},
    {NumberFault::TooLarge, "TooLarge", "number too large to fit in target type"},
};
static_assert(common::traits::plain_error_table_ok(kNumberFaultRows));
std::span<const common::traits::ErrorRow<NumberFault>> error_rows(NumberFault) {
  return kNumberFaultRows;
}

std::string_view to_string(NumberFault fault) { return common::traits::error_text(fault); }

std::expected<std::uint64_t, NumberFault> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(NumberFault::Empty);
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(NumberFault::InvalidDigit);
  }
  for (const char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::unexpected(NumberFault::TooLarge);
    value = value * 10 + digit;
  }
  return value;
}

std::optional<double> parse_double(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A second sign is no number.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  double value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too small rounds to zero, too large to infinity, as a decimal reader does.
    bool tiny = false;
    for (const char c : text) {
      if (c == 'e' || c == 'E') {
        tiny = text.find('-', static_cast<std::size_t>(&c - text.data())) != std::string_view::npos;
        break;
      }
    }
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc{}) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace zelkd::core::sys_graph
