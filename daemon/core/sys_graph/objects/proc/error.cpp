#include "daemon/core/sys_graph/objects/proc/error.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "common/text/file.hpp"
#include "common/text/utf8.hpp"

namespace zelkd::core::sys_graph::proc {

namespace {

struct KindText {
  const char* name;
  // Shown alone, or followed by ": " and the path.
  const char* plain;
};

// Indexed by Kind. Io, Unknown and Internal carry their own text and are worded in display().
constexpr std::array<KindText, 6> kTexts{{
    {"PermissionDenied", "Permission Denied"},
    {"NotFound", "File not found"},
    {"Incomplete", "Data incomplete"},
    {"Io", "Unexpected IO error"},
    {"Unknown", "Unknown error"},
    {"Internal", "Internal error"},
}};

const KindText& text_of(ProcError::Kind k) { return kTexts.at(static_cast<std::size_t>(k)); }

}  // namespace

ProcError ProcError::from_errno(int err, std::optional<std::string> path) {
  switch (err) {
    case ENOENT:
    case ESRCH:
      return {Kind::NotFound, std::move(path)};
    case EPERM:
    case EACCES:
      return {Kind::PermissionDenied, std::move(path)};
    default:
      break;
  }
  return {Kind::Io, std::move(path),
          common::text::os_error_text(std::error_code(err, std::generic_category()))};
}

std::string ProcError::display() const {
  // A path may come from a directory name the kernel gave us; it is shown, never trusted as text.
  const std::string shown = path_ ? common::text::to_lossy_utf8(*path_) : std::string();
  switch (kind_) {
    case Kind::Io:
      if (path_) return fmt::format("Unexpected IO error({}): {}", shown, detail_);
      return fmt::format("Unexpected IO error: {}", detail_);
    case Kind::Unknown:
      return fmt::format("Unknown error {}", detail_);
    case Kind::Internal:
      return fmt::format("Internal error: {}", detail_);
    default:
      break;
  }
  const char* plain = text_of(kind_).plain;
  if (path_) return fmt::format("{}: {}", plain, shown);
  return plain;
}

std::string ProcError::debug() const {
  return fmt::format("{}({}{}{})", text_of(kind_).name, path_ ? *path_ : std::string(),
                     path_ && !detail_.empty() ? ", " : "", detail_);
}

}  // namespace zelkd::core::sys_graph::proc
