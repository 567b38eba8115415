#pragma once
// The identity manager's errors, with the protocol code and HTTP status each leaves the daemon
// with. The local API's identity routes answer them.

#include <cstdint>
#include <string>

#include "common/traits/error.hpp"

namespace zelkd::core::whoami {

class WhoAmIManagerError final : public common::traits::ZelkHttpError {
 public:
  enum class Kind : std::uint8_t {
    WhoAmIConflict,
    FailedToSetWhoAmI,
    FailedToLoadWhoAmI,
    FailedToCreateHomeDirectory,
    HostInfo,
    ApiClient,
  };

  explicit WhoAmIManagerError(Kind kind) : kind_(kind) {}

  Kind kind() const { return kind_; }
  std::string display() const override;
  std::string debug() const override;
  std::string code() const override;
  std::uint16_t status_code() const override;

 private:
  Kind kind_;
};

}  // namespace zelkd::core::whoami
