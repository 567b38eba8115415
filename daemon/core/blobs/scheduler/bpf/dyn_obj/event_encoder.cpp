/*
 * Turns a raw record into protobuf wire bytes in two phases. A one-time phase walks the record
 * plan and lowers it into a tree of nodes that hold byte offsets and ready-made key fields, and
 * from that tree computes the smallest record it can read and an upper bound on the output. The
 * per-record phase walks the same tree backwards, reading values at those offsets and putting each
 * length in front of what it covers. The backward writer checks no limits, so the size bound and
 * the record length check must stay in step with what the writing functions emit and read.
 */
#include "daemon/core/blobs/scheduler/bpf/dyn_obj/event_encoder.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace zelkd::core::blobs::scheduler::bpf::dyn_obj {

namespace {

using common::objects::schema::SymAccessKind;
using Node = MapEventEncoder::Node;
using EncoderKind = MapEventEncoder::Node::Kind;
using PlanNode = DynObjPlan::Node;

// Keys of the fields written: (number << 3) | wire type.
constexpr char kStructFields = 0x0A;    // Struct.fields, ListValue.values, map entry key
constexpr char kEntryValue = 0x12;      // map entry value
// Field 2 with wire type 1: (2 << 3) | 1 = 0x11. The field numbers here are all below 16, so each
// key fits the single char that the writers take.
constexpr char kNumberValue = 0x11;     // Value.number_value, 64-bit
constexpr char kStringValue = 0x1A;     // Value.string_value
constexpr char kBoolValue = 0x20;       // Value.bool_value
constexpr char kStructValue = 0x2A;     // Value.struct_value
constexpr char kListValue = 0x32;       // Value.list_value
constexpr char kEventZelkId = 0x0A;     // ZelkMapEvent.zelk_id
constexpr char kEventMapId = 0x10;      // ZelkMapEvent.map_id
constexpr char kEventRoot = 0x1A;       // ZelkMapEvent.dyn_obj_root
constexpr char kEventTimestamp = 0x22;  // ZelkMapEvent.timestamp
constexpr char kEventDynObj = 0x2A;     // ZelkMapEvent.dyn_obj
constexpr char kSeconds = 0x08;         // Timestamp.seconds
constexpr char kNanos = 0x10;           // Timestamp.nanos

// Must count the same bytes that the varint writers emit, since the buffer bound rests on it: 127
// takes 1 byte, 128 takes 2.
std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Low seven bits go first, with the top bit set on each byte but the last: 300 becomes 0xAC 0x02.
void append_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Builds a field front to back, for the parts that are fixed while preparing; per-record fields
// get their length from BackWriter::close instead.
std::string length_delimited(char key, std::string_view bytes) {
  std::string out(1, key);
  append_varint(out, bytes.size());
  out.append(bytes);
  return out;
}

// Writes from the end of a buffer towards its start, so a message's length is known when its key
// and length are written in front of it.
class BackWriter {
 public:
  // `end` is one past the last byte to write. No call checks for room, so the caller must supply a
  // buffer as large as the computed bound.
  explicit BackWriter(char* end) : pos_(end) {}
  char* pos() const { return pos_; }
  void byte(char b) { *--pos_ = b; }
  void bytes(const void* data, std::size_t n) {
    pos_ -= n;
    std::memcpy(pos_, data, n);
  }
  void varint(std::uint64_t v) {
    // The groups come out lowest first, which is also their wire order, so they are collected
    // forwards and then placed as one block. Ten bytes hold 64 bits at seven per byte.
    char tmp[10];
    std::size_t n = 0;
    while (v >= 0x80) {
      tmp[n++] = static_cast<char>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    tmp[n++] = static_cast<char>(v);
    bytes(tmp, n);
  }
  // Key and length in front of what was written since `end`.
  void close(char key, const char* end) {
    // The length is taken before the varint moves pos_, so it does not count itself. The key is
    // written last because it must come first in the output.
    varint(static_cast<std::uint64_t>(end - pos_));
    byte(key);
  }

 private:
  char* pos_;
};

// Copies instead of casting the pointer, since a record's address need not be aligned for T.
template <typename T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Struct numbers are doubles, so 64-bit integers beyond 2^53 may be rounded. Char and Bool are
// lowered to node kinds of their own and do not come through here.
double number_at(SymAccessKind kind, const std::uint8_t* p) {
  switch (kind) {
    case SymAccessKind::Int8:
      return static_cast<double>(load<std::int8_t>(p));
    case SymAccessKind::Int16:
      return static_cast<double>(load<std::int16_t>(p));
    case SymAccessKind::Int32:
      return static_cast<double>(load<std::int32_t>(p));
    case SymAccessKind::Int64:
      return static_cast<double>(load<std::int64_t>(p));
    case SymAccessKind::UInt8:
      return static_cast<double>(load<std::uint8_t>(p));
    case SymAccessKind::UInt16:
      return static_cast<double>(load<std::uint16_t>(p));
    case SymAccessKind::UInt32:
      return static_cast<double>(load<std::uint32_t>(p));
    case SymAccessKind::UInt64:
      return static_cast<double>(load<std::uint64_t>(p));
    case SymAccessKind::Char:
    case SymAccessKind::Bool:
      break;
  }
  return 0;
}

// A text's bytes as the tree converts them: each byte one Latin-1 character in UTF-8. Written
// backwards, so the two bytes of a high character go second byte first.
void latin1_back(BackWriter& w, const std::uint8_t* text, std::size_t len) {
  std::size_t high = 0;
  // The shift gives 1 for a byte of 0x80 or more. With none of those, the text is already valid
  // UTF-8 and one copy does.
  for (std::size_t i = 0; i < len; ++i) high += text[i] >> 7;
  if (high == 0) {
    w.bytes(text, len);
    return;
  }
  for (std::size_t i = len; i-- > 0;) {
    const std::uint8_t b = text[i];
    if (b < 0x80) {
      w.byte(static_cast<char>(b));
    } else {
      // For 0xE9 this writes 0xA9, then 0xC3 in front of it, so the output reads C3 A9.
      w.byte(static_cast<char>(0x80 | (b & 0x3F)));
      w.byte(static_cast<char>(0xC0 | (b >> 6)));
    }
  }
}

void value_back(BackWriter& w, const Node& n, const std::uint8_t* rec);

// Writes the map entries without an outer key, so the root can be closed as the event's field and
// a nested struct as a Value. Going from last child to first leaves them in key order, and within
// an entry the value is written before the key for the same reason.
void struct_body_back(BackWriter& w, const Node& n, const std::uint8_t* rec) {
  for (std::size_t i = n.children.size(); i-- > 0;) {
    const char* entry_end = w.pos();
    const char* value_end = w.pos();
    value_back(w, n.children[i], rec);
    w.close(kEntryValue, value_end);
    w.bytes(n.keys[i].data(), n.keys[i].size());
    w.close(kStructFields, entry_end);
  }
}

void value_back(BackWriter& w, const Node& n, const std::uint8_t* rec) {
  const char* end = w.pos();
  switch (n.kind) {
    case EncoderKind::Number: {
      // Zero is still written, as are false and the empty string below: a Value's members form a
      // oneof, and leaving one out would mean no value at all. The bytes are copied in host order,
      // which matches the wire on a little-endian machine.
      const double v = number_at(n.number, rec + n.offset);
      w.bytes(&v, sizeof v);
      w.byte(kNumberValue);
      return;
    }
    case EncoderKind::Bool:
      // Any nonzero byte counts as true and is normalised to 1.
      w.byte(rec[n.offset] != 0 ? 1 : 0);
      w.byte(kBoolValue);
      return;
    case EncoderKind::Char:
      // A lone char is one character even when it is zero, unlike a text, which stops at its first
      // NUL.
      latin1_back(w, rec + n.offset, 1);
      w.close(kStringValue, end);
      return;
    case EncoderKind::Text: {
      const std::uint8_t* text = rec + n.offset;
      // The search stops at the array's end, so a text that fills its array without a NUL is taken
      // whole.
      const void* nul = std::memchr(text, 0, n.count);
      const std::size_t len =
          nul == nullptr ? n.count
                         : static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - text);
      latin1_back(w, text, len);
      w.close(kStringValue, end);
      return;
    }
    case EncoderKind::ScatteredText: {
      // The chars are not adjacent, so the first NUL is sought through the offset list, and then
      // each char is converted alone, last one first.
      std::size_t len = 0;
      while (len < n.chars.size() && rec[n.chars[len]] != 0) ++len;
      for (std::size_t i = len; i-- > 0;) latin1_back(w, rec + n.chars[i], 1);
      w.close(kStringValue, end);
      return;
    }
    case EncoderKind::List:
      for (std::size_t i = n.children.size(); i-- > 0;) {
        const char* item_end = w.pos();
        value_back(w, n.children[i], rec);
        w.close(kStructFields, item_end);
      }
      w.close(kListValue, end);
      return;
    case EncoderKind::Struct:
      struct_body_back(w, n, rec);
      w.close(kStructValue, end);
      return;
  }
}

// Upper bounds of the encoded sizes, for the one buffer an event is written into.
std::size_t delimited_bound(std::size_t body) { return 1 + varint_size(body) + body; }

std::size_t struct_body_bound(const Node& n);

// Must cover the largest output of value_back for the same node. Nesting keeps this true because a
// larger body never has a shorter length prefix.
std::size_t value_bound(const Node& n) {
  switch (n.kind) {
    case EncoderKind::Number:
      return 9;
    case EncoderKind::Bool:
      return 2;
    case EncoderKind::Char:
      return delimited_bound(2);
    case EncoderKind::Text:
      // Each byte may become two in UTF-8: a 16-byte array allows 32, plus key and length, 34 in
      // all.
      return delimited_bound(2 * std::size_t{n.count});
    case EncoderKind::ScatteredText:
      return delimited_bound(2 * n.chars.size());
    case EncoderKind::List: {
      std::size_t body = 0;
      for (const auto& c : n.children) body += delimited_bound(value_bound(c));
      return delimited_bound(body);
    }
    case EncoderKind::Struct:
      return delimited_bound(struct_body_bound(n));
  }
  return 0;
}

// The stored keys already include their own key byte and length, so their size is counted as it
// is.
std::size_t struct_body_bound(const Node& n) {
  std::size_t body = 0;
  for (std::size_t i = 0; i < n.children.size(); ++i)
    body += delimited_bound(n.keys[i].size() + delimited_bound(value_bound(n.children[i])));
  return body;
}

// Use one instance for a whole plan: `end` gathers the furthest byte over all values lowered.
struct Lowering {
  const common::objects::schema::DecodedRecord& layout;
  std::size_t end = 0;  // bytes the record must hold

