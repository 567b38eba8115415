#pragma once
// The state of one package install, from pending to finished. The installer reports each step as an
// `InstallZelkState`; the gateway sees it through the install status records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace common::objects::install_zelk {

class InstallZelkState {
 public:
  struct Pending {
    bool operator==(const Pending&) const = default;
  };
  struct Spawned {
    bool operator==(const Spawned&) const = default;
  };
  struct Preparing {
    bool operator==(const Preparing&) const = default;
  };
  struct Downloading {
    std::uint64_t received_bytes = 0;
    std::uint64_t content_length = 0;
    bool operator==(const Downloading&) const = default;
  };
  struct Hashing {
    bool operator==(const Hashing&) const = default;
  };
  struct Decompressing {
    bool operator==(const Decompressing&) const = default;
  };
  struct Installing {
    bool operator==(const Installing&) const = default;
  };
  struct ExitSuccess {
    bool operator==(const ExitSuccess&) const = default;
  };
  struct ExitFailure {
    std::string code;
    std::optional<std::string> message;
    bool operator==(const ExitFailure&) const = default;
  };

  using Variant = std::variant<Pending, Spawned, Preparing, Downloading, Hashing, Decompressing,
                               Installing, ExitSuccess, ExitFailure>;

  InstallZelkState() = default;  // Pending
  template <typename Alternative>
    requires std::is_constructible_v<Variant, Alternative&&>
  InstallZelkState(Alternative&& state) : value_(std::forward<Alternative>(state)) {}

  const Variant& value() const { return value_; }
  Variant& value() { return value_; }
  template <typename Alternative>
  bool is() const {
    return std::holds_alternative<Alternative>(value_);
  }
  template <typename Alternative>
  const Alternative* get_if() const {
    return std::get_if<Alternative>(&value_);
  }

  // The variant's name: "Pending", "Downloading", "ExitFailure", ...
  std::string_view name() const;
  // "Pending", "Downloading { received_bytes: 1, content_length: 2 }",
  // "ExitFailure { code: \"X\", message: Some(\"m\") }".
  std::string debug_string() const;

  bool operator==(const InstallZelkState&) const = default;

 private:
  Variant value_;
};

}  // namespace common::objects::install_zelk
