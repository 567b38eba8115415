/*
 * Turns a loaded BPF map and the binding configured for it on a BLOB into a descriptor that pairs
 * a symbol table, read from the object's BTF, with what its consumer needs: options for a data
 * section, a receiver endpoint for a ring buffer. bind_map drives this: it finds the map, queries
 * its info, records it on the BLOB, then picks a symbol table builder by map type. The builders
 * report a BindError, which bind_map logs and folds into the text of a BindFailure.
 */
#include "daemon/core/blobs/scheduler/bpf/bind/bind.hpp"

#include "common/log/logger.hpp"
#include "common/objects/bpf/prog.hpp"
#include "common/objects/schema/schema.hpp"
#include "common/text/utf8.hpp"

namespace zelkd::core::blobs::scheduler::bpf::bind {

namespace {

constexpr std::string_view kFactory = "zelkd::core::blobs::scheduler::bpf::bind::factory";
constexpr std::string_view kArrayKind =
    "zelkd::core::blobs::scheduler::bpf::bind::maps::array::kind";
constexpr std::string_view kArraySym =
    "zelkd::core::blobs::scheduler::bpf::bind::maps::array::sym_tab";
constexpr std::string_view kRingSym =
    "zelkd::core::blobs::scheduler::bpf::bind::maps::ring_buf::sym_tab";

using common::objects::blob::BindingKind;

}  // namespace

// InvalidBindOpt has two placeholders, the map name and then either the option's key or its
// rejected value.
constexpr common::traits::ErrorRow<BindErrorKind> kBindRows[] = {
    {BindErrorKind::UnknownMapKind, "UnknownMapKind", "Unknown map kind for map: `{}`"},
    {BindErrorKind::InvalidBindingKind, "InvalidBindingKind",
     "Invalid kind of binding for map: `{}`"},
    {BindErrorKind::InvalidBindOpt, "InvalidBindOpt", "Invalid bind opt for map `{}`: `{}`"},
    {BindErrorKind::BindFailed, "BindFailed", "Failed to bind map: `{}`"},
};
static_assert(common::traits::error_table_ok(kBindRows));
// The argument's value is ignored; its type alone selects this overload and so this table.
std::span<const common::traits::ErrorRow<BindErrorKind>> error_rows(BindErrorKind) {
  return kBindRows;
}

// A ring buffer map declares no type for its records, so the type must come from the binding's
// btf_struct option, looked up by name in the BTF.
std::expected<common::objects::schema::SymTab, BindError> ring_buf_sym_tab(
    const struct btf* btf, const std::string& map_name,
    const common::objects::blob::Binding& binding) {
  if (binding.kind != BindingKind::RingBuf) {
    common::log::get(kRingSym)->error(
        "Error binding ring buffer map: {}. Incorrect kind of binding: {}", map_name,
        common::objects::blob::to_string(binding.kind));
    return std::unexpected(BindError::invalid_binding_kind(map_name));
  }
  const auto* node = binding.opts.get("btf_struct");
  // value_exact gives nothing for a non-string, so btf_struct = 5 fails the same way as a missing
  // option.
  const auto name = node != nullptr ? node->value_exact<std::string>() : std::nullopt;
  if (!name) return std::unexpected(BindError::invalid_bind_opt(map_name, "btf_struct"));
  std::optional<BindError> error;
  // Stays -1 for a name with an embedded NUL. c_str() would cut "foo\0bar" down to "foo" and could
  // match the wrong struct.
  std::int32_t id = -1;
  if (name->find('\0') == std::string::npos) {
    // By kind, so a typedef or forward declaration of the same name does not hide the struct.
    id = btf__find_by_name_kind(btf, name->c_str(), BTF_KIND_STRUCT);
  }
  if (id < 0) {
    // The second lookup only picks the error: a name that exists as another kind, such as a
    // typedef, is a bad option, while a name found nowhere is a missing type.
    const bool other_kind =
        name->find('\0') == std::string::npos && btf__find_by_name(btf, name->c_str()) >= 0;
    error = other_kind ? BindError::invalid_bind_opt(map_name, *name)
                       : BindError::bind_failed("Missing type " + *name);
    common::log::get(kRingSym)->error(
        "Failed to find BTF struct: {} in ring buffer map: {}. Received error: {}", *name, map_name,
        error->display());
    return std::unexpected(*error);
  }
  return common::objects::schema::SymTab::from_btf_type_id(btf, static_cast<std::uint32_t>(id));
}

// A data section is recognised by having no key type and a value of kind DATASEC. An ordinary
// array with an int key resolves both types but still yields Unknown.
ArrayMapKind classify(const struct btf* btf, const std::string& map_name,
                      const struct bpf_map_info& info) {
  // ID 0 is BTF's void and means the map has no key type, which is allowed. A nonzero ID that does
  // not resolve is an error, so the two cases are kept apart.
  const struct btf_type* key =
      info.btf_key_type_id == 0 ? nullptr : btf__type_by_id(btf, info.btf_key_type_id);
  if (info.btf_key_type_id != 0 && key == nullptr) {
    common::log::get(kArrayKind)
        ->error("Unable to classify map {}'s BTF key type ID: {}", map_name, info.btf_key_type_id);
    return ArrayMapKind::Unknown;
  }
  const struct btf_type* value = btf__type_by_id(btf, info.btf_value_type_id);
  if (value == nullptr) {
    common::log::get(kArrayKind)
        ->error("Unable to classify map {}'s BTF value type ID: {}", map_name,
                info.btf_value_type_id);
    return ArrayMapKind::Unknown;
  }
  const unsigned key_kind = key == nullptr ? BTF_KIND_UNKN : btf_kind(key);
  return key_kind == BTF_KIND_UNKN && btf_kind(value) == BTF_KIND_DATASEC ? ArrayMapKind::DataSec
                                                                          : ArrayMapKind::Unknown;
}

std::expected<common::objects::schema::SymTab, BindError> array_sym_tab(
    const struct btf* btf, const std::string& map_name, const struct bpf_map_info& info,
    const common::objects::blob::Binding& binding) {
  // Classification comes before the binding check, so a plain array reports UnknownMapKind even
  // when its binding kind is wrong too. It also proves that the value type ID used below resolves.
  if (classify(btf, map_name, info) != ArrayMapKind::DataSec) {
    common::log::get(kArraySym)->error("Unable to bind array map {}. ArrayMapKind is unknown.",
                                       map_name);
    return std::unexpected(BindError::unknown_map_kind(map_name));
  }
  if (binding.kind != BindingKind::Data) {
    common::log::get(kArraySym)->error(
        "Error binding data section map: {}. Incorrect kind of binding: {}", map_name,
        common::objects::blob::to_string(binding.kind));
    return std::unexpected(BindError::invalid_binding_kind(map_name));
  }
  return common::objects::schema::SymTab::from_btf_type_id(btf, info.btf_value_type_id);
}

// Has three outcomes: a descriptor, an empty optional when the map has no binding, or a
// BindFailure when a map with a binding cannot be bound.
std::expected<std::optional<BindDescriptor>, BindFailure> bind_map(
    common::objects::blob::Blob& blob, receiver::BpfReceiver& receiver, const BpfObject& object,
    const struct btf* btf, const resource::BpfFilesystem& fs, const std::string& raw_name) {
  auto log = common::log::get(kFactory);
  // The lossy name is for messages and the endpoint. Lookups keep raw_name, because replaced bytes
  // would no longer match the key.
  const std::string name = common::text::to_lossy_utf8(raw_name);
  const std::string& id = blob.id;
  const bool bound = blob.bindings.contains(raw_name);
  // Early failures are fatal only if the BLOB asked for this map to be bound; otherwise the map is
  // skipped with an empty result.
  auto fail = [&](std::string text) -> std::expected<std::optional<BindDescriptor>, BindFailure> {
    if (!bound) return std::optional<BindDescriptor>{};
    return std::unexpected(BindFailure{std::move(text)});
  };
  if (btf == nullptr) {
    log->error("Failed to load BTF for object: {} on BLOB: {}. Received error: {}", blob.object, id,
               "the object has no BTF");
    return fail("Failed to load BTF for object: " + blob.object + " on BLOB: " + id + ".");
  }
  struct bpf_map* map = object.get_map(raw_name);
  if (map == nullptr) {
    log->warn("Binding for map: {} on BLOB: {} is not possible. Map is missing!", name, id);
    return fail("Binding for map: " + name + " on BLOB: " + id +
                " is not possible. Map is missing!");
  }
  // Zeroed so that fields the kernel does not fill read as 0, which classify takes as no key type.
  struct bpf_map_info info{};
  __u32 len = sizeof(info);
  if (bpf_obj_get_info_by_fd(bpf_map__fd(map), &info, &len) != 0) {
    // errno is read before logging, which could overwrite it.
    const std::string err = LibbpfError(errno).display();
    log->error("Failed to obtain map info for {} on BLOB: {}. Received error: {}", name, id, err);
    return fail("Failed to obtain map info for " + name + " on BLOB: " + id + ".");
  }
  auto* record = blob.add_map_mut(map, std::nullopt);
  if (record == nullptr) {
    log->warn("Binding for map: {} on BLOB: {} is not possible. Blob Map is missing.", name, id);
    return fail("Binding for map: " + name + " on BLOB: " + id +
                " is not possible. Blob Map is missing.");
  }
  if (!record->binding) {
    log->info("No binding for map: {} was found on BLOB: {}", name, id);
    return std::optional<BindDescriptor>{};
  }
  // A binding exists from here on, so errors return BindFailure directly instead of going through
  // fail.
  const auto binding = *record->binding;
  const std::uint32_t type = bpf_map__type(map);
  // Starts as an error so that an unsupported map type reaches the shared failure path below,
  // where reason replaces this placeholder text.
  std::expected<common::objects::schema::SymTab, BindError> tab =
      std::unexpected(BindError::bind_failed("unsupported map type"));
  std::shared_ptr<receiver::BpfReceiverEndpoint> endpoint;
  std::string reason;
  if (type == BPF_MAP_TYPE_ARRAY) {
    tab = array_sym_tab(btf, name, info, binding);
  } else if (type == BPF_MAP_TYPE_RINGBUF) {
    // Only ring buffers are pinned, so only they need a name usable in a path. The check runs
    // before the endpoint is created or anything is pinned.
    if (!resource::is_safe_component(raw_name)) {
      log->error("Map name: {} on BLOB: {} cannot be used as a pin path component.", name, id);
      return std::unexpected(BindFailure{"Map name: `" + name + "` on BLOB: " + id +
                                         " cannot be used as a pin path component."});
    }
    endpoint = receiver.new_endpoint(id, name, record->id, record->max_entries);
    tab = ring_buf_sym_tab(btf, name, binding);
  } else {
    const auto type_name = common::objects::bpf::map_type_name(type);
    log->warn(
        "Skipped building a bind descriptor for map: {} on BLOB: {}. Binding for map type: "
        "{} is not currently supported.",
        name, id, type_name);
    reason = "Binding for map type: " + std::string(type_name) + " is not currently supported.";
  }
  if (!tab) {
    if (reason.empty()) reason = tab.error().display();
    log->error("No bind descriptor was built for map: {} on BLOB: {}.", name, id);
    return std::unexpected(BindFailure{"No bind descriptor was built for map: " + name +
                                       " on BLOB: " + id + ". " + reason});
  }
  auto shared = std::make_shared<const common::objects::schema::SymTab>(std::move(*tab));
  BindDescriptor descriptor;
  // The endpoint is set only in the ring buffer branch, so it also tells the two descriptor types
  // apart.
  if (endpoint) {
    // Without a pin the descriptor is still built, and pinned_path keeps its earlier value.
    if (auto pin = fs.pin_map(map)) record->pinned_path = std::move(*pin);
    descriptor = RingBufDescriptor{shared, std::move(endpoint)};
  } else {
    std::optional<toml::table> opts;
    // An empty options table is passed on as no options.
    if (!binding.opts.empty()) opts = binding.opts;
    descriptor = DataSecDescriptor{shared, std::move(opts)};
  }
  // The descriptor holds a copy of the pointer, so shared is still valid here. Setting the schema
  // last means a failed bind does not change it.
  record->schema = common::objects::schema::Schema::from_sym_tab(*shared);
  return std::optional<BindDescriptor>(std::move(descriptor));
}

}  // namespace zelkd::core::blobs::scheduler::bpf::bind
