#pragma once
// What the machine is and which build of the program runs on it: host name, build constants, uname
// and the distribution from os-release. The daemon sends it when it provisions and updates the
// host, the client with its login request.

#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/objects/host_info/error.hpp"

namespace common::objects::host_info {

inline constexpr std::string_view kOsReleasePath = "/etc/os-release";

// The two os-release entries the record keeps.
struct OsRelease {
  std::optional<std::string> id;          // ID
  std::optional<std::string> version_id;  // VERSION_ID

  bool operator==(const OsRelease&) const = default;
};

// Lines are trimmed; "KEY=value" lines count, others are skipped; the value ends at a second '=';
// one leading and one trailing double quote are removed, nothing else is unquoted or unescaped;
// the last line of a key wins.
OsRelease parse_os_release(std::string_view text);

struct HostInfo {
  std::string hostname;
  std::string package_version;
  std::string package_release;
  std::string package_build_id;
  std::string os;
  std::string arch;
  std::string kernel_release;
  std::string kernel_version;
  std::optional<std::string> distro;
  std::optional<std::string> distro_version;

  bool operator==(const HostInfo&) const = default;

  // Gathers everything afresh: uname, the build constants, then the os-release file at
  // `os_release`. Blocking (one system call and one small file read).
  static std::expected<HostInfo, HostInfoError> try_new(
      const std::filesystem::path& os_release = std::filesystem::path(kOsReleasePath));

  // Compact JSON of the ten keys in field order; an absent distro is written as null.
  std::string to_json() const;
  void write_json(common::json::Writer& out) const;
};

std::expected<HostInfo, common::json::Error> read_host_info_json(std::string_view text);

// "HostInfo { hostname: \"h\", ..., distro: Some(\"debian\"), distro_version: None }"
std::ostream& operator<<(std::ostream& out, const HostInfo& info);

}  // namespace common::objects::host_info