  // Besides returning the offset, this raises `end`: a value of width 8 at offset 8 makes it at
  // least 16. Each offset that encoding will read has to be covered by a call here.
  std::uint32_t at(std::size_t index, std::size_t width) {
    const auto& f = layout.field(index);
    end = std::max<std::size_t>(end, f.offset + width);
    return static_cast<std::uint32_t>(f.offset);
  }

  // Whether `count` chars from value `first` on sit byte after byte, to be read as one run.
  bool touching(std::size_t first, std::size_t count) const {
    // Counts of 0 and 1 pass without looking up a field.
    for (std::size_t i = 1; i < count; ++i) {
      if (layout.field(first + i).offset != layout.field(first).offset + i) return false;
    }
    return true;
  }

  Node lower(const PlanNode& p) {
    Node n;
    switch (p.kind) {
      case PlanNode::Kind::Leaf: {
        const auto& f = layout.field(p.first);
        switch (f.kind) {
          case SymAccessKind::Char:
            n.kind = EncoderKind::Char;
            break;
          case SymAccessKind::Bool:
            n.kind = EncoderKind::Bool;
            break;
          default:
            n.kind = EncoderKind::Number;
            n.number = f.kind;
            break;
        }
        n.offset = at(p.first, common::objects::schema::width(f.kind));
        return n;
      }
      case PlanNode::Kind::Text:
        // Without children, the chars are consecutive values starting at `first`; with children,
        // each child names its own char.
        if (p.children.empty() && touching(p.first, p.count)) {
          n.kind = EncoderKind::Text;
          n.count = static_cast<std::uint32_t>(p.count);
          // An empty text looks up no field, and its count of 0 keeps encoding from reading at the
          // placeholder offset.
          n.offset = p.count == 0 ? 0 : at(p.first, 1);
          // Called for its effect on `end`: the last char of the run is the furthest byte read.
          if (p.count != 0) at(p.first + p.count - 1, 1);
        } else if (p.children.empty()) {
          n.kind = EncoderKind::ScatteredText;
          for (std::size_t i = 0; i < p.count; ++i) n.chars.push_back(at(p.first + i, 1));
        } else {
          n.kind = EncoderKind::ScatteredText;
          for (const auto& c : p.children) n.chars.push_back(at(c.first, 1));
        }
        return n;
      case PlanNode::Kind::Array:
        n.kind = EncoderKind::List;
        for (const auto& c : p.children) n.children.push_back(lower(c));
        return n;
      case PlanNode::Kind::Branch: {
        n.kind = EncoderKind::Struct;
        // Map entries go out in key order; the plan keeps record order.
        std::vector<std::size_t> order(p.keys.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        // std::sort is not stable, so equal keys are ordered by index to keep them in record
        // order.
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
          return p.keys[a] < p.keys[b] || (p.keys[a] == p.keys[b] && a < b);
        });
        for (const std::size_t i : order) {
          // Key and child are pushed together from the same index, because encoding pairs them by
          // position.
          n.keys.push_back(length_delimited(kStructFields, p.keys[i]));
          n.children.push_back(lower(p.children[i]));
        }
        return n;
      }
    }
    return n;
  }
};

}  // namespace

