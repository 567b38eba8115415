#include "daemon/core/sys_graph/procfs/procfs_error.hpp"

#include <cerrno>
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
  static constexpr ProcfsErrorRow kPlain[] = {
      ProcfsErrorRow::PermissionDenied, ProcfsErrorRow::NotFound,
      ProcfsErrorRow::Incomplete,       ProcfsErrorRow::Io,
      ProcfsErrorRow::Unknown,          ProcfsErrorRow::Internal};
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

}  // namespace

std::span<const common::traits::ErrorRow<ProcfsErrorRow>> error_rows(ProcfsErrorRow) {
  return kProcfsRows;
}

ProcfsError::ProcfsError(Fault fault, std::optional<std::filesystem::path> path, std::string detail)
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

}  // namespace zelkd::core::sys_graph
