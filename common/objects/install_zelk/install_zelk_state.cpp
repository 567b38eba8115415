#include "common/objects/install_zelk/install_zelk_state.hpp"

#include <array>
#include <type_traits>

namespace common::objects::install_zelk {

namespace {

using common::json::Error;
using common::json::Value;

constexpr std::array<std::string_view, 9> kNames = {"Pending",     "Spawned",     "Preparing",
                                                    "Downloading", "Hashing",     "Decompressing",
                                                    "Installing",  "ExitSuccess", "ExitFailure"};

// Variants that carry data are written as {"Name":{fields}}; the rest as "Name".
constexpr bool has_fields(std::size_t index) { return index == 3 || index == 8; }

std::string debug_quoted(std::string_view s) {
  std::string out;
  common::json::append_quoted(out, s);
  return out;
}

template <std::size_t I>
InstallZelkState default_of_index() {
  return InstallZelkState(std::variant_alternative_t<I, InstallZelkState::Variant>{});
}

std::expected<InstallZelkState, Error> unit_variant(std::size_t index) {
  switch (index) {
    case 0:
      return default_of_index<0>();
    case 1:
      return default_of_index<1>();
    case 2:
      return default_of_index<2>();
    case 4:
      return default_of_index<4>();
    case 5:
      return default_of_index<5>();
    case 6:
      return default_of_index<6>();
    case 7:
      return default_of_index<7>();
    default:
      return std::unexpected(
          common::json::custom("invalid type: unit variant, expected struct variant"));
  }
}

std::expected<InstallZelkState, Error> read_downloading(const Value& v) {
  common::json::RecordReader reader("Downloading", {"received_bytes", "content_length"});
  InstallZelkState::Downloading d;
  auto visited =
      reader.read(v, [&](std::size_t field, const Value& x) -> std::expected<void, Error> {
        auto n = common::json::read_u64(x);
        if (!n) return std::unexpected(n.error());
        (field == 0 ? d.received_bytes : d.content_length) = *n;
        return {};
      });
  if (!visited) return std::unexpected(visited.error());
  if (auto r = reader.require_all(); !r) return std::unexpected(r.error());
  return InstallZelkState(d);
}

std::expected<InstallZelkState, Error> read_exit_failure(const Value& v) {
  common::json::RecordReader reader("ExitFailure", {"code", "message"});
  InstallZelkState::ExitFailure f;
  auto visited =
      reader.read(v, [&](std::size_t field, const Value& x) -> std::expected<void, Error> {
        if (field == 0) {
          auto s = common::json::read_string(x);
          if (!s) return std::unexpected(s.error());
          f.code = std::move(*s);
          return {};
        }
        auto m = common::json::read_optional<std::string>(x, common::json::read_string);
        if (!m) return std::unexpected(m.error());
        f.message = std::move(*m);
        return {};
      });
  if (!visited) return std::unexpected(visited.error());
  if (auto r = reader.require({0}); !r) return std::unexpected(r.error());
  return InstallZelkState(std::move(f));
}

}  // namespace

std::string_view InstallZelkState::name() const { return kNames[value_.index()]; }

std::string InstallZelkState::debug_string() const {
  return std::visit(
      [this](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Downloading>) {
          return "Downloading { received_bytes: " + std::to_string(s.received_bytes) +
                 ", content_length: " + std::to_string(s.content_length) + " }";
        } else if constexpr (std::is_same_v<T, ExitFailure>) {
          return "ExitFailure { code: " + debug_quoted(s.code) +
                 ", message: " + (s.message ? "Some(" + debug_quoted(*s.message) + ")" : "None") +
                 " }";
        } else {
          return std::string(name());
        }
      },
      value_);
}

void InstallZelkState::write_json(common::json::Writer& out) const {
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Downloading>) {
          out.begin_object().key(name()).begin_object();
          out.field("received_bytes", s.received_bytes).field("content_length", s.content_length);
          out.end_object().end_object();
        } else if constexpr (std::is_same_v<T, ExitFailure>) {
          out.begin_object().key(name()).begin_object();
          out.field("code", s.code).field("message", s.message);
          out.end_object().end_object();
        } else {
          out.value(name());
        }
      },
      value_);
}

std::expected<InstallZelkState, Error> InstallZelkState::read_json(const Value& v) {
  const Value* body = nullptr;
  std::string tag;
  if (v.is_string()) {
    tag = v.get<std::string>();
  } else if (v.is_object()) {
    if (v.size() != 1)
      return std::unexpected(common::json::invalid_value(v, "map with a single key"));
    tag = v.begin().key();
    body = &v.begin().value();
  } else {
    return std::unexpected(common::json::invalid_type(v, "enum InstallZelkState"));
  }
  std::size_t index = 0;
  while (index < kNames.size() && kNames[index] != tag) ++index;
  if (index == kNames.size()) return std::unexpected(common::json::unknown_variant(tag, kNames));

  // A variant without data may also be written in the object form with null as its body.
  if (!has_fields(index)) {
    if (body && !body->is_null())
      return std::unexpected(common::json::invalid_type(*body, "unit variant"));
    return unit_variant(index);
  }
  if (!body) return unit_variant(index);
  return index == 3 ? read_downloading(*body) : read_exit_failure(*body);
}

}  // namespace common::objects::install_zelk
