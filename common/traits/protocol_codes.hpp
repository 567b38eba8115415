#pragma once
// Every protocol code the daemon can send: the upper-case code of an error answered on the local
// API (the "code" of its JSON error body) or sent to the gateway. A code comes only from a row of
// an error table (`error_table.hpp`), and `error_table_ok` refuses a table with a code that is not
// listed here, so this list is complete; a new code is added here, under its component. One code
// may serve several tables where it means the same thing (API_CLIENT_ERROR); the list holds it
// once.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string_view>

namespace common::traits {

inline constexpr std::string_view kProtocolCodes[] = {
    // common/traits/: a kind that has no row in its table.
    "UNKNOWN",
    // common/protocol/
    "TRY_FROM_INT_ERROR",
    "NON_FLOAT64_NUMBER",
    "INVALID_TIMESTAMP",
    // daemon/core/blobs/manager/
    "STORAGE_ERROR",
    "FILE_IO_ERROR",
    "ZELK_NOT_FOUND",
    "ZELK_INDEX_KEY",
    "SCHEDULE_HANDLE_NOT_FOUND",
    "SCHEDULER_ERROR",
    "INVALID_RECORD",
    "ZELK_TIMEOUT_ERROR",
    "ZELK_FILE_PARSER",
    "ZELK_OPERATION_NOT_ALLOWED",
    "TYPE_CONVERSION",
    "ZELK_REMOVAL_UNDER_WAY",
    // daemon/core/stats/
    "STATS_MANAGER_TASK_STATE",
    "STATS_MANAGER_TASK_SPAWN",
    "STATS_MANAGER_TASK_KILL",
    "STATS_MANAGER_NOT_ACTIVE",
    "STATS_MANAGER_TASK_DOWNCAST",
    "STATS_MANAGER_EXPORTER_BUILDER",
    // daemon/core/sys_graph/
    "SYS_GRAPH_EMPTY",
    "SYS_GRAPH_MISSING_JSON_OBJECT",
    "SYS_GRAPH_SERDE_JSON_ERROR",
    "SYS_GRAPH_GRAPHQL_ERROR",
    // daemon/core/sys_graph/manager/
    "SYS_GRAPH_MANAGER_SPAWN_WORKER",
    "SYS_GRAPH_MANAGER_KILL_WORKER",
    // daemon/core/transponder/gateway/
    "UNKNOWN_ERROR",
    "DELETE_HOST_INVALID_MESSAGE_CONTENTS",
    "GET_ZELK_INVALID_MESSAGE_CONTENTS",
    "HOST_PING_INVALID_MESSAGE_CONTENTS",
    "LIST_ZELKS_INVALID_MESSAGE_CONTENTS",
    "INSTALL_ZELK_INVALID_MESSAGE_CONTENTS",
    "INSTALL_ZELK_STATUS_INVALID_MESSAGE_CONTENTS",
    "REMOVE_ZELK_INVALID_MESSAGE_CONTENTS",
    "START_ZELK_INVALID_MESSAGE_CONTENTS",
    "STATS_ACTIVE_INVALID_MESSAGE_CONTENTS",
    "STATS_EXPORT_INVALID_MESSAGE_CONTENTS",
    "STATS_TOGGLE_INVALID_MESSAGE_CONTENTS",
    "STOP_ZELK_INVALID_MESSAGE_CONTENTS",
    "SYS_GRAPH_EXEC_INVALID_MESSAGE_CONTENTS",
    "SYS_GRAPH_SUBSCRIBE_INVALID_MESSAGE_CONTENTS",
    "SYS_GRAPH_UNSUBSCRIBE_INVALID_MESSAGE_CONTENTS",
    "SYS_GRAPH_REFRESH_INVALID_MESSAGE_CONTENTS",
    "SPAWN_INSTALLER",
    // daemon/core/transponder/zlm/
    "INVALID_PAYLOAD",
    "API_CLIENT_ERROR",
    "API_SERVER_ERROR",
    "AUTHENTICATION_ERROR",
    "WHOAMI_MISSING",
    "PUBLISHER_MISSING",
    "DOWNLOAD_INFO_MISSING",
    "NO_SUPPORTED_ARTIFACTS",
    "UNSUPPORTED_HASH_ALGORITHM",
    "DOWNLOADER_ERROR",
    "INVALID_CONTENT_LENGTH",
    "IO_ERROR",
    "INCORRECT_HASH",
    "UNPACK_ERROR",
    "INSTALLATION_FAILURE",
    "UNSAFE_PATH",
    "ADD_ZELK_ERROR",
    // daemon/core/whoami/
    "WHOAMI_CONFLICT",
    "FAILED_TO_SET_WHOAMI",
    "FAILED_TO_LOAD_WHOAMI",
    "FAILED_TO_CREATE_HOME_DIRECTORY",
    "HOST_INFO_ERROR",
    // daemon/server/
    "ROUTE_NOT_FOUND",
    "INSUFFICIENT_PRIVILEGES",
    "BAD_REQUEST",
    "INVALID_JSON",
    "BODY_READ_ERROR",
    "PAYLOAD_TOO_LARGE",
    "MALFORMED_REQUEST",
    "SERVER_BUSY",
};

constexpr bool is_protocol_code(std::string_view code) {
  return std::find(std::begin(kProtocolCodes), std::end(kProtocolCodes), code) !=
         std::end(kProtocolCodes);
}

namespace detail {
constexpr bool protocol_codes_unique() {
  for (std::size_t i = 0; i < std::size(kProtocolCodes); ++i) {
    for (std::size_t j = i + 1; j < std::size(kProtocolCodes); ++j) {
      if (kProtocolCodes[i] == kProtocolCodes[j]) return false;
    }
  }
  return true;
}
}  // namespace detail
static_assert(detail::protocol_codes_unique(), "a protocol code is listed twice");

}  // namespace common::traits
