#pragma once
// The scheduler's I/O error: a kind (as the platform names it) and a message. File-system steps,
// ring buffers and mapped data sections report it; its display is the message, its debug form
// names the kind too ("IoError { kind: NotFound, message: \"...\" }").

#include <cstdint>
#include <span>
#include <string>
#include <system_error>

#include "common/traits/error_table.hpp"

namespace zelkd::core::blobs::scheduler::bpf {

enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  OutOfMemory,
  ResourceBusy,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  WriteZero,
  Other,
};
std::span<const common::traits::ErrorRow<IoErrorKind>> error_rows(IoErrorKind);

class IoError final : public common::traits::TableError<IoErrorKind> {
 public:
  IoError(Kind kind, std::string message) : TableError(kind, {std::move(message)}) {}

  // The kind the error number stands for (Other for the ones without a kind of their own) and
  // "<strerror> (os error N)".
  static IoError from_errno(int err);
  static IoError from_error_code(const std::error_code& ec);

  // The platform's debug form of an I/O error, not the table's `Name(args)`.
  std::string debug() const;
};

}  // namespace zelkd::core::blobs::scheduler::bpf
