/*
 * Writes Blob records as JSON and reads them back, singly or as arrays. The writer emits members
 * in a fixed order and returns at the first failure. The reader sends each member to a case by its
 * position in the RecordReader's name list, and the nested maps go through read_id_map and
 * read_bindings. JSON keys are strings, so program and map ids travel as decimal text, which
 * read_id_key turns back into numbers.
 */
#include <cctype>
#include <string>

#include "common/json/reader.hpp"
#include "common/objects/blob/blob.hpp"
#include "common/text/utf8.hpp"

namespace common::objects::blob {
namespace {

using common::json::Error;
using common::json::Value;

// Compares with the ASCII digits directly, so the result does not depend on the locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A program or map id written as a decimal number inside a JSON string: the whole key must be one
// JSON number, which must then be a u32.
std::expected<std::uint32_t, Error> read_id_key(const std::string& key) {
  const Error not_a_number =
      common::json::custom("invalid value: expected key to be a number in quotes");
  // JSON allows blanks around a value, so " 12" or "12 " would parse as 12 and give one id several
  // spellings. Checking both ends refuses them here, while "1 2" passes this test and fails in the
  // parser.
  if (key.empty() || !(key.front() == '-' || is_digit(key.front())) || !is_digit(key.back())) {
    return std::unexpected(not_a_number);
  }
  auto number = common::json::parse(key);
  if (!number || !number->is_number()) return std::unexpected(not_a_number);
  // "-0" is a negative zero, not the id 0: distinct key texts must never name the same id.
  if (key.front() == '-' && !number->is_number_float()) {
    // "-0" stops here, while "-5" goes on to read_u32 for its range check. The error is built from
    // the floating value -0.0 because an integer zero cannot carry the sign.
    if (number->get<std::int64_t>() == 0)
      return std::unexpected(common::json::invalid_type(Value(-0.0), "u32"));
  }
  return common::json::read_u32(*number);
}

// Reads an object keyed by id, with read turning each value into a Record. Keys are taken in
// sorted order and each key is checked before its value, so the same input gives the same error.
// One bad entry fails the whole map, and no partial result is returned.
template <typename Record, typename ReadFn>
std::expected<std::unordered_map<std::uint32_t, Record>, Error> read_id_map(const Value& v,
                                                                            ReadFn&& read) {
  if (auto r = common::json::expect_map(v); !r) return std::unexpected(r.error());
  std::unordered_map<std::uint32_t, Record> out;
  for (const auto& [key, value] : common::json::sorted_members(v)) {
    auto id = read_id_key(*key);
    if (!id) return std::unexpected(id.error());
    auto record = read(*value);
    if (!record) return std::unexpected(record.error());
    out.insert_or_assign(*id, std::move(*record));
  }
  return out;
}

std::expected<std::unordered_map<std::string, Binding>, Error> read_bindings(const Value& v) {
  if (auto r = common::json::expect_map(v); !r) return std::unexpected(r.error());
  std::unordered_map<std::string, Binding> out;
  for (const auto& [key, value] : common::json::sorted_members(v)) {
    auto binding = read_binding(*value);
    if (!binding) return std::unexpected(binding.error());
    out.insert_or_assign(*key, std::move(*binding));
  }
  return out;
}

}  // namespace

std::expected<void, bpf::WriteError> write_json(common::json::Writer& w, const Blob& blob) {
  // Checked before anything is written, so a bad path leaves the writer untouched. A failure in a
  // program or map comes later, with objects still open.
  if (!common::text::is_valid_utf8(blob.path.native()))
    return std::unexpected(bpf::WriteError::PathNotUtf8);
  w.begin_object();
  w.field("id", blob.id);
  w.field("registry_id", blob.registry_id);
  w.field("name", blob.name);
  w.field("object", blob.object);
  w.field("path", blob.path.native());
  w.key("status");
  write_json(w, blob.status);
  w.key("flags");
  write_json(w, blob.flags);
  w.field("message", blob.message);
  w.key("bindings").begin_object();
  // The bindings, progs and maps are unordered containers, so their entries come out in no fixed
  // order. Two equal Blobs can give different texts; compare the records, not the JSON.
  for (const auto& [name, binding] : blob.bindings) {
    w.key(name);
    write_json(w, binding);
  }
  w.end_object();
  w.key("progs").begin_object();
  for (const auto& [id, prog] : blob.progs) {
    w.key(std::to_string(id));
    if (auto r = bpf::write_json(w, prog); !r) return r;
  }
  w.end_object();
  w.key("maps").begin_object();
  for (const auto& [id, map] : blob.maps) {
    w.key(std::to_string(id));
    if (auto r = bpf::write_json(w, map); !r) return r;
  }
  w.end_object();
  w.end_object();
  return {};
}

std::expected<void, bpf::WriteError> write_json(common::json::Writer& w,
                                                std::span<const Blob> blobs) {
  w.begin_array();
  for (const auto& blob : blobs) {
    if (auto r = write_json(w, blob); !r) return r;
  }
  w.end_array();
  return {};
}

std::expected<Blob, Error> read_blob(const Value& v, schema::ExtraKeys extra) {
  Blob blob;
  common::json::RecordReader reader("Blob",
                                    {"id", "registry_id", "name", "object", "path", "status",
                                     "flags", "message", "bindings", "progs", "maps"},
                                    common::json::KeyOrder::Ascending);
  // The case numbers are positions in the name list above, as are those passed to require, so
  // adding or moving a name means changing all three together.
  auto visit = [&](std::size_t field, const Value& x) -> std::expected<void, Error> {
    switch (field) {
      case 0:
        return common::json::assign(common::json::read_string(x), blob.id);
      case 1:
        return common::json::assign(
            common::json::read_optional<std::string>(x, common::json::read_string),
            blob.registry_id);
      case 2:
        return common::json::assign(common::json::read_string(x), blob.name);
      case 3:
        return common::json::assign(common::json::read_string(x), blob.object);
      case 4: {
        auto path = common::json::read_path(x);
        if (!path) return std::unexpected(path.error());
        blob.path = std::move(*path);
        return {};
      }
      case 5:
        return common::json::assign(read_blob_status(x), blob.status);
      case 6:
        return common::json::assign(read_blob_flags(x), blob.flags);
      case 7:
        return common::json::assign(
            common::json::read_optional<std::string>(x, common::json::read_string), blob.message);
      case 8:
        return common::json::assign(read_bindings(x), blob.bindings);
      case 9:
        return common::json::assign(read_id_map<bpf::Prog>(x, bpf::read_prog), blob.progs);
      default:
        // read_id_map calls its reader with the value alone, so the lambda carries extra along to
        // read_map.
        return common::json::assign(
            read_id_map<bpf::Map>(x, [extra](const Value& m) { return bpf::read_map(m, extra); }),
            blob.maps);
    }
  };
  if (auto r = reader.read(v, visit); !r) return std::unexpected(r.error());
  // Positions 1 and 7, registry_id and message, are left out: when their keys are absent, the
  // members stay empty. Like the other members, bindings, progs and maps must be present even when
  // they hold nothing.
  if (auto r = reader.require({0, 2, 3, 4, 5, 6, 8, 9, 10}); !r) return std::unexpected(r.error());
  return blob;
}

std::expected<std::vector<Blob>, Error> read_blobs(const Value& v, schema::ExtraKeys extra) {
  return common::json::read_sequence(v, [extra](const Value& b) { return read_blob(b, extra); });
}

}  // namespace common::objects::blob
