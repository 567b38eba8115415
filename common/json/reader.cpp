#include "common/json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "common/json/members.hpp"
#include "common/posix/posix.hpp"
#include "common/text/utf8.hpp"

namespace common::json {
namespace {

constexpr traits::ErrorRow<JsonErrorKind> kJsonErrorRows[] = {
    {JsonErrorKind::Syntax, "Syntax", "{}"},
    {JsonErrorKind::TooDeep, "TooDeep", "nesting deeper than {} levels"},
    {JsonErrorKind::DuplicateField, "DuplicateField", "duplicate field `{}`"},
    {JsonErrorKind::DuplicateFieldAt, "DuplicateFieldAt", "duplicate field `{}` at `{}`"},
    {JsonErrorKind::InvalidType, "InvalidType", "invalid type: {}, expected {}"},
    {JsonErrorKind::InvalidValue, "InvalidValue", "invalid value: {}, expected {}"},
    {JsonErrorKind::InvalidLength, "InvalidLength", "invalid length {}, expected {}"},
    {JsonErrorKind::MissingField, "MissingField", "missing field `{}`"},
    {JsonErrorKind::UnknownVariant, "UnknownVariant", "unknown variant `{}`, {}"},
    {JsonErrorKind::UnknownField, "UnknownField", "unknown field `{}`, {}"},
    {JsonErrorKind::Custom, "Custom", "{}"},
};
static_assert(traits::error_table_ok(kJsonErrorRows));

// How much of a key, of the path to its object and of a number's text an error shows: a document
// from outside decides their length, and an error text is logged and answered.
constexpr std::size_t kShownKeyBytes = 128;
constexpr std::size_t kShownPathBytes = 256;
constexpr std::size_t kShownNumberBytes = 40;

// A name from a document as an error shows it between backticks: cut, with backslashes, backticks
// and control characters escaped so that it cannot end the quote or start a line.
std::string shown_name(std::string_view name, std::size_t limit) {
  std::string out;
  common::posix::append_debug_escaped(out, common::text::cut_utf8(name, limit), '`');
  return out;
}

// The parser's text says where (line, column) and why, and quotes the text it read last: a cut-off
// answer would put part of a token or secret into an error that may be logged or shown. The tag
// "[json.exception.parse_error.101] " and the "; last read: '...'" quote are dropped; what comes
// after the quote ("; expected end of input") stays.
std::string without_token_text(std::string what, const std::string& last_token) {
  if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos) {
    what.erase(0, pos + 2);
  }
  // A number too large for a double is quoted whole by the parser, however long its digits run.
  constexpr std::string_view kOverflow = "number overflow parsing '";
  if (what.starts_with(kOverflow)) {
    return std::string(kOverflow) + common::text::cut_utf8(last_token, kShownNumberBytes) + "'";
  }
  constexpr std::string_view kQuote = "; last read: '";
  const auto start = what.find(kQuote);
  if (start == std::string::npos) return what;
  const std::string exact = std::string(kQuote) + last_token + "'";
  if (what.compare(start, exact.size(), exact) == 0) {
    what.erase(start, exact.size());
  } else {
    // The quote is not the one expected: keep nothing after its start rather than guess its end.
    what.erase(start);
  }
  return what;
}

// Builds the document through nlohmann's SAX interface so a repeated key is caught while parsing,
// before the DOM would silently keep only one of the values.
class StrictBuilder final : public nlohmann::json_sax<Value> {
 public:
  StrictBuilder() = default;
  // A repeated key keeps its last value instead of failing; more than `max_depth` open containers
  // fail the document.
  StrictBuilder(bool last_wins, std::size_t max_depth, bool name_paths = false)
      : last_wins_(last_wins), max_depth_(max_depth), name_paths_(name_paths) {}

