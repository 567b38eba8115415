/*
 * Gathers the host record from uname, the build constants and an os-release file, and converts it
 * to JSON, from JSON and to debug text. `try_new` runs the steps in that order, except that the
 * os-release file is read before the build constants are copied, and returns at the first failure,
 * so a partly filled record does not get out. The ten fields keep one order throughout: the
 * `Field` enum, the reader's key list, the table of text pointers, the JSON writer and the debug
 * output. A change to the fields has to be made in all of these together.
 */
#include "common/objects/host_info/host_info.hpp"

#include <sys/utsname.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/text/file.hpp"
#include "common/text/utf8.hpp"
#include "common/traits/error.hpp"
#include "zelk/build_info.hpp"

namespace common::objects::host_info {
namespace json = common::json;
namespace {

// Positions in the key list given to the `RecordReader` in `read_host_info`. The eight required
// texts take 0 to 7 and the optional pair 8 and 9, so a text's position is also its index in the
// `texts` table there.
enum Field : std::size_t {
  kHostname,
  kPackageVersion,
  kPackageRelease,
  kPackageBuildId,
  kOs,
  kArch,
  kKernelRelease,
  kKernelVersion,
  kDistro,
  kDistroVersion,
};

// A uname field up to its terminating NUL, which must be UTF-8 text.
std::expected<std::string, std::string> uname_field(const char* field, std::size_t capacity,
                                                    std::string_view name) {
  // `strnlen` stops at the array's size, so a field without a terminating NUL is still read within
  // its bounds.
  std::string text(field, strnlen(field, capacity));
  if (!common::text::is_valid_utf8(text))
    return std::unexpected("the uname field " + std::string(name) + " is not valid UTF-8");
  return text;
}

// Returns a view into the caller's text. For "  ID=x \r" the first kept position is 2 and the last
// is 5, which gives 4 characters, "ID=x". Once a first non-blank is found a last one exists too,
// so the second search cannot fail.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

// `describe` gives a text as `string "box"`; cutting the first seven characters leaves the quoted
// and escaped part. This relies on that prefix: if its wording changes, the cut has to change with
// it.
void debug_text(std::ostream& out, std::string_view name, const std::string& value) {
  out << name << ": "
      << json::describe(json::Value(value)).substr(std::string_view("string ").size());
}

// Prints None or Some("debian"), with the same cut as `debug_text`, so an empty string, Some(""),
// stays distinct from an absent value.
void debug_optional(std::ostream& out, std::string_view name,
                    const std::optional<std::string>& value) {
  out << name << ": ";
  if (!value) {
    out << "None";
    return;
  }
  out << "Some(" << json::describe(json::Value(*value)).substr(std::string_view("string ").size())
      << ")";
}

}  // namespace

namespace {
constexpr traits::ErrorRow<HostInfoErrorKind> kErrorRows[] = {
    {HostInfoErrorKind::Uname, "Uname", "Unable to fetch the host's uname."},
    {HostInfoErrorKind::SysInfo, "SysInfo", "Unable to fetch the host's sysinfo."},
};
// Checked while compiling, so a table that does not pass stops the build.
static_assert(traits::error_table_ok(kErrorRows));
}  // namespace

// The argument serves to select the overload by its type and its value is ignored. The span refers
// to a table with static storage, so it may be kept.
std::span<const traits::ErrorRow<HostInfoErrorKind>> error_rows(HostInfoErrorKind) {
  return kErrorRows;
}

// Each pass handles one line. Text without a final line feed is covered by taking its end as the
// line's end: for "VERSION_ID=7" `end` is 12, `start` becomes 13 and the loop stops. Text that
// does end in a line feed, and empty text, get a pass over an empty line, which has no '=' and is
// skipped.
OsRelease parse_os_release(std::string_view text) {
  OsRelease release;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim(text.substr(start, end - start));
    // Moved on before the `continue` below; otherwise a line without '=' would be looked at
    // forever.
    start = end + 1;

    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    // The cut comes before the quotes are removed, so the value "1=2" in quotes becomes `"1` and
    // then `1`; its closing quote went with the part cut off.
    value = value.substr(0, value.find('='));
    if (value.starts_with('"')) value.remove_prefix(1);
    // Looks at what the first removal left. A value of one lone quote is already empty here, so
    // nothing is removed twice.
    if (value.ends_with('"')) value.remove_suffix(1);

    // The key is compared without trimming the side next to '=', so "ID =x" does not match. An
    // empty value, as in "ID=", is stored as an empty string and not as an absent entry.
    if (key == "ID") {
      release.id = std::string(value);
    } else if (key == "VERSION_ID") {
      release.version_id = std::string(value);
    }
  }
  return release;
}

