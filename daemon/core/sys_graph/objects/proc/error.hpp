#pragma once
// The /proc reader's failures and the texts they reach an answer with ("File not found: /proc/42",
// "Unexpected IO error(/proc/42/task): ..."). Made from an errno at the call that failed.

#include <cstdint>
#include <optional>
#include <string>

namespace zelkd::core::sys_graph::proc {

class ProcError {
 public:
  enum class Kind : std::uint8_t {
    PermissionDenied,
    NotFound,
    Incomplete,
    Io,
    Unknown,
    Internal,
  };

  ProcError(Kind kind, std::optional<std::string> path, std::string detail = {})
      : kind_(kind), path_(std::move(path)), detail_(std::move(detail)) {}

  // ENOENT and ESRCH: not found; EPERM and EACCES: refused; any other: an I/O error with the
  // system's text of `err`.
  static ProcError from_errno(int err, std::optional<std::string> path);
  static ProcError incomplete(std::optional<std::string> path) {
    return {Kind::Incomplete, std::move(path)};
  }

  Kind kind() const { return kind_; }
  const std::optional<std::string>& path() const { return path_; }
  std::string display() const;
  std::string debug() const;

 private:
  Kind kind_;
  std::optional<std::string> path_;
  // The system's text for Io, the reader's text for Unknown and Internal.
  std::string detail_;
};

}  // namespace zelkd::core::sys_graph::proc