  bool null() override { return put(Value(nullptr)); }
  bool boolean(bool v) override { return put(Value(v)); }
  bool number_integer(number_integer_t v) override { return put(Value(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Value(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Value(v)); }
  bool string(string_t& v) override { return put(Value(std::move(v))); }
  bool binary(binary_t&) override {
    return fail(Error(JsonErrorKind::Syntax, {"binary values are not JSON"}));
  }

  bool start_object(std::size_t) override {
    Value* obj = open_container(Value::object());
    if (obj == nullptr) return false;
    stack_.push_back(Frame{obj, std::make_unique<ObjectMembers>(*obj)});
    return true;
  }
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Value* arr = open_container(Value::array());
    if (arr == nullptr) return false;
    stack_.push_back(Frame{arr, nullptr});
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    return fail(Error(JsonErrorKind::Syntax, {without_token_text(ex.what(), last_token)}));
  }

  Value take() { return std::move(root_); }
  std::optional<Error>& error() { return error_; }

 private:
  struct Frame {
    Value* container;
    // An object's members, appended in constant time each however many there are; none for an
    // array.
    std::unique_ptr<ObjectMembers> members;
  };

  // Appends `v` under the pending key, or finds that key already given: then the strict parse
  // fails and the last-wins one puts `v` where the key was first seen.
  Value* put_member(Frame& frame, Value v) {
    auto [member, fresh] = frame.members->try_append(pending_key_, v);
    if (fresh) return member;
    if (!last_wins_) {
      if (name_paths_ && stack_.size() > 1) {
        fail(Error(JsonErrorKind::DuplicateFieldAt, {shown_name(pending_key_, kShownKeyBytes),
                                                     shown_name(open_path(), kShownPathBytes)}));
      } else {
        fail(duplicate_field(pending_key_));
      }
      return nullptr;
    }
    return &(*member = std::move(v));
  }

  bool fail(Error error) {
    if (!error_) error_ = std::move(error);
    return false;
  }

  Value* open_container(Value v) {
    if (stack_.size() >= max_depth_) {
      fail(Error(JsonErrorKind::TooDeep, {max_depth_}));
      return nullptr;
    }
    return put_container(std::move(v));
  }

  Value* put_container(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *stack_.back().container;
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    return put_member(stack_.back(), std::move(v));
  }

  bool put(Value v) { return put_container(std::move(v)) != nullptr; }

  // "Config.Labels", "Mounts[0]": where the innermost open object sits in the document. Each open
  // container's child is its last member or element.
  std::string open_path() const {
    std::string path;
    for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
      const Value& c = *stack_[i].container;
      if (c.is_array()) {
        path += "[" + std::to_string(c.size() - 1) + "]";
      } else {
        if (!path.empty()) path += '.';
        path += c.get_ref<const Value::object_t&>().back().first;
      }
    }
    return path;
  }

  bool last_wins_ = false;
  std::size_t max_depth_ = std::numeric_limits<std::size_t>::max();
  bool name_paths_ = false;
  Value root_;
  std::vector<Frame> stack_;
  std::string pending_key_;
  std::optional<Error> error_;
};

std::string format_float(double d) {
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (std::isfinite(d) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

template <typename T>
std::expected<T, Error> read_integer(const Value& v, std::string_view expected) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
    return std::unexpected(invalid_value(v, expected));
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max()) {
        return static_cast<T>(i);
      }
    } else {
      if (i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<T>::max()) {
        return static_cast<T>(i);
      }
    }
    return std::unexpected(invalid_value(v, expected));
  }
  return std::unexpected(invalid_type(v, expected));
}

}  // namespace

namespace {

std::expected<Value, Error> parse_with(StrictBuilder& builder, std::string_view text) {
  const bool ok =
      Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                       /*strict=*/true);
  if (auto& error = builder.error()) return std::unexpected(std::move(*error));
  if (!ok) return std::unexpected(Error(JsonErrorKind::Syntax, {"invalid JSON document"}));
  return builder.take();
}

}  // namespace

std::expected<Value, Error> parse(std::string_view text) {
  StrictBuilder builder;
  return parse_with(builder, text);
}

std::expected<Value, Error> parse_record(std::string_view text, std::size_t max_depth) {
  StrictBuilder builder(/*last_wins=*/false, max_depth, /*name_paths=*/true);
  return parse_with(builder, text);
}

std::expected<Value, Error> parse_last_wins(std::string_view text, std::size_t max_depth) {
  StrictBuilder builder(/*last_wins=*/true, max_depth);
  return parse_with(builder, text);
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Value::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Value::value_t::number_float:
      return "floating point `" + format_float(v.get<double>()) + "`";
    case Value::value_t::string:
      return "string " + common::posix::debug_quote(v.get_ref<const std::string&>());
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    default:
      return "unexpected value";
  }
}

