#pragma once
// The one table of the requests the gateway answers, one row each:
//   - the request's name: its handler is `<name>MessageHandler`, its kind
//     `MessageHandlerKind::<name>`, its invalid-contents error `<name>(InvalidMessageContents)`;
//   - the envelope contents it serves (`MessageEnvelope::<case>`);
//   - the article and words of its log lines ("Spawned a host ping message handler.", "Exiting
//     host ping message handler.") and of its log target (words joined by '_', "host_ping");
//   - the code its invalid-contents error answers;
//   - the component it acts on (`NoComponent` for none).
// Rows are in the order of the handler error's variants; the kinds, the invalid-contents errors,
// the handler types and the gateway's dispatch are all made from this table.

namespace zelkd::core::blobs::manager {
class BlobsManager;
}
namespace zelkd::core::stats {
class StatsManager;
}
namespace zelkd::core::sys_graph {
class SysGraphManager;
}
namespace zelkd::core::whoami {
class WhoAmIManager;
}
namespace zelkd::core::transponder::zlm {
class ZlmService;
}

namespace zelkd::core::transponder::gateway {

// What HostPing acts on: nothing.
struct NoComponent {};

#define ZELK_GATEWAY_REQUESTS(ROW)                                                                \
  ROW(DeleteHost, kDeleteHost, "a", "delete host", "DELETE_HOST_INVALID_MESSAGE_CONTENTS",        \
      whoami::WhoAmIManager)                                                                      \
  ROW(GetZelk, kGetZelkRequest, "a", "get zelk", "GET_ZELK_INVALID_MESSAGE_CONTENTS",             \
      blobs::manager::BlobsManager)                                                               \
  ROW(HostPing, kHostPing, "a", "host ping", "HOST_PING_INVALID_MESSAGE_CONTENTS", NoComponent)   \
  ROW(ListZelks, kListZelksRequest, "a", "list zelks", "LIST_ZELKS_INVALID_MESSAGE_CONTENTS",     \
      blobs::manager::BlobsManager)                                                               \
  ROW(InstallZelk, kInstallZelkRequest, "an", "install zelk",                                     \
      "INSTALL_ZELK_INVALID_MESSAGE_CONTENTS", zlm::ZlmService)                                   \
  ROW(InstallZelkStatus, kInstallZelkStatusRequest, "an", "install zelk status",                  \
      "INSTALL_ZELK_STATUS_INVALID_MESSAGE_CONTENTS", zlm::ZlmService)                            \
  ROW(RemoveZelk, kRemoveZelkRequest, "a", "remove zelk", "REMOVE_ZELK_INVALID_MESSAGE_CONTENTS", \
      blobs::manager::BlobsManager)                                                               \
  ROW(StartZelk, kStartZelkRequest, "a", "start zelk", "START_ZELK_INVALID_MESSAGE_CONTENTS",     \
      blobs::manager::BlobsManager)                                                               \
  ROW(StatsActive, kStatsActiveRequest, "a", "stats active",                                      \
      "STATS_ACTIVE_INVALID_MESSAGE_CONTENTS", stats::StatsManager)                               \
  ROW(StatsExport, kStatsExportRequest, "a", "stats export",                                      \
      "STATS_EXPORT_INVALID_MESSAGE_CONTENTS", stats::StatsManager)                               \
  ROW(StatsToggle, kStatsToggleRequest, "a", "stats toggle",                                      \
      "STATS_TOGGLE_INVALID_MESSAGE_CONTENTS", stats::StatsManager)                               \
  ROW(StopZelk, kStopZelkRequest, "a", "stop zelk", "STOP_ZELK_INVALID_MESSAGE_CONTENTS",         \
      blobs::manager::BlobsManager)                                                               \
  ROW(SysGraphExec, kSysGraphExecRequest, "a", "sys graph exec",                                  \
      "SYS_GRAPH_EXEC_INVALID_MESSAGE_CONTENTS", sys_graph::SysGraphManager)                      \
  ROW(SysGraphSubscribe, kSysGraphSubscribeRequest, "a", "sys graph subscribe",                   \
      "SYS_GRAPH_SUBSCRIBE_INVALID_MESSAGE_CONTENTS", sys_graph::SysGraphManager)                 \
  ROW(SysGraphUnsubscribe, kSysGraphUnsubscribeRequest, "a", "sys graph unsubscribe",             \
      "SYS_GRAPH_UNSUBSCRIBE_INVALID_MESSAGE_CONTENTS", sys_graph::SysGraphManager)               \
  ROW(SysGraphRefresh, kSysGraphRefreshRequest, "a", "sys graph refresh",                         \
      "SYS_GRAPH_REFRESH_INVALID_MESSAGE_CONTENTS", sys_graph::SysGraphManager)

}  // namespace zelkd::core::transponder::gateway
