/*
 * Turns a GraphQL response into protobuf wire bytes in one walk over its JSON tree, appending to a
 * single string. encode_answer_struct picks the root key, then put_value recurses through objects
 * and arrays, with wire::put_message framing each nested level. Inner contents are finished before
 * the length around them is settled, so the writers only append and widen_length alone goes back
 * to an earlier byte. Objects pass through a sorted list of borrowed entries, which must not
 * outlive the JSON they point into.
 */
#include "daemon/core/sys_graph/answer_encoding.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/text/utf8.hpp"

namespace zelkd::core::sys_graph {

namespace wire {

// Seven bits go out per byte, lowest first, with the high bit set on each byte but the last: 300
// becomes AC 02.
void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// The low three bits hold the wire type, the rest the field number: field 3 of type 2 gives 3 * 8
// + 2 = 26.
void put_key(std::string& out, int number, int type) {
  put_varint(out, (static_cast<std::uint64_t>(number) << 3) | static_cast<std::uint64_t>(type));
}

void put_bytes(std::string& out, int number, std::string_view bytes) {
  put_key(out, number, 2);
  put_varint(out, bytes.size());
  out.append(bytes);
}

// Expects exactly one placeholder byte at length_at and the finished contents after it up to the
// end of the string. Contents of 300 bytes turn that one byte into two, shifting the contents by
// one.
void widen_length(std::string& out, std::size_t length_at) {
  const std::size_t length = out.size() - length_at - 1;
  if (length < 0x80) {
    out[length_at] = static_cast<char>(length);
    return;
  }
  // Ten groups of seven bits cover any 64-bit length.
  char prefix[10];
  std::size_t n = 0;
  std::uint64_t v = length;
  for (; v >= 0x80; v >>= 7) prefix[n++] = static_cast<char>((v & 0x7F) | 0x80);
  prefix[n++] = static_cast<char>(v);
  // Contents past 127 bytes: they move by the few bytes the longer length needs.
  out.replace(length_at, 1, prefix, n);
}

}  // namespace wire

namespace {

using graphql::Json;

// Field numbers of google.protobuf.Struct, Value and ListValue, and of a map entry.
constexpr int kStructFields = 1;
constexpr int kEntryKey = 1;
constexpr int kEntryValue = 2;
constexpr int kValueNull = 1;
constexpr int kValueNumber = 2;
constexpr int kValueString = 3;
constexpr int kValueBool = 4;
constexpr int kValueStruct = 5;
constexpr int kValueList = 6;
constexpr int kListValues = 1;

// Valid text is written straight from the caller's view; only invalid text pays for a repaired
// copy.
void put_text(std::string& out, int number, std::string_view text) {
  if (common::text::is_valid_utf8(text)) {
    wire::put_bytes(out, number, text);
  } else {
    wire::put_bytes(out, number, common::text::to_lossy_utf8(text));
  }
}

void put_double(std::string& out, double value) {
  wire::put_key(out, kValueNumber, 1);
  std::uint64_t bits = 0;
  static_assert(sizeof bits == sizeof value);
  __builtin_memcpy(&bits, &value, sizeof bits);
  // Shifting the bits out lowest byte first gives the little-endian order of the wire on any host:
  // 1.0 ends in F0 3F.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

void put_struct_fields(std::string& out, const Json& object);

// A google.protobuf.Value's contents.
void put_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      wire::put_message(out, kValueStruct, [&] { put_struct_fields(out, value); });
      break;
    case Json::value_t::array:
      // An empty array still writes the list field, with length 0, so it stays distinct from null.
      wire::put_message(out, kValueList, [&] {
        for (const auto& item : value) {
          wire::put_message(out, kListValues, [&] { put_value(out, item); });
        }
      });
      break;
    case Json::value_t::string:
      put_text(out, kValueString, value.get_ref<const std::string&>());
      break;
    // Integers beyond 2^53 are rounded here: 9007199254740993 is sent as 9007199254740992.
    case Json::value_t::number_unsigned:
      put_double(out, static_cast<double>(value.get<std::uint64_t>()));
      break;
    case Json::value_t::number_integer:
      put_double(out, static_cast<double>(value.get<std::int64_t>()));
      break;
    case Json::value_t::number_float:
      put_double(out, value.get<double>());
      break;
    case Json::value_t::boolean:
      wire::put_key(out, kValueBool, 0);
      out.push_back(value.get<bool>() ? 1 : 0);
      break;
    default:
      // Null, and what never comes out of the engine (binary, discarded), carry nothing.
      wire::put_key(out, kValueNull, 0);
      // The zero is written although it is the default, because the field's presence is what tells
      // the reader that the value is null.
      out.push_back(0);
      break;
  }
}

struct Entry {
  std::string_view key;
  const Json* value;
  std::size_t order;  // where the engine put it
};

// A google.protobuf.Struct's contents: one map entry per key, in key order.
void put_struct_fields(std::string& out, const Json& object) {
  std::vector<Entry> entries;
  entries.reserve(object.size());
  // Keys that are not valid UTF-8 are repaired; the repaired texts live here, in stable places.
  std::vector<std::string> repaired;
  for (const auto& [key, item] : object.items()) {
    if (common::text::is_valid_utf8(key)) {
      entries.push_back({key, &item, entries.size()});
    } else {
      // Room for every key is taken before the first view is made: a reallocation would move the
      // strings and leave earlier entries' keys dangling.
      if (repaired.empty()) repaired.reserve(object.size());
      repaired.push_back(common::text::to_lossy_utf8(key));
      entries.push_back({repaired.back(), &item, entries.size()});
    }
  }
  // Of keys made equal by the repair, the later one comes last, and is the one kept.
  const auto by_key = [](const Entry& a, const Entry& b) {
    return a.key < b.key || (a.key == b.key && a.order < b.order);
  };
  // Keys that already arrive in order cost one pass and no sort.
  if (!std::is_sorted(entries.begin(), entries.end(), by_key)) {
    std::sort(entries.begin(), entries.end(), by_key);
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Equal keys are neighbours after the sort, so skipping an entry whose successor has the same
    // key leaves the last of the run, the one with the highest order.
    if (i + 1 < entries.size() && entries[i + 1].key == entries[i].key) continue;
    wire::put_message(out, kStructFields, [&] {
      wire::put_bytes(out, kEntryKey, entries[i].key);
      wire::put_message(out, kEntryValue, [&] { put_value(out, *entries[i].value); });
    });
  }
}

}  // namespace