// The encoder keeps offsets and copied strings, with no reference to the plan, so the plan may go
// away afterwards.
std::shared_ptr<const MapEventEncoder> MapEventEncoder::prepare(const DynObjPlan& plan,
                                                                std::string_view blob_id,
                                                                std::uint32_t map_id) {
  const PlanNode& root = plan.root();
  if (root.kind != PlanNode::Kind::Branch || root.keys.empty()) return nullptr;
  auto encoder = std::make_shared<MapEventEncoder>();
  Lowering lowering{plan.layout()};
  encoder->root_ = lowering.lower(root);
  // Complete only once the whole tree has been lowered.
  encoder->record_size_ = lowering.end;
  // Text fields go out only when not empty, a number only when not 0.
  if (!blob_id.empty()) encoder->head_ += length_delimited(kEventZelkId, blob_id);
  if (map_id != 0) {
    encoder->head_.push_back(kEventMapId);
    append_varint(encoder->head_, map_id);
  }
  // The root key is the record's first, not the first in key order.
  if (!root.keys.front().empty()) encoder->head_ += length_delimited(kEventRoot, root.keys.front());
  // Seconds and nanos each take a key byte and at most ten varint bytes.
  const std::size_t timestamp = delimited_bound(2 * 11);
  encoder->bound_ =
      encoder->head_.size() + timestamp + delimited_bound(struct_body_bound(encoder->root_));
  return encoder;
}

