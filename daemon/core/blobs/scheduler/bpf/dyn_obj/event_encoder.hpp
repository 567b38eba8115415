#pragma once
// A map's records straight to `ZelkMapEvent` wire bytes, without the tree, the Struct or any
// allocation but the result. Prepared once per map from its record plan: keys are encoded and
// sorted then, so a record only reads its values where they sit, finds each text's end with
// memchr and copies it once. The bytes equal what encoding the event built the general way (the
// tree, then a Struct, map entries in key order) gives; that way stays for the dumps and for
// records this encoder does not take.
//
//   auto encoder = MapEventEncoder::prepare(*plan, blob_id, map_id);
//   if (auto bytes = encoder->encode(record, now)) builder.set_encoded<ZelkMapEvent>(*bytes);

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/core/blobs/scheduler/bpf/dyn_obj/dyn_obj.hpp"

namespace zelkd::core::blobs::scheduler::bpf::dyn_obj {

class MapEventEncoder {
 public:
  // Nothing when the plan's records have no object form (a leaf or array root, or a root without
  // keys): the general way then reports why for each record.
  static std::shared_ptr<const MapEventEncoder> prepare(const DynObjPlan& plan,
                                                        std::string_view blob_id,
                                                        std::uint32_t map_id);

  // The event's bytes for one raw record stamped `now`. Nothing when the record is shorter than
  // its layout or `now` is before the epoch: the general way reports those.
  std::optional<std::string> encode(std::span<const std::uint8_t> record,
                                    std::chrono::system_clock::time_point now) const;

  struct Node {
    enum class Kind : std::uint8_t { Number, Bool, Char, Text, ScatteredText, List, Struct };
    Kind kind = Kind::Struct;
    common::objects::schema::SymAccessKind number = common::objects::schema::SymAccessKind::Int64;
    std::uint32_t offset = 0;          // Number, Bool, Char, Text: where the value starts
    std::uint32_t count = 0;           // Text: bytes it may take
    std::vector<std::uint32_t> chars;  // ScatteredText: offset of each char
    std::vector<Node> children;        // List in order; Struct in key order
    std::vector<std::string> keys;     // Struct: each child's key as the map entry's key field
  };

 private:
  friend struct MapEventEncoderTestPeer;
  // Fields 1 to 3 (id, map id, root key), the same for every record of the map.
  std::string head_;
  Node root_;
  std::size_t record_size_ = 0;
  // No record's event is longer.
  std::size_t bound_ = 0;
};

}  // namespace zelkd::core::blobs::scheduler::bpf::dyn_obj
