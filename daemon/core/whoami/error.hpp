#pragma once
// The identity manager's errors, with the protocol code and HTTP status each leaves the daemon
// with. The local API's identity routes answer them.

#include <cstdint>
#include <span>

#include "common/traits/error_table.hpp"

namespace zelkd::core::whoami {

enum class WhoAmIManagerErrorKind : std::uint8_t {
  WhoAmIConflict,
  FailedToSetWhoAmI,
  FailedToLoadWhoAmI,
  FailedToCreateHomeDirectory,
  HostInfo,
  ApiClient,
};
std::span<const common::traits::ErrorRow<WhoAmIManagerErrorKind>> error_rows(
    WhoAmIManagerErrorKind);

class WhoAmIManagerError final
    : public common::traits::TableError<WhoAmIManagerErrorKind, common::traits::ZelkHttpError> {
 public:
  explicit WhoAmIManagerError(Kind kind) : TableError(kind) {}
};

}  // namespace zelkd::core::whoami
