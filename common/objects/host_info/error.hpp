#pragma once
// The error of gathering the host information: which step failed (uname or the os-release file),
// with the failing step's own error kept as the source.

#include <cstdint>
#include <span>
#include <string>

#include "common/traits/error_table.hpp"

namespace common::objects::host_info {

enum class HostInfoErrorKind : std::uint8_t {
  Uname,    // the uname call failed or gave a field that is not UTF-8
  SysInfo,  // the os-release file could not be read
};
std::span<const traits::ErrorRow<HostInfoErrorKind>> error_rows(HostInfoErrorKind);

// A whole sentence without the inner error ("Unable to fetch the host's uname."); debug() shows the
// variant's name with the inner error's text: "SysInfo(No such file ...)".
class HostInfoError final : public traits::TableError<HostInfoErrorKind> {
 public:
  HostInfoError(Kind kind, std::string inner)
      : TableError(kind, {traits::ErrorArg(inner, inner)}) {}
};

}  // namespace common::objects::host_info
