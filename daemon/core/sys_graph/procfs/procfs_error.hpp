#pragma once
// The failure of a /proc or sysfs reading in the system graph: which kind of fault, the path where
// one is known, and the detail. Its display text is what a field error of the graph says.
//   auto text = read_proc_file("/proc/stat");  // procfs/read_file.hpp
//   if (!text) return graphql::Resolved::error(text.error().display());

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

}  // namespace zelkd::core::sys_graph