std::optional<std::string> MapEventEncoder::encode(
    std::span<const std::uint8_t> record, std::chrono::system_clock::time_point now) const {
  // Bytes past the last value are ignored, so a longer record is accepted.
  if (record.size() < record_size_) return std::nullopt;
  const std::int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Checked before the casts to unsigned below, which would turn a negative time into a huge
  // number.
  if (nanos < 0) return std::nullopt;
  // Written back to front into a scratch buffer of the bound's size, then copied once into a
  // string of the event's own size.
  thread_local std::vector<char> scratch;
  // The buffer is shared by the encoders used on this thread and does not shrink, so the end is
  // placed by this encoder's bound and not by the buffer's size.
  if (scratch.size() < bound_) scratch.resize(bound_);
  char* const end = scratch.data() + bound_;
  BackWriter w(end);

  // dyn_obj, then the timestamp, then the fixed head: the fields in reverse number order.
  struct_body_back(w, root_, record.data());
  w.close(kEventDynObj, end);
  const char* stamp_end = w.pos();
  const auto seconds = static_cast<std::uint64_t>(nanos / 1'000'000'000);
  const auto sub = static_cast<std::uint64_t>(nanos % 1'000'000'000);
  // Zero parts are left out. At 1.5 s both go out, nanos 500000000 written first so that seconds
  // precede it; at the epoch itself the timestamp is an empty message, 0x22 0x00.
  if (sub != 0) {
    w.varint(sub);
    w.byte(kNanos);
  }
  if (seconds != 0) {
    w.varint(seconds);
    w.byte(kSeconds);
  }
  w.close(kEventTimestamp, stamp_end);
  w.bytes(head_.data(), head_.size());

  // The result owns its bytes, so the next call on this thread can overwrite the scratch buffer.
  return std::string(w.pos(), end);
}

}  // namespace zelkd::core::blobs::scheduler::bpf::dyn_obj