std::span<const traits::ErrorRow<JsonErrorKind>> error_rows(JsonErrorKind) {
  return kJsonErrorRows;
}

Error invalid_type(const Value& found, std::string_view expected) {
  return Error(JsonErrorKind::InvalidType, {describe(found), expected});
}
Error invalid_value(const Value& found, std::string_view expected) {
  return Error(JsonErrorKind::InvalidValue, {describe(found), expected});
}
Error invalid_length(std::size_t count, std::string_view expected) {
  return Error(JsonErrorKind::InvalidLength, {count, expected});
}
Error missing_field(std::string_view key) { return Error(JsonErrorKind::MissingField, {key}); }
Error duplicate_field(std::string_view key) {
  return Error(JsonErrorKind::DuplicateField, {shown_name(key, kShownKeyBytes)});
}
Error custom(std::string message) { return Error(JsonErrorKind::Custom, {std::move(message)}); }

namespace {
// "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`", or "there are no
// fields": what an unknown name could have been.
std::string expected_names(std::string_view what, std::span<const std::string_view> names) {
  if (names.empty()) return "there are no " + std::string(what) + "s";
  std::string msg = "expected ";
  if (names.size() == 1) return msg + "`" + std::string(names[0]) + "`";
  if (names.size() == 2) {
    return msg + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  }
  msg += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) msg += ", ";
    msg += "`" + std::string(names[i]) + "`";
  }
  return msg;
}
}  // namespace

Error unknown_variant(std::string_view found, std::span<const std::string_view> variants) {
  return Error(JsonErrorKind::UnknownVariant, {found, expected_names("variant", variants)});
}
Error unknown_field(std::string_view found, std::span<const std::string_view> fields) {
  return Error(JsonErrorKind::UnknownField, {found, expected_names("field", fields)});
}

std::expected<std::string, Error> read_string(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}
std::expected<std::string, Error> read_path(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "path string"));
  return v.get<std::string>();
}
std::expected<bool, Error> read_bool(const Value& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}
std::expected<std::uint8_t, Error> read_u8(const Value& v) {
  return read_integer<std::uint8_t>(v, "u8");
}
std::expected<std::uint16_t, Error> read_u16(const Value& v) {
  return read_integer<std::uint16_t>(v, "u16");
}
std::expected<std::uint32_t, Error> read_u32(const Value& v) {
  return read_integer<std::uint32_t>(v, "u32");
}
std::expected<std::uint64_t, Error> read_u64(const Value& v) {
  return read_integer<std::uint64_t>(v, "u64");
}
std::expected<std::int32_t, Error> read_i32(const Value& v) {
  return read_integer<std::int32_t>(v, "i32");
}
std::expected<std::int64_t, Error> read_i64(const Value& v) {
  return read_integer<std::int64_t>(v, "i64");
}
std::expected<unsigned __int128, Error> read_u128(const Value& v) {
  auto r = read_integer<std::uint64_t>(v, "u128");
  if (!r) return std::unexpected(r.error());
  return static_cast<unsigned __int128>(*r);
}
std::expected<double, Error> read_f64(const Value& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.get<double>();
}

namespace {
// Whole seconds held in the nanoseconds are carried over, so every reader sees nanos below one
// second; a time past what a signed 64-bit count of seconds holds is refused.
std::expected<SystemTime, Error> normalize_time(SystemTime t) {
  constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;
  const std::uint64_t carry = t.nanos_since_epoch / kNanosPerSecond;
  if (t.secs_since_epoch > std::numeric_limits<std::uint64_t>::max() - carry) {
    return std::unexpected(custom("overflow deserializing SystemTime epoch offset"));
  }
  t.secs_since_epoch += carry;
  t.nanos_since_epoch %= kNanosPerSecond;
  if (t.secs_since_epoch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(custom("overflow deserializing SystemTime"));
  }
  return t;
}
}  // namespace

