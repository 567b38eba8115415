#pragma once
// Options of the BLOB operations carried by the local API: adding a BLOB (whether removing it later
// also removes its package directory, and the registry package it came from) and stopping one.

#include <expected>
#include <optional>
#include <string>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"

namespace common::objects::blob {

struct AddBlobOptions {
  bool cascade_delete = false;
  std::optional<std::string> registry_id;
  bool operator==(const AddBlobOptions&) const = default;
};

class AddBlobOptionsBuilder {
 public:
  // Replaces any earlier id.
  AddBlobOptionsBuilder& registry_id(std::string id);
  AddBlobOptionsBuilder& cascade_delete(bool flag);
  // Leaves the builder as it is.
  AddBlobOptions build() const;

 private:
  std::optional<std::string> registry_id_;
  bool cascade_delete_ = false;
};

struct StopBlobOptions {
  bool idempotent = false;
  bool operator==(const StopBlobOptions&) const = default;
};

// {"cascade_delete":..,"registry_id":..|null}
void write_json(common::json::Writer& w, const AddBlobOptions& options);
// {"idempotent":..}
void write_json(common::json::Writer& w, const StopBlobOptions& options);

// An object, or the array [cascade_delete, registry_id].
std::expected<AddBlobOptions, common::json::Error> read_add_blob_options(
    const common::json::Value& v);
// An object, or the array [idempotent].
std::expected<StopBlobOptions, common::json::Error> read_stop_blob_options(
    const common::json::Value& v);

}  // namespace common::objects::blob
