/*
 * Builds the errors of /proc and sysfs readings from a kind and its text arguments. Each factory
 * picks a kind, and those with an optional path go through procfs_error_at, which chooses between
 * the plain row and the "At" row. The wording lives in kProcfsRows alone, so the number and order
 * of arguments a factory passes must fit the placeholders of its row.
 */
#include "daemon/core/sys_graph/procfs/procfs_error.hpp"

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "common/text/file.hpp"
#include "common/traits/error_table.hpp"

namespace zelkd::core::sys_graph {

namespace {

constexpr common::traits::ErrorRow<ProcfsErrorKind> kProcfsRows[] = {
    {ProcfsErrorKind::PermissionDenied, "PermissionDenied", "Permission Denied"},
    {ProcfsErrorKind::PermissionDeniedAt, "PermissionDeniedAt", "Permission Denied: {}"},
    {ProcfsErrorKind::NotFound, "NotFound", "File not found"},
    {ProcfsErrorKind::NotFoundAt, "NotFoundAt", "File not found: {}"},
    {ProcfsErrorKind::Incomplete, "Incomplete", "Data incomplete"},
    {ProcfsErrorKind::IncompleteAt, "IncompleteAt", "Data incomplete: {}"},
    {ProcfsErrorKind::Io, "Io", "Unexpected IO error: {}"},
    {ProcfsErrorKind::IoAt, "IoAt", "Unexpected IO error({}): {}"},
    {ProcfsErrorKind::NoDescriptors, "NoDescriptors", "Unexpected IO error: {}"},
    {ProcfsErrorKind::NoDescriptorsAt, "NoDescriptorsAt", "Unexpected IO error({}): {}"},
    {ProcfsErrorKind::Unknown, "Unknown", "Unknown error {}"},
    {ProcfsErrorKind::Internal, "Internal", "Internal error: {}"},
    {ProcfsErrorKind::HeldUpAt, "HeldUpAt", "Read held up({}): {}"},
};
static_assert(common::traits::error_table_ok(kProcfsRows));

// The fault's "At" row, with the path before its other arguments, when the path is known.
ProcfsError procfs_error_at(ProcfsErrorKind plain, ProcfsErrorKind at,
                            std::optional<std::filesystem::path> path,
                            std::vector<common::traits::ErrorArg> args = {}) {
  // Without a path the arguments stay as they came, since the plain row has no placeholder for
  // one.
  if (!path) return ProcfsError(plain, std::move(args));
  // With path /proc/stat and the detail "Input/output error", the IoAt row reads: Unexpected IO
  // error(/proc/stat): Input/output error.
  args.emplace(args.begin(), path->string());
  return ProcfsError(at, std::move(args));
}

}  // namespace

// The parameter is unnamed because its value is not used: its type alone selects this table among
// the error_rows overloads.
std::span<const common::traits::ErrorRow<ProcfsErrorKind>> error_rows(ProcfsErrorKind) {
  return kProcfsRows;
}

ProcfsError ProcfsError::from_errno(int error, std::optional<std::filesystem::path> path) {
  switch (error) {
    // The system's text is dropped here and for ENOENT, as their rows have no place for it.
    case EPERM:
    case EACCES:
      return procfs_error_at(ProcfsErrorKind::PermissionDenied, ProcfsErrorKind::PermissionDeniedAt,
                             std::move(path));
    case ENOENT:
      return procfs_error_at(ProcfsErrorKind::NotFound, ProcfsErrorKind::NotFoundAt,
                             std::move(path));
    // Split from the default branch for the kind alone, which is_out_of_descriptors tests.
    case EMFILE:
    case ENFILE:
      return procfs_error_at(
          ProcfsErrorKind::NoDescriptors, ProcfsErrorKind::NoDescriptorsAt, std::move(path),
          {common::text::os_error_text(std::error_code(error, std::system_category()))});
    // ESRCH, which a read under /proc can give once the process has exited, falls here, so
    // is_not_found is false for it.
    default:
      return io(std::move(path),
                common::text::os_error_text(std::error_code(error, std::system_category())));
  }
}

ProcfsError ProcfsError::incomplete(std::optional<std::filesystem::path> path) {
  return procfs_error_at(ProcfsErrorKind::Incomplete, ProcfsErrorKind::IncompleteAt,
                         std::move(path));
}

ProcfsError ProcfsError::io(std::optional<std::filesystem::path> path, std::string detail) {
  return procfs_error_at(ProcfsErrorKind::Io, ProcfsErrorKind::IoAt, std::move(path),
                         {std::move(detail)});
}

// This kind has no row without a path, so the path is required rather than optional.
ProcfsError ProcfsError::held_up(const std::string& path, std::string detail) {
  return ProcfsError(ProcfsErrorKind::HeldUpAt, {path, std::move(detail)});
}

ProcfsError ProcfsError::unknown(std::string detail) {
  return ProcfsError(ProcfsErrorKind::Unknown, {std::move(detail)});
}

ProcfsError ProcfsError::internal(std::string_view where, std::string_view detail) {
  // Both parts are joined into one argument, as the Internal row has a single placeholder.
  std::string text(where);
  text += '\n';
  text += detail;
  return ProcfsError(ProcfsErrorKind::Internal, {std::move(text)});
}

}  // namespace zelkd::core::sys_graph
