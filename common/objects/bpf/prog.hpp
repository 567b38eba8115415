#pragma once
// One eBPF program that a BLOB's object put into the kernel, as libbpf and the kernel report it,
// with the latest sample of its run-time statistics. Kept in the BLOB's program table by kernel id
// and written into the BLOB's JSON on the local API.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"

struct bpf_program;

namespace common::objects::bpf {

using WallTime = std::chrono::system_clock::time_point;

inline WallTime wall_clock_now() { return std::chrono::system_clock::now(); }

// The kernel's program type, attach type and map type numbers by name; "Unknown" past the lists.
std::string_view prog_type_name(std::uint32_t prog_type);
std::string_view attach_type_name(std::uint32_t attach_type);
std::string_view map_type_name(std::uint32_t map_type);

struct ProgStats {
  std::uint64_t runtime_ns = 0;
  std::uint64_t run_count = 0;
  std::uint64_t prev_run_count = 0;
  std::uint64_t prev_runtime_ns = 0;
  WallTime now{};
  unsigned __int128 period_ns = 0;  // between the sample before and this one; 0 after the first

  bool operator==(const ProgStats&) const = default;
};

struct Prog {
  std::uint32_t id = 0;
  // System texts: bytes as libbpf reports them, not necessarily UTF-8.
  std::string name;
  std::string section;
  std::string prog_type;
  std::string attach_type;
  bool autoload = false;
  std::uint32_t log_level = 0;
  std::uint32_t flags = 0;
  std::int32_t fd = -1;
  std::optional<std::filesystem::path> pinned_path;
  std::optional<ProgStats> stats;

  // The record of a program of a loaded object; nothing when the kernel does not give its id.
  static std::optional<Prog> from_bpf_program(const struct bpf_program* prog,
                                              std::optional<std::filesystem::path> pinned_path);

  // Stores one sample of the kernel's cumulative counters. Refused (null, nothing changed) when the
  // clock reads earlier than the previous sample.
  const ProgStats* push_stats(std::uint64_t run_count, std::uint64_t runtime_ns) {
    return push_stats_at(wall_clock_now(), run_count, runtime_ns);
  }
  const ProgStats* push_stats_at(WallTime now, std::uint64_t run_count, std::uint64_t runtime_ns);

  bool operator==(const Prog&) const = default;
};

// Errors of the JSON writers of programs and maps.
enum class WriteError : std::uint8_t {
  PathNotUtf8,      // "path contains invalid UTF-8 characters"
  TimeBeforeEpoch,  // "time is before the Unix epoch"
};
std::string_view to_string(WriteError e);

// Seconds and nanoseconds since 1970, or an error for an earlier time.
std::expected<common::json::SystemTime, WriteError> to_system_time(WallTime t);

std::expected<void, WriteError> write_json(common::json::Writer& w, const ProgStats& s);
std::expected<void, WriteError> write_json(common::json::Writer& w, const Prog& p);

std::expected<ProgStats, common::json::Error> read_prog_stats(const common::json::Value& v);
std::expected<Prog, common::json::Error> read_prog(const common::json::Value& v);

}  // namespace common::objects::bpf
