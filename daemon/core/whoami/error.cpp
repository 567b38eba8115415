#include "daemon/core/whoami/error.hpp"

namespace zelkd::core::whoami {
namespace {

struct Row {
  const char* code;
  std::uint16_t status;
  const char* text;
  const char* name;
};

const Row& row(WhoAmIManagerError::Kind kind) {
  static constexpr Row kRows[] = {
      {"WHOAMI_CONFLICT", 409, "Setting the WhoAmI object would put it in a conflicting state.",
       "WhoAmIConflict"},
      {"FAILED_TO_SET_WHOAMI", 500, "Failed to set the WhoAmI object.", "FailedToSetWhoAmI"},
      {"FAILED_TO_LOAD_WHOAMI", 500, "Failed to load WhoAmI object from disk.",
       "FailedToLoadWhoAmI"},
      {"FAILED_TO_CREATE_HOME_DIRECTORY", 500,
       "Failed to create the WhoAmI manager's home directory.", "FailedToCreateHomeDirectory"},
      {"HOST_INFO_ERROR", 502,
       "Failed to get host info required to provision a WhoAmI object with an auth key.",
       "HostInfo"},
      {"API_CLIENT_ERROR", 502,
       "API client returned an error while using an auth key to provision a WhoAmI object.",
       "ApiClient"},
  };
  return kRows[static_cast<std::size_t>(kind)];
}

}  // namespace

std::string WhoAmIManagerError::display() const { return row(kind_).text; }
std::string WhoAmIManagerError::debug() const { return row(kind_).name; }
std::string WhoAmIManagerError::code() const { return row(kind_).code; }
std::uint16_t WhoAmIManagerError::status_code() const { return row(kind_).status; }

}  // namespace zelkd::core::whoami