std::string_view to_string(AnswerRoot root) { return root == AnswerRoot::Data ? "data" : "error"; }

// A room that is too small only makes the string grow; it does not limit the answer.
std::string encode_exec_response(const graphql::Response& response, std::size_t room) {
  std::string out;
  out.reserve(room);
  wire::put_message(out, 1, [&] { encode_answer_struct(response, out); });
  return out;
}

// Errors win: when there are any, response.data is not written at all. Bytes already in out are
// kept, since everything is appended after them.
AnswerRoot encode_answer_struct(const graphql::Response& response, std::string& out) {
  if (answer_root(response) == AnswerRoot::Data) {
    wire::put_message(out, kStructFields, [&] {
      wire::put_bytes(out, kEntryKey, "data");
      wire::put_message(out, kEntryValue, [&] { put_value(out, response.data); });
    });
    return AnswerRoot::Data;
  }
  wire::put_message(out, kStructFields, [&] {
    wire::put_bytes(out, kEntryKey, "error");
    wire::put_message(out, kEntryValue, [&] {
      wire::put_message(out, kValueList, [&] {
        for (const auto& error : response.errors) {
          wire::put_message(out, kListValues, [&] { put_value(out, error.to_json()); });
        }
      });
    });
  });
  return AnswerRoot::Error;
}

}  // namespace zelkd::core::sys_graph
