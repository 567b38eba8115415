/*
 * Converts the add and stop options to and from JSON, and implements the builder for the add
 * options. The write and read functions share the same key names, so a rename has to be made on
 * both sides. Each reader fills a local record through a visitor, then checks for required fields,
 * and returns the record only if both steps succeed.
 */
#include "common/objects/blob/options.hpp"

#include "common/json/reader.hpp"

namespace common::objects::blob {

using common::json::Error;
using common::json::Value;

AddBlobOptionsBuilder& AddBlobOptionsBuilder::registry_id(std::string id) {
  registry_id_ = std::move(id);
  return *this;
}

AddBlobOptionsBuilder& AddBlobOptionsBuilder::cascade_delete(bool flag) {
  cascade_delete_ = flag;
  return *this;
}

// The id is copied, not moved, so the builder can be used again.
AddBlobOptions AddBlobOptionsBuilder::build() const {
  return AddBlobOptions{.cascade_delete = cascade_delete_, .registry_id = registry_id_};
}

void write_json(common::json::Writer& w, const AddBlobOptions& options) {
  w.begin_object();
  w.field("cascade_delete", options.cascade_delete);
  w.field("registry_id", options.registry_id);
  w.end_object();
}

void write_json(common::json::Writer& w, const StopBlobOptions& options) {
  w.begin_object();
  w.field("idempotent", options.idempotent);
  w.end_object();
}

// `field` is the position in the name list below, so reordering those names would swap the
// branches of the visitor.
std::expected<AddBlobOptions, Error> read_add_blob_options(const Value& v) {
  AddBlobOptions options;
  common::json::RecordReader reader("AddBlobOptions", {"cascade_delete", "registry_id"},
                                    common::json::KeyOrder::Ascending);
  auto visit = [&](std::size_t field, const Value& x) -> std::expected<void, Error> {
    if (field == 0) {
      auto flag = common::json::read_bool(x);
      if (!flag) return std::unexpected(flag.error());
      options.cascade_delete = *flag;
      return {};
    }
    // A null gives an empty optional, the same result as leaving the key out.
    auto id = common::json::read_optional<std::string>(x, common::json::read_string);
    if (!id) return std::unexpected(id.error());
    options.registry_id = std::move(*id);
    return {};
  };
  if (auto r = reader.read(v, visit); !r) return std::unexpected(r.error());
  // Only cascade_delete is required. For {"registry_id":"r"} the visitor stores the id, then this
  // check fails and the partly filled record is dropped.
  if (auto r = reader.require({0}); !r) return std::unexpected(r.error());
  return options;
}

std::expected<StopBlobOptions, Error> read_stop_blob_options(const Value& v) {
  StopBlobOptions options;
  common::json::RecordReader reader("StopBlobOptions", {"idempotent"},
                                    common::json::KeyOrder::Ascending);
  // The record has a single field, so the index needs no check.
  auto visit = [&](std::size_t, const Value& x) -> std::expected<void, Error> {
    auto flag = common::json::read_bool(x);
    if (!flag) return std::unexpected(flag.error());
    options.idempotent = *flag;
    return {};
  };
  if (auto r = reader.read(v, visit); !r) return std::unexpected(r.error());
  if (auto r = reader.require({0}); !r) return std::unexpected(r.error());
  return options;
}

}  // namespace common::objects::blob
