// An install's evidence beside its target: what the daemon's start-up needs to finish an install
// that was cut short after its version went into place, as that install would have.

#include <fcntl.h>
#include <unistd.h>

#include "common/json/reader.hpp"
#include "common/zlm/package_detail.hpp"

namespace common::zlm::detail {
namespace {

// Evidence is a few hundred bytes; anything larger was not written by an install.
constexpr std::size_t kMaxEvidenceBytes = 64 * 1024;

// A ZELK file as its inode; an earlier release wrote [device, inode].
common::json::Value file_id_json(const FileId& id) {
  if (id.dev) return common::json::Value::array({*id.dev, id.ino});
  return common::json::Value(id.ino);
}

std::optional<FileId> file_id_of(const common::json::Value& v) {
  if (v.is_number_unsigned()) return FileId{std::nullopt, v.get<std::uint64_t>()};
  if (!v.is_array() || v.size() != 2 || !v[0].is_number_unsigned() || !v[1].is_number_unsigned())
    return std::nullopt;
  return FileId{v[0].get<std::uint64_t>(), v[1].get<std::uint64_t>()};
}

// A directory as its token (with its inode, for a token kept on it); an earlier release wrote
// [device, inode].
common::json::Value dir_id_json(const common::posix::DirIdentity& id) {
  if (id.by_device()) return common::json::Value::array({id.dev, id.ino});
  return common::json::Value(common::posix::to_text(id));
}

std::optional<common::posix::DirIdentity> dir_id_of(const common::json::Value& v) {
  if (v.is_string()) {
    auto id = common::posix::identity_from_text(v.get<std::string>());
    if (!id || id->by_device()) return std::nullopt;
    return id;
  }
  if (!v.is_array() || v.size() != 2 || !v[0].is_number_unsigned() || !v[1].is_number_unsigned())
    return std::nullopt;
  return common::posix::DirIdentity{
      .token = {}, .dev = v[0].get<std::uint64_t>(), .ino = v[1].get<std::uint64_t>()};
}

}  // namespace

std::expected<void, std::error_code> write_evidence(int dir, const std::string& name,
                                                    const Evidence& evidence) {
  common::json::Value v = common::json::Value::object();
  v["version"] = evidence.version;
  v["directory"] = dir_id_json(evidence.directory);
  v["zelk"] = evidence.zelk ? file_id_json(*evidence.zelk) : common::json::Value();
  v["registry_id"] =
      evidence.registry_id ? common::json::Value(*evidence.registry_id) : common::json::Value();
  v["replaces"] = evidence.replaces ? dir_id_json(*evidence.replaces) : common::json::Value();
  // A registry id that is not UTF-8 cannot be written as JSON; such an id came from no registry.
  std::string text;
  try {
    text = v.dump();
  } catch (const common::json::Value::exception&) {
    return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  }
  UniqueFd file(
      ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(last_os_error());
  if (auto written = write_all_at(file.get(), text.data(), text.size(), 0); !written) {
    (void)::unlinkat(dir, name.c_str(), 0);
    return written;
  }
  return {};
}

std::optional<Evidence> read_evidence(int dir, const std::string& name) {
  UniqueFd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxEvidenceBytes) return std::nullopt;
  }
  auto parsed = common::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& v = *parsed;
  const auto version = v.find("version");
  const auto directory = v.find("directory");
  const auto zelk = v.find("zelk");
  const auto registry_id = v.find("registry_id");
  if (version == v.end() || !version->is_string() || directory == v.end() || zelk == v.end() ||
      registry_id == v.end() || !(registry_id->is_string() || registry_id->is_null()))
    return std::nullopt;
  Evidence out;
  out.version = version->get<std::string>();
  auto dir_id = dir_id_of(*directory);
  if (!dir_id) return std::nullopt;
  out.directory = *dir_id;
  if (!zelk->is_null()) {
    out.zelk = file_id_of(*zelk);
    if (!out.zelk) return std::nullopt;
  }
  if (registry_id->is_string()) out.registry_id = registry_id->get<std::string>();
  const auto replaces = v.find("replaces");
  out.replaces_known = replaces != v.end();
  if (out.replaces_known && !replaces->is_null()) {
    out.replaces = dir_id_of(*replaces);
    if (!out.replaces) return std::nullopt;
  }
  return out;
}

}  // namespace common::zlm::detail
