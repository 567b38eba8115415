#pragma once
// Binding a launching BLOB's maps as its ZELK file says: a ring-buffer map's records are described
// by a named BTF struct, a data-section array map by its DATASEC value type. For each map this
// records it in the BLOB, checks that the binding fits the map, builds its symbol table and, for
// a ring buffer, its receiver endpoint and pin; the answer is what the map's task needs.

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <toml++/toml.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/objects/blob/binding.hpp"
#include "common/objects/blob/blob.hpp"
#include "common/objects/schema/sym_tab.hpp"
#include "common/traits/error_table.hpp"
#include "daemon/core/blobs/scheduler/bpf/obj.hpp"
#include "daemon/core/blobs/scheduler/bpf/receiver/receiver.hpp"
#include "daemon/core/blobs/scheduler/bpf/resource/fs.hpp"

namespace zelkd::core::blobs::scheduler::bpf::bind {

enum class BindErrorKind : std::uint8_t {
  UnknownMapKind,
  InvalidBindingKind,
  InvalidBindOpt,
  BindFailed
};
std::span<const common::traits::ErrorRow<BindErrorKind>> error_rows(BindErrorKind);

class BindError final : public common::traits::TableError<BindErrorKind> {
 public:
  static BindError unknown_map_kind(std::string map) {
    return BindError(Kind::UnknownMapKind, {std::move(map)});
  }
  static BindError invalid_binding_kind(std::string map) {
    return BindError(Kind::InvalidBindingKind, {std::move(map)});
  }
  static BindError invalid_bind_opt(std::string map, std::string opt) {
    return BindError(Kind::InvalidBindOpt, {std::move(map), std::move(opt)});
  }
  static BindError bind_failed(std::string reason) {
    return BindError(Kind::BindFailed, {std::move(reason)});
  }

 private:
  using TableError::TableError;
};

// The parsed BTF of a launch's object; parsed once per launch.
struct BtfDeleter {
  void operator()(struct btf* b) const { btf__free(b); }
};
using OwnedBtf = std::unique_ptr<struct btf, BtfDeleter>;

// The record struct named by the binding's "btf_struct" option.
std::expected<common::objects::schema::SymTab, BindError> ring_buf_sym_tab(
    const struct btf* btf, const std::string& map_name,
    const common::objects::blob::Binding& binding);

enum class ArrayMapKind { DataSec, Unknown };

struct DataSecDescriptor {
  std::shared_ptr<const common::objects::schema::SymTab> sym_tab;
  std::optional<toml::table> options;
};
struct RingBufDescriptor {
  std::shared_ptr<const common::objects::schema::SymTab> sym_tab;
  std::shared_ptr<receiver::BpfReceiverEndpoint> endpoint;
};
using BindDescriptor = std::variant<DataSecDescriptor, RingBufDescriptor>;

// What a bound map that yields no descriptor says about it; the launch fails with it.
struct BindFailure {
  std::string text;
};

// Binds one map; nothing for a map without a binding. A map with a binding that cannot be bound
// gives a failure; so does a ring-buffer map whose name cannot stand as a pin path component.
std::expected<std::optional<BindDescriptor>, BindFailure> bind_map(
    common::objects::blob::Blob& blob, receiver::BpfReceiver& receiver, const BpfObject& object,
    const struct btf* btf, const resource::BpfFilesystem& fs, const std::string& map_name);

}  // namespace zelkd::core::blobs::scheduler::bpf::bind
