#pragma once
// The per-interface counters of /proc/net/dev: one row per interface, keyed by name (a later row
// of the same name replaces an earlier one). A row that breaks the table's form fails the whole
// read: no partial table is answered.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/core/sys_graph/procfs/procfs_error.hpp"

namespace zelkd::core::sys_graph::objects::net {

inline constexpr std::array<const char*, 16> kNetDevCounters{
    "recv_bytes", "recv_packets", "recv_errs",       "recv_drop",
    "recv_fifo",  "recv_frame",   "recv_compressed", "recv_multicast",
    "sent_bytes", "sent_packets", "sent_errs",       "sent_drop",
    "sent_fifo",  "sent_colls",   "sent_carrier",    "sent_compressed"};

struct NetDevRow {
  std::string name;
  std::array<std::uint64_t, 16> counters{};
};

using NetDevTable = std::map<std::string, NetDevRow>;

// One row by the row rule; nothing when it breaks it.
std::optional<NetDevRow> parse_net_dev_row(std::string_view line);
// The whole file's text; `path` names it in errors.
std::expected<NetDevTable, ProcfsError> parse_net_dev(std::string_view text,
                                                      const std::string& path);
// Reads `proc_net`/dev.
std::expected<NetDevTable, ProcfsError> read_net_dev(const std::string& proc_net);

}  // namespace zelkd::core::sys_graph::objects::net