std::expected<SystemTime, Error> read_system_time(const Value& v) {
  static constexpr std::string_view kFields[] = {"secs_since_epoch", "nanos_since_epoch"};
  SystemTime t;
  auto set = [&](std::size_t field, const Value& x) -> std::expected<void, Error> {
    if (field == 0) {
      auto s = read_u64(x);
      if (!s) return std::unexpected(s.error());
      t.secs_since_epoch = *s;
    } else {
      auto n = read_u32(x);
      if (!n) return std::unexpected(n.error());
      t.nanos_since_epoch = *n;
    }
    return {};
  };
  if (v.is_object()) {
    bool seen[2] = {false, false};
    // Byte order of the keys, as records visit theirs: the fault reported among several does not
    // depend on the writer's order.
    for (const auto& [key, value] : sorted_members(v)) {
      auto it = std::find(std::begin(kFields), std::end(kFields), *key);
      if (it == std::end(kFields))
        return std::unexpected(unknown_field(*key, kFields));  // a time allows no other key
      auto idx = static_cast<std::size_t>(it - std::begin(kFields));
      if (seen[idx]) return std::unexpected(duplicate_field(*key));
      seen[idx] = true;
      if (auto r = set(idx, *value); !r) return std::unexpected(r.error());
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (!seen[i]) return std::unexpected(missing_field(kFields[i]));
    }
    return normalize_time(t);
  }
  if (v.is_array()) {
    for (std::size_t i = 0; i < 2; ++i) {
      if (i >= v.size()) return std::unexpected(invalid_length(v.size(), "struct SystemTime"));
      if (auto r = set(i, v[i]); !r) return std::unexpected(r.error());
    }
    if (v.size() > 2) return std::unexpected(invalid_length(v.size(), "fewer elements in array"));
    return normalize_time(t);
  }
  return std::unexpected(invalid_type(v, "struct SystemTime"));
}

std::vector<std::pair<const std::string*, const Value*>> sorted_members(const Value& object) {
  std::vector<std::pair<const std::string*, const Value*>> members;
  members.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) {
    members.emplace_back(&it.key(), &it.value());
  }
  // std::string compares as unsigned bytes.
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return *a.first < *b.first; });
  return members;
}

std::expected<void, Error> expect_map(const Value& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  return {};
}

RecordReader::RecordReader(std::string_view name, std::initializer_list<std::string_view> fields,
                           KeyOrder order)
    : fields_(fields),
      seen_(fields.size(), false),
      order_(order),
      object_expectation_("struct " + std::string(name)),
      array_expectation_("struct " + std::string(name) + " with " + std::to_string(fields.size()) +
                         (fields.size() == 1 ? " element" : " elements")) {}

std::expected<void, Error> RecordReader::read(const Value& v, const Visitor& visit) {
  std::fill(seen_.begin(), seen_.end(), false);
  if (v.is_object()) {
    if (order_ == KeyOrder::Ascending) {
      for (const auto& [key, value] : sorted_members(v)) {
        if (auto r = visit_member(*key, *value, visit); !r) return r;
      }
    } else {
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (auto r = visit_member(it.key(), it.value(), visit); !r) return r;
      }
    }
    return {};
  }
  if (v.is_array()) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i >= v.size()) return std::unexpected(invalid_length(v.size(), array_expectation_));
      seen_[i] = true;
      if (auto r = visit(i, v[i]); !r) return r;
    }
    if (v.size() > fields_.size())
      return std::unexpected(invalid_length(v.size(), "fewer elements in array"));
    return {};
  }
  return std::unexpected(invalid_type(v, object_expectation_));
}

std::expected<void, Error> RecordReader::visit_member(const std::string& key, const Value& value,
                                                      const Visitor& visit) {
  auto it = std::find(fields_.begin(), fields_.end(), key);
  if (it == fields_.end()) return {};
  auto idx = static_cast<std::size_t>(it - fields_.begin());
  // A parsed object holds each key once; kept for values built by hand.
  if (seen_[idx]) return std::unexpected(duplicate_field(key));
  seen_[idx] = true;
  return visit(idx, value);
}

std::expected<void, Error> RecordReader::require(
    std::initializer_list<std::size_t> required) const {
  std::vector<std::size_t> order(required);
  std::sort(order.begin(), order.end());
  for (auto idx : order) {
    if (!present(idx)) return std::unexpected(missing_field(fields_.at(idx)));
  }
  return {};
}

std::expected<void, Error> RecordReader::require_all() const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (!present(i)) return std::unexpected(missing_field(fields_[i]));
  }
  return {};
}

}  // namespace common::json
