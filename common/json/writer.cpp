/*
 * Builds compact JSON by appending to a single string, the writer's own or the caller's. Before a
 * token goes out, separate decides whether a comma is due, from a stack with one flag for each
 * open container and from after_key_, which is set between a key and its value. Ending a container
 * pops the stack, so begin and end calls must pair up, and inside an object the caller has to give
 * a key before each value.
 */
#include "common/json/writer.hpp"

#include <charconv>
#include <cmath>

namespace common::json {

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // The byte must be unsigned: as a signed char, a UTF-8 byte such as C3 would be negative and
  // fall into the control-character branch below.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// In [true,1] the first value finds the flag false, sets it and writes no comma; the second finds
// it true and writes one. Outside a container nothing is separated.
void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_element_.empty()) {
    if (has_element_.back()) out().push_back(',');
    has_element_.back() = true;
  }
}

Writer& Writer::begin_object() {
  separate();
  out().push_back('{');
  // Pushed after separate, which still has to work on the enclosing container's flag.
  has_element_.push_back(false);
  return *this;
}
Writer& Writer::end_object() {
  out().push_back('}');
  has_element_.pop_back();
  return *this;
}
Writer& Writer::begin_array() {
  separate();
  out().push_back('[');
  has_element_.push_back(false);
  return *this;
}
Writer& Writer::end_array() {
  out().push_back(']');
  has_element_.pop_back();
  return *this;
}
Writer& Writer::key(std::string_view k) {
  separate();
  append_quoted(out(), k);
  out().push_back(':');
  // The key has taken the comma for the pair, so its value must not add another.
  after_key_ = true;
  return *this;
}
Writer& Writer::null() {
  separate();
  out() += "null";
  return *this;
}
Writer& Writer::value(bool v) {
  separate();
  out() += v ? "true" : "false";
  return *this;
}
Writer& Writer::value(std::int64_t v) {
  separate();
  // The longest 64-bit value takes 20 characters, sign included, so the conversion cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out().append(buf, r.ptr);
  return *this;
}
Writer& Writer::value(std::uint64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out().append(buf, r.ptr);
  return *this;
}
Writer& Writer::value(unsigned __int128 v) {
  separate();
  // The largest value has 39 digits. They come lowest first, so the buffer is filled from its end.
  char buf[40];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  out().append(p, buf + sizeof buf);
  return *this;
}
Writer& Writer::value(__int128 v) {
  if (v >= 0) return value(static_cast<unsigned __int128>(v));
  separate();
  out().push_back('-');
  // Negate in unsigned arithmetic so the most negative value does not overflow.
  auto magnitude = static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v);
  after_key_ = true;  // the sign is already separated
  return value(magnitude);
}
Writer& Writer::value(double v) {
  // Returns before separate, since null calls it itself and a second call would add a comma.
  if (!std::isfinite(v)) return null();
  separate();
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out() += text;
  // Keep a float recognisable as one when read back.
  if (text.find_first_of(".e") == std::string_view::npos) out() += ".0";
  return *this;
}
Writer& Writer::value(std::string_view v) {
  separate();
  append_quoted(out(), v);
  return *this;
}
Writer& Writer::value(const SystemTime& t) {
  begin_object();
  field("secs_since_epoch", t.secs_since_epoch);
  field("nanos_since_epoch", t.nanos_since_epoch);
  return end_object();
}
Writer& Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return null();
    case Value::value_t::boolean:
      return value(v.get<bool>());
    case Value::value_t::number_integer:
      return value(v.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return value(v.get<std::uint64_t>());
    case Value::value_t::number_float:
      return value(v.get<double>());
    case Value::value_t::string:
      // Borrows the string from the tree instead of copying it.
      return value(std::string_view(v.get_ref<const std::string&>()));
    case Value::value_t::array:
      begin_array();
      for (const auto& e : v) value(e);
      return end_array();
    case Value::value_t::object:
      begin_object();
      for (const auto& [k, e] : v.items()) {
        key(k);
        value(e);
      }
      return end_object();
    default:
      return null();
  }
}
Writer& Writer::raw(std::string_view json) {
  // The text gets its comma like a value but is not checked, so it must be one complete JSON
  // value.
  separate();
  out() += json;
  return *this;
}

}  // namespace common::json
