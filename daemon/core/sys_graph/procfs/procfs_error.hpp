#pragma once
// The failure of a /proc or sysfs reading in the system graph: which kind of fault, with the path
// where one is known. Its display text is what a field error of the graph says.
//   auto text = read_proc_file("/proc/stat");  // procfs/read_file.hpp
//   if (!text) return graphql::Resolved::error(text.error().display());

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/traits/error_table.hpp"

namespace zelkd::core::sys_graph {

// A fault that can name a path has two rows: without it, and with it ("...At", the path first).
enum class ProcfsErrorKind : std::uint8_t {
  PermissionDenied,  // EPERM or EACCES
  PermissionDeniedAt,
  NotFound,  // ENOENT
  NotFoundAt,
  Incomplete,  // the data ended before what the reader needs
  IncompleteAt,
  Io,  // any other system error; the detail is the system's text
  IoAt,
  NoDescriptors,  // EMFILE or ENFILE: the same texts as Io, told apart for the caller
  NoDescriptorsAt,
  Unknown,   // another failure of the reader; the detail says which
  Internal,  // what was read is inconsistent; the detail says where and why
  HeldUpAt,  // a read that the kernel held up past its deadline, or not begun for one that was
};
std::span<const common::traits::ErrorRow<ProcfsErrorKind>> error_rows(ProcfsErrorKind);

class ProcfsError final : public common::traits::TableError<ProcfsErrorKind> {
 public:
  using TableError::TableError;

  // The fault that a system error number falls under, with the system's text as detail.
  static ProcfsError from_errno(int error, std::optional<std::filesystem::path> path);
  static ProcfsError incomplete(std::optional<std::filesystem::path> path);
  // A system error the reader met itself (no errno), with `detail` as the system's text.
  static ProcfsError io(std::optional<std::filesystem::path> path, std::string detail);
  // Another failure of the reader (the blocking pool that ran it failed, say): "Unknown error " +
  // detail.
  static ProcfsError unknown(std::string detail);
  // "Internal error: " + where + "\n" + detail.
  static ProcfsError internal(std::string_view where, std::string_view detail);
  // A read of `path` that did not end by its deadline, or was not begun since one like it did not
  // (reader_threads.hpp); `detail` says which.
  static ProcfsError held_up(const std::string& path, std::string detail);

  // The file or directory was not there, path known or not.
  bool is_not_found() const { return kind() == Kind::NotFound || kind() == Kind::NotFoundAt; }
  // No descriptor was left to open it with: no answer about the file, which must not pass for
  // one.
  bool is_out_of_descriptors() const {
    return kind() == Kind::NoDescriptors || kind() == Kind::NoDescriptorsAt;
  }
  // The kernel held the read up: no answer about the file either.
  bool is_held_up() const { return kind() == Kind::HeldUpAt; }
};

}  // namespace zelkd::core::sys_graph
