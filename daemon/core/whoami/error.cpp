/*
 * Maps each identity manager error kind to its name, message, protocol code and HTTP status in one
 * constant table, checked at compile time and handed out as a span.
 */
#include "daemon/core/whoami/error.hpp"

namespace zelkd::core::whoami {
namespace {

using K = WhoAmIManagerErrorKind;
// Conflict is answered with 409, local disk or setup failures with 500, and failures met while
// provisioning with an auth key with 502.
constexpr common::traits::ErrorRow<K> kRows[] = {
    {K::WhoAmIConflict, "WhoAmIConflict",
     "Setting the WhoAmI object would put it in a conflicting state.", "WHOAMI_CONFLICT", 409},
    {K::FailedToSetWhoAmI, "FailedToSetWhoAmI", "Failed to set the WhoAmI object.",
     "FAILED_TO_SET_WHOAMI", 500},
    {K::FailedToLoadWhoAmI, "FailedToLoadWhoAmI", "Failed to load WhoAmI object from disk.",
     "FAILED_TO_LOAD_WHOAMI", 500},
    {K::FailedToCreateHomeDirectory, "FailedToCreateHomeDirectory",
     "Failed to create the WhoAmI manager's home directory.", "FAILED_TO_CREATE_HOME_DIRECTORY",
     500},
    {K::HostInfo, "HostInfo",
     "Failed to get host info required to provision a WhoAmI object with an auth key.",
     "HOST_INFO_ERROR", 502},
    {K::ApiClient, "ApiClient",
     "API client returned an error while using an auth key to provision a WhoAmI object.",
     "API_CLIENT_ERROR", 502},
};
static_assert(common::traits::error_table_ok(kRows));

}  // namespace

// The argument goes unread: its type alone picks this overload. The span stays valid because the
// table has static storage.
std::span<const common::traits::ErrorRow<WhoAmIManagerErrorKind>> error_rows(
    WhoAmIManagerErrorKind) {
  return kRows;
}

}  // namespace zelkd::core::whoami
