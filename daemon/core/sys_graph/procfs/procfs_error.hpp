#pragma once
// The failure of a /proc or sysfs reading in the system graph: which kind of fault, the path where
// one is known, and the detail. Its display text is what a field error of the graph says.
//   auto text = read_proc_file("/proc/stat");
//   if (!text) return graphql::Resolved::error(text.error().display());

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/traits/error_table.hpp"

namespace zelkd::core::sys_graph {

// The rows of the error table: each fault with and without the path where it arose.
enum class ProcfsErrorRow : std::uint8_t {
  PermissionDenied,
  PermissionDeniedAt,
  NotFound,
  NotFoundAt,
  Incomplete,
  IncompleteAt,
  Io,
  IoAt,
  Unknown,
  Internal,
};
std::span<const common::traits::ErrorRow<ProcfsErrorRow>> error_rows(ProcfsErrorRow);

class ProcfsError final : public common::traits::TableError<ProcfsErrorRow> {
 public:
  enum class Fault {
    PermissionDenied,  // EPERM or EACCES
    NotFound,          // ENOENT
    Incomplete,        // the data ended before what the reader needs
    Io,                // any other system error; the detail is the system's text
    Unknown,           // another failure of the reader; the detail says which
    Internal,          // what was read is inconsistent; the detail says where and why
  };
  using enum Fault;

  ProcfsError(Fault fault, std::optional<std::filesystem::path> path, std::string detail = {});

  // The fault that a system error number falls under, with the system's text as detail.
  static ProcfsError from_errno(int error, std::optional<std::filesystem::path> path);
  // "Internal error: " + where + "\n" + detail.
  static ProcfsError internal(std::string_view where, std::string_view detail);

  Fault fault() const { return fault_; }
  const std::optional<std::filesystem::path>& path() const { return path_; }
  const std::string& detail() const { return detail_; }

 private:
  Fault fault_;
  std::optional<std::filesystem::path> path_;
  std::string detail_;
};

// The whole content of a small file under /proc or /sys, as bytes; opened and read with plain
// system calls (no stream buffers), on the calling thread.
std::expected<std::string, ProcfsError> read_proc_file(const std::filesystem::path& path);

// Unsigned decimal number: an optional "+" then one or more ASCII digits, at most `max`.
enum class NumberFault { Empty, InvalidDigit, TooLarge };
std::string_view to_string(NumberFault fault);
std::expected<std::uint64_t, NumberFault> parse_unsigned(std::string_view text, std::uint64_t max);

// A decimal floating-point number with an optional sign, fraction and exponent, or the words for
// infinity and not-a-number; values beyond the range become infinities.
std::optional<double> parse_double(std::string_view text);

}  // namespace zelkd::core::sys_graph
