/*
 * Builds an IoError from an errno value or a std::error_code and writes its debug form. Both ways
 * in meet in from_errno() when the code is an operating-system number; kErrnoKinds then picks the
 * kind, and kRows gives its name and display.
 */
#include "daemon/core/blobs/scheduler/bpf/io_error.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

namespace zelkd::core::blobs::scheduler::bpf {

namespace {

using Kind = IoErrorKind;

// Each kind shows its message alone; the name is what debug() calls the kind.
constexpr common::traits::ErrorRow<IoErrorKind> kRows[] = {
    {Kind::NotFound, "NotFound", "{}"},
    {Kind::PermissionDenied, "PermissionDenied", "{}"},
    {Kind::AlreadyExists, "AlreadyExists", "{}"},
    {Kind::InvalidInput, "InvalidInput", "{}"},
    {Kind::OutOfMemory, "OutOfMemory", "{}"},
    {Kind::ResourceBusy, "ResourceBusy", "{}"},
    {Kind::NotADirectory, "NotADirectory", "{}"},
    {Kind::IsADirectory, "IsADirectory", "{}"},
    {Kind::DirectoryNotEmpty, "DirectoryNotEmpty", "{}"},
    {Kind::WriteZero, "WriteZero", "{}"},
    {Kind::Other, "Other", "{}"},
};
// Checked at build time, so a kind added to the enum needs its row here too.
static_assert(common::traits::error_table_ok(kRows));

// The error numbers that have a kind of their own; every other number is Other.
constexpr std::pair<int, IoErrorKind> kErrnoKinds[] = {
    {ENOENT, Kind::NotFound},        {EACCES, Kind::PermissionDenied},
    {EPERM, Kind::PermissionDenied}, {EEXIST, Kind::AlreadyExists},
    {EINVAL, Kind::InvalidInput},    {ENOMEM, Kind::OutOfMemory},
    {EBUSY, Kind::ResourceBusy},     {ENOTDIR, Kind::NotADirectory},
    {EISDIR, Kind::IsADirectory},    {ENOTEMPTY, Kind::DirectoryNotEmpty},
};

}  // namespace

std::span<const common::traits::ErrorRow<IoErrorKind>> error_rows(IoErrorKind) { return kRows; }

// EACCES, 13 on Linux, becomes PermissionDenied with "Permission denied (os error 13)".
IoError IoError::from_errno(int err) {
  Kind kind = Kind::Other;
  // Each number stands in the table once, so at most one row matches.
  for (const auto& [number, k] : kErrnoKinds) {
    if (number == err) kind = k;
  }
  return IoError(kind, std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

// In other categories the value is not an errno, so only the message is kept.
IoError IoError::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return from_errno(ec.value());
  return IoError(Kind::Other, ec.message());
}

std::string IoError::debug() const {
  // The argument's own debug form adds the quotes and escapes those inside the message.
  return "IoError { kind: " + std::string(name()) + ", message: " + args().front().debug() + " }";
}

}  // namespace zelkd::core::blobs::scheduler::bpf
