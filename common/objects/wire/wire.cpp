/*
 * Builds `types.v1` protobuf messages from model values, one `to_wire` overload per record type,
 * each filling a fresh message and returning it. The overloads nest: a blob converts its programs
 * and maps, those convert their statistics, and a map also converts its schema, whose types
 * recurse through definitions, kinds and arrays. Optional model values set their field only when
 * present, so the receiver can tell absent from empty. Statistics are also derived here: deltas
 * first, then averages and rates from them. No state is shared between calls.
 */
#include "common/objects/wire/wire.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <variant>

#include "common/protocol/value_conversions.hpp"
#include "common/text/utf8.hpp"

namespace common::objects::wire {

namespace {

constexpr double kNanosPerSecond = 1'000'000'000.0;

// A protobuf string field must hold valid UTF-8, while program names and paths can be arbitrary
// bytes, so they pass through here first.
std::string lossy(std::string_view bytes) { return common::text::to_lossy_utf8(bytes); }

// On POSIX `native()` is the raw byte string of the path, so no locale conversion happens before
// the UTF-8 pass.
std::string path_text(const std::filesystem::path& path) { return lossy(path.native()); }

// Statistics times before the epoch leave the timestamp out rather than failing the record.
template <typename Record>
void stamp(Record& record, bpf::WallTime now) {
  // `mutable_timestamp()` creates the submessage as soon as it is called, so it must stay inside
  // the success branch. Otherwise a failed conversion would send a present but empty timestamp,
  // which reads as the epoch.
  if (auto timestamp = protocol::to_protobuf_timestamp(now)) {
    *record.mutable_timestamp() = std::move(*timestamp);
  }
}

// A counter read by the kernel may restart (a program reloaded): no delta then, not a wrapped one.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a >= b ? a - b : 0; }

// Round half away from zero, then clamp into u64: NaN and negatives give 0, too large the maximum.
std::uint64_t saturating_round(double value) {
  // 0.5 becomes 1 and 0.4 becomes 0, so a slow but non-zero rate may still be reported as 0.
  const double rounded = std::round(value);
  // Written as a negation on purpose: a comparison with NaN is false, so NaN ends here too. With
  // `rounded <= 0.0` it would reach the cast below, which is undefined for NaN.
  if (!(rounded > 0.0)) return 0;
  // 2^64 is exactly representable; every double below it converts without overflow.
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

// Shared by the plain integer kind and the integer wrapped in a kernel pid.
types::v1::SchemaTypeInt int_to_wire(const schema::Int& value) {
  types::v1::SchemaTypeInt out;
  out.set_signed_(value.is_signed);
  out.set_size(value.size);
  return out;
}

// A reference is sent as its id alone, which ends the recursion and lets a type mention itself
// through the schema's type table. An inline definition goes on through the `TypeDef` and `Kind`
// overloads and may come back here for array elements and struct members, so the depth follows the
// inline nesting.
types::v1::SchemaType type_to_wire(schema::Type type) {
  types::v1::SchemaType out;
  if (auto* ref = std::get_if<schema::TypeRef>(&type.value)) {
    out.mutable_type_ref()->set_id(ref->id);
  } else {
    *out.mutable_type_def() = to_wire(std::move(std::get<schema::TypeDef>(type.value)));
  }
  return out;
}

}  // namespace

types::v1::Zelk to_wire(blob::Blob blob) {
  types::v1::Zelk out;
  out.set_zelk_id(std::move(blob.id));
  out.set_name(std::move(blob.name));
  out.set_object(std::move(blob.object));
  out.set_status(std::string(blob::to_string(blob.status)));
  // Tested for presence, not for emptiness: an empty message is still set on the wire.
  if (blob.message) out.set_message(std::move(*blob.message));
  auto& progs = *out.mutable_progs();
  // The wire key is the blob's own map key, not the `prog_id` inside the record; nothing here
  // checks that the two agree.
  for (auto& [id, prog] : blob.progs) progs[id] = to_wire(std::move(prog));
  auto& maps = *out.mutable_maps();
  for (auto& [id, map] : blob.maps) maps[id] = to_wire(std::move(map));
  if (blob.registry_id) out.set_registry_id(std::move(*blob.registry_id));
  return out;
}

types::v1::Prog to_wire(bpf::Prog prog) {
  types::v1::Prog out;
  out.set_prog_id(prog.id);
  out.set_name(lossy(prog.name));
  out.set_section(lossy(prog.section));
  out.set_prog_type(lossy(prog.prog_type));
  out.set_attach_type(lossy(prog.attach_type));
  out.set_autoload(prog.autoload);
  out.set_log_level(prog.log_level);
  out.set_flags(prog.flags);
  out.set_fd(prog.fd);
  if (prog.pinned_path) out.set_pinned_path(path_text(*prog.pinned_path));
  // Statistics that are present but all zero still create the submessage, so `has_stats()` tells a
  // measured program from one without statistics.
  if (prog.stats) *out.mutable_stats() = to_wire(std::move(*prog.stats));
  return out;
}

types::v1::ProgStats to_wire(bpf::ProgStats stats) {
  types::v1::ProgStats out;
  stamp(out, stats.now);
  // Both deltas come first because the period average and the rates are built on them. With
  // runtime 5000 after 2000 and run count 10 after 4, they are 3000 and 6.
  const std::uint64_t runtime_delta = saturating_sub(stats.runtime_ns, stats.prev_runtime_ns);
  const std::uint64_t run_count_delta = saturating_sub(stats.run_count, stats.prev_run_count);
  out.set_runtime_ns(stats.runtime_ns);
  out.set_run_count(stats.run_count);
  // Integer division drops the fraction, and the zero checks prevent a division by zero. Deltas of
  // 3000 and 6 give a period average of 500. A run count that did not grow gives 0 here, while the
  // total average can still be non-zero.
  out.set_period_average_runtime_ns(run_count_delta == 0 ? 0 : runtime_delta / run_count_delta);
  out.set_total_average_runtime_ns(stats.run_count == 0 ? 0 : stats.runtime_ns / stats.run_count);
  out.set_runtime_delta(runtime_delta);
  out.set_run_count_delta(run_count_delta);
  // Without a period both rate fields keep their protobuf default of 0.
  if (stats.period_ns != 0) {
    const auto period = static_cast<double>(stats.period_ns);
    // One run in a period of 2'000'000'000 ns is 0.5 per second and is sent as 1.
    out.set_events_per_second(
        saturating_round(static_cast<double>(run_count_delta) / period * kNanosPerSecond));
    // Not clamped: a runtime delta longer than the period gives more than 100. A delta of 3000 ns
    // in one second gives 0.0003.
    out.set_cpu_time_percent(static_cast<double>(runtime_delta) / period * 100.0);
  }
  return out;
}

types::v1::Map to_wire(bpf::Map map) {
  types::v1::Map out;
  out.set_map_id(map.id);
  out.set_name(std::move(map.name));
  out.set_map_type(std::move(map.map_type));
  out.set_key_size(map.key_size);
  out.set_value_size(map.value_size);
  out.set_max_entries(map.max_entries);
  if (map.pinned_path) out.set_pinned_path(path_text(*map.pinned_path));
  if (map.stats) *out.mutable_stats() = to_wire(std::move(*map.stats));
  if (map.schema) *out.mutable_schema() = to_wire(std::move(*map.schema));
  return out;
}

types::v1::MapStats to_wire(bpf::MapStats stats) {
  types::v1::MapStats out;
  stamp(out, stats.now);
  out.set_event_count(stats.event_count);
  // Needed although floating-point division by zero does not trap: the quotient would be infinite
  // and `saturating_round` would turn it into the largest u64.
  if (stats.period_ns != 0) {
    // The period spans one event, hence the 1.0; `event_count` plays no part. A period of 3 ns
    // gives 333'333'333 per second, one of 3 s gives 0.
    out.set_events_per_second(
        saturating_round(1.0 / static_cast<double>(stats.period_ns) * kNanosPerSecond));
  }
  return out;
}

types::v1::Schema to_wire(schema::Schema schema) {
  types::v1::Schema out;
  out.mutable_roots()->Reserve(static_cast<int>(schema.roots.size()));
  for (auto& root : schema.roots) *out.add_roots() = to_wire(std::move(root));
  auto& types = *out.mutable_types();
  // The keys are the ids that a `TypeRef` names, so they must be carried over unchanged for
  // references to resolve.
  for (auto& [id, type_def] : schema.types) types[id] = to_wire(std::move(type_def));
  return out;
}

types::v1::SchemaDeclaration to_wire(schema::Declaration declaration) {
  types::v1::SchemaDeclaration out;
  out.set_name(std::move(declaration.name));
  *out.mutable_type() = type_to_wire(std::move(declaration.ty));
  return out;
}

// The kind is assigned even when it is `Unknown`, so a definition has its `kind` message in any
// case, possibly with no member chosen.
types::v1::SchemaTypeDef to_wire(schema::TypeDef type_def) {
  types::v1::SchemaTypeDef out;
  if (type_def.name) out.set_name(std::move(*type_def.name));
  *out.mutable_kind() = to_wire(std::move(type_def.kind));
  return out;
}

types::v1::SchemaKind to_wire(schema::Kind kind) {
  types::v1::SchemaKind out;
  // The alternative is picked at compile time from the decayed type, and the kind is moved in so
  // that nested arrays and members can be moved onward.
  std::visit(
      [&out](auto&& value) {
        using T = std::decay_t<decltype(value)>;
        // Calling the `mutable_` accessor is the whole effect: it selects this member of the oneof
        // and leaves its message empty.
        if constexpr (std::is_same_v<T, schema::Void>) {
          out.mutable_type_void();
        } else if constexpr (std::is_same_v<T, schema::Bool>) {
          out.mutable_type_bool();
        } else if constexpr (std::is_same_v<T, schema::Int>) {
          *out.mutable_type_int() = int_to_wire(value);
        } else if constexpr (std::is_same_v<T, schema::Array>) {
          *out.mutable_type_array() = to_wire(std::move(value));
        } else if constexpr (std::is_same_v<T, schema::Struct>) {
          // Taken before the loop, so a struct without members still selects the struct member.
          auto* members = out.mutable_type_struct()->mutable_members();
          members->Reserve(static_cast<int>(value.members.size()));
          for (auto& member : value.members) *members->Add() = to_wire(std::move(member));
        } else if constexpr (std::is_same_v<T, schema::KernelPid>) {
          *out.mutable_type_kernel_pid()->mutable_inner() = int_to_wire(value.value);
        } else {
          // A new alternative in `schema::Kind` stops the build here instead of being sent as a
          // kind without a member.
          static_assert(std::is_same_v<T, schema::Unknown>);
        }
      },
      std::move(kind));
  return out;
}

types::v1::SchemaTypeArray to_wire(schema::Array array) {
  types::v1::SchemaTypeArray out;
  *out.mutable_elements() = type_to_wire(std::move(*array.elements));
  // A capacity of 0 is set explicitly and so stays distinct from an unknown one.
  if (array.capacity) out.set_capacity(*array.capacity);
  return out;
}

std::expected<types::v1::InstallZelkStatus, protocol::TypeConversionError> to_wire(
    install_zelk::InstallZelkStatus status) {
  // Converted before anything is built, so a failure returns the error and no partly filled
  // status.
  auto timestamp = protocol::to_protobuf_timestamp(status.timestamp());
  if (!timestamp) return std::unexpected(std::move(timestamp.error()));
  types::v1::InstallZelkStatus out;
  *out.mutable_timestamp() = std::move(*timestamp);
  using State = install_zelk::InstallZelkState;
  std::visit(
      [&out](const auto& state) {
        using T = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<T, State::Pending>) {
          out.mutable_pending_state();
        } else if constexpr (std::is_same_v<T, State::Spawned>) {
          out.mutable_spawned_state();
        } else if constexpr (std::is_same_v<T, State::Preparing>) {
          out.mutable_preparing_state();
        } else if constexpr (std::is_same_v<T, State::Downloading>) {
          auto* downloading = out.mutable_downloading_state();
          downloading->set_received_bytes(state.received_bytes);
          downloading->set_content_length(state.content_length);
        } else if constexpr (std::is_same_v<T, State::Hashing>) {
          out.mutable_hashing_state();
        } else if constexpr (std::is_same_v<T, State::Decompressing>) {
          out.mutable_decompressing_state();
        } else if constexpr (std::is_same_v<T, State::Installing>) {
          out.mutable_installing_state();
        } else if constexpr (std::is_same_v<T, State::ExitSuccess>) {
          // Success and failure share `finished_state`; the `success` flag tells them apart.
          out.mutable_finished_state()->set_success(true);
        } else {
          static_assert(std::is_same_v<T, State::ExitFailure>);
          auto* finished = out.mutable_finished_state();
          finished->set_success(false);
          // The code is set even when empty, whereas the message is set only when the state has
          // one.
          finished->set_code(state.code);
          if (state.message) finished->set_message(*state.message);
        }
      },
      status.state().value());
  return out;
}

}  // namespace common::objects::wire
