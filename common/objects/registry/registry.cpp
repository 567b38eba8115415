/*
 * Turns registry JSON into ArtifactInfo, VersionInfo and DownloadInfo, and holds their small
 * helpers. The text entry points parse a document and pass its root to the matching record reader;
 * a download reads its version, which in turn reads its artifacts. Each record reader dispatches
 * on a field index, fills a local struct and then checks that the required fields were present.
 * The first error ends the read and is returned, so callers never receive a half-filled record.
 */
#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>

#include "common/objects/registry/artifact_info.hpp"
#include "common/objects/registry/download_info.hpp"
#include "common/objects/registry/version_info.hpp"

namespace common::objects::registry {
namespace json = common::json;
namespace {

using Read = std::expected<void, json::Error>;

constexpr std::size_t kMaxComponentBytes = 255;

// Accepts only a URL with a scheme and returns the text as it was written, not a normalized form.
// The parsed view points into `s`, which must stay unchanged while the view is in use.
std::expected<std::string, json::Error> read_absolute_url(const json::Value& v) {
  auto s = json::read_string(v);
  if (!s) return s;
  auto parsed = boost::urls::parse_uri(*s);
  if (!parsed) {
    // The second parse only picks the message: "/a/b" is a valid relative reference and gets the
    // more exact one.
    const bool relative = static_cast<bool>(boost::urls::parse_relative_ref(*s));
    return std::unexpected(json::invalid_value(
        v, relative ? "relative URL without a base" : "invalid URL: " + parsed.error().message()));
  }
  // Schemes with a network location need a host to be usable at all.
  static constexpr std::array<std::string_view, 5> kNeedHost = {"http", "https", "ws", "wss",
                                                                "ftp"};
  // Schemes are case-insensitive, so "HTTPS" must match the lower-case table. The unsigned char
  // parameter matters because std::tolower is undefined for negative values.
  std::string scheme(parsed->scheme());
  std::ranges::transform(scheme, scheme.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (std::ranges::find(kNeedHost, scheme) != kNeedHost.end() && parsed->encoded_host().empty()) {
    return std::unexpected(json::invalid_value(v, "empty host"));
  }
  // The URI grammar allows any run of digits as a port; a port must fit in 16 bits to be one.
  if (const auto port = parsed->port(); !port.empty()) {
    // Leading zeros are skipped before counting digits: "00080" leaves two digits and passes as
    // 80, and a port of zeros alone passes too. The limit of five digits comes first so that
    // std::stoul cannot overflow; "65536" has five and fails on its value.
    const auto digits = port.find_first_not_of('0');
    if (digits != std::string_view::npos &&
        (port.size() - digits > 5 || std::stoul(std::string(port.substr(digits))) > 65535)) {
      return std::unexpected(json::invalid_value(v, "invalid port number"));
    }
  }
  return s;
}

std::expected<DateTime, json::Error> read_date_time(const json::Value& v) {
  auto s = json::read_string(v);
  if (!s) return std::unexpected(s.error());
  auto t = DateTime::parse_rfc3339(*s);
  // The parser reports a plain string, which is wrapped here to fit the JSON error type.
  if (!t) return std::unexpected(json::custom(t.error()));
  return *t;
}

// Any JSON value, kept as read; null means none.
std::optional<json::Value> optional_value(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  return v;
}

std::expected<std::optional<std::string>, json::Error> read_optional_string(const json::Value& v) {
  return json::read_optional<std::string>(v, json::read_string);
}

std::expected<std::vector<ArtifactInfo>, json::Error> read_artifacts(const json::Value& v) {
  return json::read_sequence(v, read_artifact_info);
}

// Parses the text and applies `reader` to the root. The document is destroyed on return, so a
// reader must return a value that owns its data.
template <typename Reader>
auto read_document(std::string_view text, Reader reader)
    -> decltype(reader(std::declval<const json::Value&>())) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  return reader(*doc);
}

}  // namespace

bool is_plain_name(std::string_view s) {
  // The empty test must come first, since front() needs a character. Refusing a leading dot also
  // rules out "." and "..".
  if (s.empty() || s.size() > kMaxComponentBytes || s.front() == '.' || s.front() == '-')
    return false;
  // Explicit ASCII ranges keep the answer independent of the locale. Neither '/' nor '@' is
  // allowed, so pass the bare author here and not the result of author_scope().
  return std::ranges::all_of(s, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '+' || c == '-';
  });
}

