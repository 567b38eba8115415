#include "daemon/core/transponder/gateway/handler_error.hpp"

namespace zelkd::core::transponder::gateway {
namespace {

using K = WebSocketMessageHandlerErrorKind;
using Row = common::traits::ErrorRow<K>;

constexpr std::string_view kInvalid = "Invalid Message Contents.";

constexpr Row kRows[] = {
    {K::Unknown, "Unknown", "The host encountered an unknown error.", "UNKNOWN_ERROR"},
    {K::DeleteHostInvalidMessageContents, "DeleteHostInvalidMessageContents", kInvalid,
     "DELETE_HOST_INVALID_MESSAGE_CONTENTS"},
    {K::GetZelkInvalidMessageContents, "GetZelkInvalidMessageContents", kInvalid,
     "GET_ZELK_INVALID_MESSAGE_CONTENTS"},
    {K::HostPingInvalidMessageContents, "HostPingInvalidMessageContents", kInvalid,
     "HOST_PING_INVALID_MESSAGE_CONTENTS"},
    {K::ListZelksInvalidMessageContents, "ListZelksInvalidMessageContents", kInvalid,
     "LIST_ZELKS_INVALID_MESSAGE_CONTENTS"},
    {K::InstallZelkInvalidMessageContents, "InstallZelkInvalidMessageContents", kInvalid,
     "INSTALL_ZELK_INVALID_MESSAGE_CONTENTS"},
    {K::InstallZelkStatusInvalidMessageContents, "InstallZelkStatusInvalidMessageContents",
     kInvalid, "INSTALL_ZELK_STATUS_INVALID_MESSAGE_CONTENTS"},
    {K::RemoveZelkInvalidMessageContents, "RemoveZelkInvalidMessageContents", kInvalid,
     "REMOVE_ZELK_INVALID_MESSAGE_CONTENTS"},
    {K::StartZelkInvalidMessageContents, "StartZelkInvalidMessageContents", kInvalid,
     "START_ZELK_INVALID_MESSAGE_CONTENTS"},
    {K::StatsActiveInvalidMessageContents, "StatsActiveInvalidMessageContents", kInvalid,
     "STATS_ACTIVE_INVALID_MESSAGE_CONTENTS"},
    {K::StatsExportInvalidMessageContents, "StatsExportInvalidMessageContents", kInvalid,
     "STATS_EXPORT_INVALID_MESSAGE_CONTENTS"},
    {K::StatsToggleInvalidMessageContents, "StatsToggleInvalidMessageContents", kInvalid,
     "STATS_TOGGLE_INVALID_MESSAGE_CONTENTS"},
    {K::StopZelkInvalidMessageContents, "StopZelkInvalidMessageContents", kInvalid,
     "STOP_ZELK_INVALID_MESSAGE_CONTENTS"},
    {K::SysGraphExecInvalidMessageContents, "SysGraphExecInvalidMessageContents", kInvalid,
     "SYS_GRAPH_EXEC_INVALID_MESSAGE_CONTENTS"},
    {K::SysGraphSubscribeInvalidMessageContents, "SysGraphSubscribeInvalidMessageContents",
     kInvalid, "SYS_GRAPH_SUBSCRIBE_INVALID_MESSAGE_CONTENTS"},
    {K::SysGraphUnsubscribeInvalidMessageContents, "SysGraphUnsubscribeInvalidMessageContents",
     kInvalid, "SYS_GRAPH_UNSUBSCRIBE_INVALID_MESSAGE_CONTENTS"},
    {K::SysGraphRefreshInvalidMessageContents, "SysGraphRefreshInvalidMessageContents", kInvalid,
     "SYS_GRAPH_REFRESH_INVALID_MESSAGE_CONTENTS"},
    {K::Component, "Component", "{source}", ""},
    {K::SpawnInstaller, "SpawnInstaller", "Failed to spawn installer for query: {}.",
     "SPAWN_INSTALLER"},
};
static_assert(common::traits::error_table_ok(kRows));

}  // namespace

std::span<const Row> error_rows(K) { return kRows; }

WebSocketMessageHandlerError WebSocketMessageHandlerError::invalid_contents(
    MessageHandlerKind handler) {
  return WebSocketMessageHandlerError(
      static_cast<K>(static_cast<std::uint8_t>(K::DeleteHostInvalidMessageContents) +
                     static_cast<std::uint8_t>(handler)));
}

std::string WebSocketMessageHandlerError::message() const {
  if (kind() == Kind::Component) {
    if (const auto* protocol = dynamic_cast<const common::traits::ZelkProtocolError*>(source())) {
      return protocol->message();
    }
  }
  return display();
}

}  // namespace zelkd::core::transponder::gateway