// An unreadable os-release file fails the whole call, while a readable one without ID or
// VERSION_ID just leaves the matching field empty.
std::expected<HostInfo, HostInfoError> HostInfo::try_new(const std::filesystem::path& os_release) {
  auto uname_error = [](std::string source) {
    return std::unexpected(HostInfoError(HostInfoError::Kind::Uname, std::move(source)));
  };
  struct utsname uts{};
  if (::uname(&uts) != 0)
    return uname_error(common::text::os_error_text(std::error_code(errno, std::system_category())));

  HostInfo info;
  // Ties each uname array to its size, its name for the error text and the record field it fills.
  // The pointers refer to `uts` and `info`, so the table must not outlive them.
  struct Part {
    const char* field;
    std::size_t capacity;
    std::string_view name;
    std::string* into;
  } parts[] = {
      {uts.sysname, sizeof uts.sysname, "sysname", &info.os},
      {uts.nodename, sizeof uts.nodename, "nodename", &info.hostname},
      {uts.release, sizeof uts.release, "release", &info.kernel_release},
      {uts.version, sizeof uts.version, "version", &info.kernel_version},
      {uts.machine, sizeof uts.machine, "machine", &info.arch},
  };
  for (const auto& p : parts) {
    auto text = uname_field(p.field, p.capacity, p.name);
    if (!text) return uname_error(std::move(text.error()));
    *p.into = std::move(*text);
  }

  auto content = common::text::read_utf8_file(os_release);
  if (!content)
    return std::unexpected(HostInfoError(HostInfoError::Kind::SysInfo, content.error().display()));
  OsRelease release = parse_os_release(*content);

  info.package_version = zelk::build_info::kVersion;
  info.package_release = zelk::build_info::kProfile;
  info.package_build_id = zelk::build_info::kBuildId;
  // `release` owns its strings, so they can be moved out; an absent entry stays absent.
  info.distro = std::move(release.id);
  info.distro_version = std::move(release.version_id);
  return info;
}

// Writes into the caller's writer, so the record can also be nested in a larger document;
// `to_json` uses it for a document of its own.
void HostInfo::write_json(json::Writer& out) const {
  out.begin_object()
      .field("hostname", hostname)
      .field("package_version", package_version)
      .field("package_release", package_release)
      .field("package_build_id", package_build_id)
      .field("os", os)
      .field("arch", arch)
      .field("kernel_release", kernel_release)
      .field("kernel_version", kernel_version)
      .field("distro", distro)
      .field("distro_version", distro_version)
      .end_object();
}

std::string HostInfo::to_json() const {
  json::Writer out;
  write_json(out);
  return out.take();
}

// Object (the eight texts required, the distro pair optional) or an array of all ten values.
std::expected<HostInfo, json::Error> read_host_info(const json::Value& v) {
  json::RecordReader reader(
      "HostInfo", {"hostname", "package_version", "package_release", "package_build_id", "os",
                   "arch", "kernel_release", "kernel_version", "distro", "distro_version"});
  HostInfo info;
  // Must follow the order of `Field`, since the callback below indexes it with the field's
  // position; positions 8 and 9 are handled before the table is reached.
  std::string* texts[] = {&info.hostname,
                          &info.package_version,
                          &info.package_release,
                          &info.package_build_id,
                          &info.os,
                          &info.arch,
                          &info.kernel_release,
                          &info.kernel_version};
  auto ok = reader.read(
      v, [&](std::size_t field, const json::Value& x) -> std::expected<void, json::Error> {
        // Null is accepted here and gives an empty optional, whereas null for one of the eight
        // texts is a type error.
        if (field == kDistro)
          return json::assign(json::read_optional<std::string>(x, json::read_string), info.distro);
        if (field == kDistroVersion) {
          return json::assign(json::read_optional<std::string>(x, json::read_string),
                              info.distro_version);
        }
        return json::assign(json::read_string(x), *texts[field]);
      });
  if (!ok) return std::unexpected(ok.error());
  // Runs after all values are read, so a value of the wrong type is reported ahead of a missing
  // key. The distro pair is not listed, which lets an object leave it out.
  if (auto r = reader.require({kHostname, kPackageVersion, kPackageRelease, kPackageBuildId, kOs,
                               kArch, kKernelRelease, kKernelVersion});
      !r) {
    return std::unexpected(r.error());
  }
  return info;
}

// Syntax errors from `parse` and shape errors from `read_host_info` come back through the same
// error type.
std::expected<HostInfo, json::Error> read_host_info_json(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  return read_host_info(*doc);
}

std::ostream& operator<<(std::ostream& out, const HostInfo& info) {
  out << "HostInfo { ";
  debug_text(out, "hostname", info.hostname);
  out << ", ";
  debug_text(out, "package_version", info.package_version);
  out << ", ";
  debug_text(out, "package_release", info.package_release);
  out << ", ";
  debug_text(out, "package_build_id", info.package_build_id);
  out << ", ";
  debug_text(out, "os", info.os);
  out << ", ";
  debug_text(out, "arch", info.arch);
  out << ", ";
  debug_text(out, "kernel_release", info.kernel_release);
  out << ", ";
  debug_text(out, "kernel_version", info.kernel_version);
  out << ", ";
  debug_optional(out, "distro", info.distro);
  out << ", ";
  debug_optional(out, "distro_version", info.distro_version);
  return out << " }";
}

}  // namespace common::objects::host_info

// Stops the build if `HostInfoError` no longer satisfies the `ErrorText` concept.
static_assert(common::traits::ErrorText<common::objects::host_info::HostInfoError>);
