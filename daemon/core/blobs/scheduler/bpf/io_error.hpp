#pragma once
// The scheduler's I/O error: a kind (as the platform names it) and a message. File-system steps,
// ring buffers and mapped data sections report it; its display is the message, its debug form
// names the kind too.

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

namespace zelkd::core::blobs::scheduler::bpf {

class IoError {
 public:
  IoError(std::string kind, std::string message)
      : kind_(std::move(kind)), message_(std::move(message)) {}

  static IoError from_errno(int err) {
    return IoError(kind_of(err),
                   std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
  }
  static IoError from_error_code(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
      return from_errno(ec.value());
    return IoError("Other", ec.message());
  }

  const std::string& kind() const { return kind_; }
  std::string message() const { return message_; }
  std::string display() const { return message_; }
  std::string debug() const {
    return "IoError { kind: " + kind_ + ", message: \"" + message_ + "\" }";
  }

 private:
  static std::string kind_of(int err) {
    switch (err) {
      case ENOENT:
        return "NotFound";
      case EACCES:
      case EPERM:
        return "PermissionDenied";
      case EEXIST:
        return "AlreadyExists";
      case EINVAL:
        return "InvalidInput";
      case ENOMEM:
        return "OutOfMemory";
      case EBUSY:
        return "ResourceBusy";
      case ENOTDIR:
        return "NotADirectory";
      case EISDIR:
        return "IsADirectory";
      case ENOTEMPTY:
        return "DirectoryNotEmpty";
      default:
        return "Other";
    }
  }
  std::string kind_;
  std::string message_;
};

}  // namespace zelkd::core::blobs::scheduler::bpf