std::expected<ArtifactInfo, json::Error> read_artifact_info(const json::Value& v) {
  // The position of a name in this list is the `field` number used in the switch and in require()
  // below, so all three must change together.
  json::RecordReader reader(
      "ArtifactInfo", {"algorithm", "digest", "spec", "url", "expires_at", "artifact_metadata"});
  ArtifactInfo a;
  auto ok = reader.read(v, [&](std::size_t field, const json::Value& x) -> Read {
    switch (field) {
      case 0:
        return json::assign(json::read_string(x), a.algorithm);
      case 1:
        return json::assign(json::read_string(x), a.digest);
      case 2:
        return json::assign(json::read_string(x), a.spec);
      case 3:
        return json::assign(read_absolute_url(x), a.url);
      case 4:
        return json::assign(read_date_time(x), a.expires_at);
      default:
        a.artifact_metadata = optional_value(x);
        return {};
    }
  });
  if (!ok) return std::unexpected(ok.error());
  // Index 5, artifact_metadata, is left out because it may be missing.
  if (auto r = reader.require({0, 1, 2, 3, 4}); !r) return std::unexpected(r.error());
  return a;
}

std::expected<VersionInfo, json::Error> read_version_info(const json::Value& v) {
  json::RecordReader reader("VersionInfo",
                            {"version", "downloads", "license", "artifacts", "version_metadata"});
  VersionInfo out;
  auto ok = reader.read(v, [&](std::size_t field, const json::Value& x) -> Read {
    switch (field) {
      case 0:
        return json::assign(json::read_string(x), out.version);
      case 1:
        return json::assign(json::read_u64(x), out.downloads);
      case 2:
        return json::assign(read_optional_string(x), out.license);
      case 3:
        return json::assign(read_artifacts(x), out.artifacts);
      default:
        out.version_metadata = optional_value(x);
        return {};
    }
  });
  if (!ok) return std::unexpected(ok.error());
  // License (2) and version_metadata (4) may be missing. An absent download count is an error and
  // is not taken as the default 0.
  if (auto r = reader.require({0, 1, 3}); !r) return std::unexpected(r.error());
  return out;
}

std::expected<DownloadInfo, json::Error> read_download_info(const json::Value& v) {
  // As in the other readers, list positions are the switch cases: "public" is 4 and fills
  // is_public.
  json::RecordReader reader(
      "DownloadInfo", {"registry_id", "name", "author", "description", "public", "repository_url",
                       "stars", "version", "zelk_metadata"});
  DownloadInfo d;
  auto ok = reader.read(v, [&](std::size_t field, const json::Value& x) -> Read {
    switch (field) {
      case 0:
        return json::assign(json::read_string(x), d.registry_id);
      case 1:
        return json::assign(json::read_string(x), d.name);
      case 2:
        return json::assign(json::read_optional<std::string>(x, json::read_string), d.author);
      case 3:
        return json::assign(json::read_string(x), d.description);
      case 4:
        return json::assign(json::read_bool(x), d.is_public);
      case 5:
        return json::assign(json::read_optional<std::string>(x, read_absolute_url),
                            d.repository_url);
      case 6:
        return json::assign(json::read_u64(x), d.stars);
      case 7:
        return json::assign(read_version_info(x), d.version);
      default:
        d.zelk_metadata = optional_value(x);
        return {};
    }
  });
  if (!ok) return std::unexpected(ok.error());
  // Author (2), repository_url (5) and zelk_metadata (8) may be missing.
  if (auto r = reader.require({0, 1, 3, 4, 6, 7}); !r) return std::unexpected(r.error());
  return d;
}

std::expected<ArtifactInfo, json::Error> read_artifact_info_json(std::string_view text) {
  return read_document(text, read_artifact_info);
}
std::expected<VersionInfo, json::Error> read_version_info_json(std::string_view text) {
  return read_document(text, read_version_info);
}
std::expected<DownloadInfo, json::Error> read_download_info_json(std::string_view text) {
  return read_document(text, read_download_info);
}

// Returns a copy of the supported artifact whose spec string sorts highest, or nothing when none
// is supported. It reorders `artifacts` in place, so positions in the list noted before the call
// may then refer to other entries.
std::optional<ArtifactInfo> VersionInfo::get_latest_supported_artifact() {
  // The stable sort keeps entries with equal specs in their listed order, so the first one listed
  // wins.
  std::ranges::stable_sort(artifacts, std::greater<>{}, &ArtifactInfo::spec);
  for (const auto& a : artifacts) {
    if (std::ranges::find(kSupportedSpecs, a.spec) != std::end(kSupportedSpecs)) return a;
  }
  return std::nullopt;
}

std::string DownloadInfo::author_scope() const {
  return author ? "@" + *author : std::string(kDefaultAuthorScope);
}

// Without an author the default scope is not shown: "demo" stays "demo", although author_scope()
// gives "@zelk".
std::string DownloadInfo::package_name() const {
  return author ? "@" + *author + "/" + name : name;
}

}  // namespace common::objects::registry
