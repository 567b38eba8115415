/*
 * Assembles a Blob from parsed TOML plus an id, registry id and path supplied by the caller.
 * build() first has resolve_bindings() turn the bind entries into a map, then moves the remaining
 * strings into place. An unknown binding kind costs only that entry and does not make the build
 * fail.
 */
#include "common/objects/blob/parser/blob_builder.hpp"

#include "common/log/logger.hpp"

namespace common::objects::blob::parser {
namespace {

constexpr std::string_view kLogTarget = "common::objects::blob::parser::blob_builder";

// The comparison is case-sensitive: "ring_buf" matches, "Ring_Buf" gives nullopt.
std::optional<BindingKind> kind_of(std::string_view written) {
  if (written == "data") return BindingKind::Data;
  if (written == "ring_buf") return BindingKind::RingBuf;
  return std::nullopt;
}

}  // namespace

// Kinds written other than exactly "data" or "ring_buf" are logged and left out; a later entry
// replaces an earlier one of the same name.
std::unordered_map<std::string, Binding> resolve_bindings(const ParsedToml& parsed) {
  std::unordered_map<std::string, Binding> bindings;
  // A file without bind entries gives an empty map.
  if (!parsed.bind) return bindings;
  for (const auto& entry : *parsed.bind) {
    const auto kind = kind_of(entry.kind);
    if (!kind) {
      auto log = common::log::get(kLogTarget);
      log->warn("Unable to resolve type of binding: {}", entry.kind);
      log->warn("Skipping binding: {}. Unable to resolve binding type.", entry.name);
      continue;
    }
    // Missing opts become an empty table, so a Binding does not show whether they were written.
    bindings.insert_or_assign(
        entry.name,
        Binding{.name = entry.name, .kind = *kind, .opts = entry.opts.value_or(::toml::table{})});
  }
  return bindings;
}

Blob build(std::string id, std::optional<std::string> registry_id, std::filesystem::path path,
           ParsedToml parsed) {
  Blob blob;
  // Entries are copied from `parsed`, which is still intact here; its strings are moved out below.
  blob.bindings = resolve_bindings(parsed);
  blob.id = std::move(id);
  blob.registry_id = std::move(registry_id);
  blob.name = std::move(parsed.info.name);
  blob.object = std::move(parsed.info.object);
  blob.path = std::move(path);
  blob.status = BlobStatus::Stopped;
  return blob;
}

}  // namespace common::objects::blob::parser
