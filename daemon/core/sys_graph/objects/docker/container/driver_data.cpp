/*
 * Publishes a storage driver record as a GraphQL object and checks the JSON behind it. The field
 * table covers the name, while the data map is handled by hand on both sides: a resolver answers
 * it and a check function validates it. Both look it up under "Data", and the resolver passes on
 * what it finds without testing its type.
 */
#include "daemon/core/sys_graph/objects/docker/container/driver_data.hpp"

namespace zelkd::core::sys_graph::objects::docker {

namespace {

// "data" has an empty JSON key and Kind::External, so its real key appears only in the two
// functions below.
constexpr Field kDriverDataFields[] = {
    {"name", "String!", "\nName of the storage driver (e.g., \"overlay2\", \"aufs\").", "Name",
     Kind::Text},
    {"data", "JSONObject!",
     "\nLow-level storage metadata, provided as key/value pairs.\n\nThis information is "
     "driver-specific, depends on the storage driver in use,\nand should only be used for "
     "informational purposes.",
     "", Kind::External},
};

}  // namespace

// The extern declaration in the header gives this constexpr object external linkage; without it
// the table would be local to this file.
constexpr ObjectTable kDriverData{
    "DriverData",
    "\nInformation about the storage driver used to store the container\u2019s and image\u2019s "
    "filesystem.",
    kDriverDataFields};

void register_driver_data(SchemaParts& parts) {
  // A repeat call stops here, so the scalar and the resolver are not added twice.
  if (parts.has_type(kDriverData.name)) return;
  register_object(parts, kDriverData);
  // JSONObject comes in with the table only for fields it answers itself.
  parts.add_type("JSONObject",
                 "\"A scalar that can represent any JSON Object value.\"\nscalar JSONObject");
  // The field is declared non-null, so a null lookup answers {} instead of null.
  parts.resolve_sync("DriverData", "data", [](const graphql::ResolveContext& ctx) {
    const Json* data = member_of(ctx.parent_as<Json>(), "Data");
    return graphql::Resolved::leaf(data == nullptr ? Json::object() : *data);
  });
}

std::expected<void, std::string> check_driver_data(const Json& record, const std::string& path) {
  if (auto ok = check_record(record, kDriverData, path); !ok) return ok;
  // Absence must be caught before the lookup below, where a null pointer counts as success.
  if (!record.contains("Data")) {
    const std::string message = common::json::missing_field("Data").display();
    return std::unexpected(path.empty() ? message : message + " at `" + path + "`");
  }
  const Json* data = member_of(record, "Data");
  if (data == nullptr) return {};
  // With path "GraphDriver", a number under key "X" is reported at `GraphDriver.Data.X`; with an
  // empty path, at `Data.X`.
  const std::string data_path = path.empty() ? "Data" : path + ".Data";
  if (!data->is_object()) {
    return std::unexpected(common::json::invalid_type(*data, "a map").display() + " at `" +
                           data_path + "`");
  }
  // The first non-string value ends the check, and an empty map passes.
  for (const auto& [key, value] : data->items()) {
    if (!value.is_string()) {
      return std::unexpected(common::json::invalid_type(value, "a string").display() + " at `" +
                             data_path + "." + key + "`");
    }
  }
  return {};
}

}  // namespace zelkd::core::sys_graph::objects::docker
