#pragma once
// The wire forms of the shared records: BLOBs, programs, maps, their statistics, record schemas and
// install states become the `types.v1` records sent to the gateway. Every conversion consumes the
// model value; only an install status can fail (a time before the Unix epoch).

#include <expected>

#include "common/objects/blob/blob.hpp"
#include "common/objects/bpf/map.hpp"
#include "common/objects/bpf/prog.hpp"
#include "common/objects/install_zelk/install_zelk_status.hpp"
#include "common/objects/schema/schema.hpp"
#include "common/protocol/type_conversion_error.hpp"
#include "pb_types/types_v1.pb.h"

namespace common::objects::wire {

// The status as its word ("Started"); path, flags and bindings stay behind.
types::v1::Zelk to_wire(blob::Blob blob);

// Names and sections as UTF-8 (invalid sequences become U+FFFD); the pin path as its display text.
types::v1::Prog to_wire(bpf::Prog prog);
// The rates of the last sampling period. A counter that went backwards gives deltas of 0; a zero
// period gives rates of 0; a sample time before 1970 leaves the timestamp out.
types::v1::ProgStats to_wire(bpf::ProgStats stats);
// The binding stays behind.
types::v1::Map to_wire(bpf::Map map);
// Events per second from the time between the last two events.
types::v1::MapStats to_wire(bpf::MapStats stats);

types::v1::Schema to_wire(schema::Schema schema);
types::v1::SchemaDeclaration to_wire(schema::Declaration declaration);
types::v1::SchemaTypeDef to_wire(schema::TypeDef type_def);
// An Unknown kind sets no member.
types::v1::SchemaKind to_wire(schema::Kind kind);
types::v1::SchemaTypeArray to_wire(schema::Array array);

// The state always becomes a member; success carries neither code nor message.
std::expected<types::v1::InstallZelkStatus, protocol::TypeConversionError> to_wire(
    install_zelk::InstallZelkStatus status);

}  // namespace common::objects::wire
