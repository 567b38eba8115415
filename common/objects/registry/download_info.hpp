#pragma once
// A registry package as the API server describes it in answer to a download query, read from JSON
// by both programs. The installers take the scope, name and version from it to name the install
// directory; they check each to be plain (`is_plain_name`) before using it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/reader.hpp"
#include "common/objects/registry/version_info.hpp"

namespace common::objects::registry {

// Scope of packages that name no author.
inline constexpr std::string_view kDefaultAuthorScope = "@zelk";

struct DownloadInfo {
  std::string registry_id;
  std::string name;
  std::optional<std::string> author;
  std::string description;
  bool is_public = false;                     // JSON key "public"
  std::optional<std::string> repository_url;  // absolute URL, checked when read
  std::uint64_t stars = 0;
  VersionInfo version;
  std::optional<common::json::Value> zelk_metadata;

  bool operator==(const DownloadInfo&) const = default;

  // "@" + author, or "@zelk" without one: the directory the package is installed under.
  std::string author_scope() const;
  // "@author/name", or the bare name without an author: the package as shown to the user.
  std::string package_name() const;
};

std::expected<DownloadInfo, common::json::Error> read_download_info(const common::json::Value& v);
std::expected<DownloadInfo, common::json::Error> read_download_info_json(std::string_view text);

// True when `s` is a plain registry value (a name, an author, a version, a spec): 1 to 255 bytes of
// ASCII letters, digits and "._+-", the first neither '.' nor '-'. Such a value is one directory
// entry, never hidden, never read as a command-line option, and prints as it is.
bool is_plain_name(std::string_view s);

}  // namespace common::objects::registry
