#pragma once
// The configuration file (TOML, default "/etc/zelk/zelk.conf") that both programs read once at
// start-up. Every section and key is optional; `ConfigMapper` lays the present ones over the
// options.
//
//   auto config = co_await Config::try_from_path("/etc/zelk/zelk.conf");

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/objects/config/auth.hpp"
#include "common/objects/config/env.hpp"
#include "common/objects/config/service.hpp"
#include "common/text/file.hpp"
#include "common/traits/error_table.hpp"

namespace common::objects::config {

inline constexpr std::string_view kDefaultConfigPath = "/etc/zelk/zelk.conf";

enum class ConfigErrorKind : std::uint8_t {
  IoError,    // the file could not be read, or is not UTF-8 text; the source is the read's error
  TomlError,  // the text is not TOML, or a value does not fit its key; the source is the reader's
};
std::span<const traits::ErrorRow<ConfigErrorKind>> error_rows(ConfigErrorKind);

// "Failed to read the configuration file. Received error: ..." and its TOML counterpart.
class ConfigError final : public traits::TableError<ConfigErrorKind> {
 public:
  using TableError::TableError;
  static ConfigError io(text::FileError error) {
    return ConfigError(Kind::IoError, {}, traits::share_error(std::move(error)));
  }
  // `cause`: the TOML reader's error (common::toml_map::Error).
  static ConfigError toml(std::shared_ptr<const traits::Error> cause) {
    return ConfigError(Kind::TomlError, {}, std::move(cause));
  }

  // No file at the path at all (ENOENT), as opposed to one that could not be read or parsed: at
  // the default path, which nobody named, that only means the options and their defaults apply.
  bool file_missing() const;
};

struct Config {
  std::optional<Env> env;
  std::optional<Auth> auth;
  std::optional<Service> service;

  bool operator==(const Config&) const = default;

  // Reads the file on the runtime's blocking pool and parses it on the calling task. Either the
  // whole file applies or an error comes back.
  static boost::asio::awaitable<std::expected<Config, ConfigError>> try_from_path(std::string path);

  // Parses one TOML document. Failures are `TomlError` and name the line and column of the fault.
  static std::expected<Config, ConfigError> from_toml(std::string_view text);
};

}  // namespace common::objects::config
