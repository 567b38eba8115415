/*
 * Renders an install state as text: name() looks up the active alternative by its index, and
 * debug_string() adds the fields of the two alternatives that carry data, falling back on name()
 * for the rest.
 */
#include "common/objects/install_zelk/install_zelk_state.hpp"

#include <array>
#include <type_traits>

#include "common/json/writer.hpp"

namespace common::objects::install_zelk {

namespace {

// The order must match InstallZelkState::Variant, since name() indexes this table with
// value_.index(); index 3 is Downloading. Adding or moving an alternative means changing both.
constexpr std::array<std::string_view, 9> kNames = {"Pending",     "Spawned",     "Preparing",
                                                    "Downloading", "Hashing",     "Decompressing",
                                                    "Installing",  "ExitSuccess", "ExitFailure"};

std::string debug_quoted(std::string_view s) {
  std::string out;
  common::json::append_quoted(out, s);
  return out;
}

}  // namespace

std::string_view InstallZelkState::name() const { return kNames[value_.index()]; }

std::string InstallZelkState::debug_string() const {
  return std::visit(
      [this](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        // The choice is made at compile time because only Downloading has these two fields.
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

}  // namespace common::objects::install_zelk
