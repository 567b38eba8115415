#pragma once
// What the tests of the tree compare its protobuf Struct with: the root's JSON object form, parsed
// back from the tree's JSON text.
#include <exception>
#include <expected>
#include <nlohmann/json.hpp>

#include "daemon/core/blobs/scheduler/bpf/dyn_obj/dyn_obj.hpp"

namespace zelkd::core::blobs::scheduler::bpf::dyn_obj {

struct DynObjTestPeer {
  // The object form of the root; a leaf root or an empty branch is refused.
  static std::expected<nlohmann::json::object_t, DynObjError> to_json_object(DynObj&& obj) {
    if (obj.root_.is_leaf()) return std::unexpected(DynObjError::not_json_object());
    nlohmann::json j;
    try {
      j = nlohmann::json::parse(obj.root_.to_json().dump());
    } catch (const std::exception& e) {
      return std::unexpected(DynObjError::json(e.what()));
    }
    if (!j.is_object()) return std::unexpected(DynObjError::not_json_object());
    auto object = j.get<nlohmann::json::object_t>();
    if (object.empty()) return std::unexpected(DynObjError::empty());
    return object;
  }
};

}  // namespace zelkd::core::blobs::scheduler::bpf::dyn_obj
