#pragma once
// The identity file: one compact JSON `WhoAmI` in "<home>/whoami/whoami". It holds the tokens, so
// it is 0600 in a 0700 directory whatever the umask, and it is replaced atomically (temporary file,
// sync, rename), so a crash leaves the old identity or the new one, never a torn file.
//
//   if (auto stored = co_await storage::to_file(path, whoami); !stored) { ... }

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "common/objects/whoami/whoami.hpp"

namespace zelkd::core::whoami::storage {

// An identity file is a few hundred bytes; a larger one is refused unread.
inline constexpr std::size_t kMaxIdentityFile = 64 * 1024;

enum class WhoAmIStorageError : std::uint8_t {
  PathDoesNotExist,
  Lock,
  Open,
  Read,
  Create,
  Write,
  Deserialize,
  Serialize,
  // The removal itself failed (the file exists but could not be unlinked).
  Remove,
};

std::string_view display(WhoAmIStorageError error);

// Makes `directory` (and missing parents) and sets it to 0700; an existing one is tightened.
// Fails with the OS error's text.
std::expected<void, std::string> create_private_directory(const std::filesystem::path& directory);

// The blocking forms; the awaitable ones below run them on the blocking pool.
std::expected<void, WhoAmIStorageError> write_identity(
    const std::filesystem::path& path, const common::objects::whoami::WhoAmI& whoami);
std::expected<common::objects::whoami::WhoAmI, WhoAmIStorageError> read_identity(
    const std::filesystem::path& path);
std::expected<void, WhoAmIStorageError> remove_identity(const std::filesystem::path& path);

boost::asio::awaitable<std::expected<void, WhoAmIStorageError>> to_file(
    std::filesystem::path path, common::objects::whoami::WhoAmI whoami);
boost::asio::awaitable<std::expected<common::objects::whoami::WhoAmI, WhoAmIStorageError>>
from_file(std::filesystem::path path);
boost::asio::awaitable<std::expected<void, WhoAmIStorageError>> remove_file(
    std::filesystem::path path);

}  // namespace zelkd::core::whoami::storage
