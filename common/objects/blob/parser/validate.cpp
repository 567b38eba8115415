#include "common/objects/blob/parser/validate.hpp"

#include <algorithm>
#include <cctype>

#include "common/text/utf8.hpp"

namespace common::objects::blob::parser {
namespace {

namespace fs = std::filesystem;

// Whether `inner` lies strictly below `dir`; both canonical.
bool is_below(const fs::path& dir, const fs::path& inner) {
  auto [d, i] = std::mismatch(dir.begin(), dir.end(), inner.begin(), inner.end());
  // A trailing empty element (from a path ending in a separator) matches anything below.
  const bool dir_consumed = d == dir.end() || (std::next(d) == dir.end() && d->empty());
  return dir_consumed && i != inner.end();
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

// The blocking part of validate_info: the object text to keep, or why it is refused.
std::expected<std::string, ParserError> resolve_object(std::string_view object,
                                                       const fs::path& zelk_path) {
  const fs::path written{std::string(object)};
  std::string text(object);
  fs::path target = written;
  std::error_code ec;
  if (written.is_relative()) {
    if (zelk_path.empty()) return std::unexpected(ParserError::canonicalize(zelk_path));
    // A bare file name has an empty directory part: the object is then taken as written,
    // relative to the working directory, which is the package directory.
    const fs::path dir = zelk_path.parent_path();
    const fs::path joined = dir / written;
    target = fs::canonical(joined, ec);
    if (ec) return std::unexpected(ParserError::canonicalize(joined));
    // A package brings its own object: a relative path may not lead out of its directory, through
    // ".." or a symbolic link.
    const fs::path package_root = dir.empty() ? fs::path(".") : dir;
    const fs::path package_dir = fs::canonical(package_root, ec);
    if (ec) return std::unexpected(ParserError::canonicalize(package_root));
    if (!is_below(package_dir, target))
      return std::unexpected(ParserError::object_outside_package(joined));
    text = common::text::to_lossy_utf8(target.native());
  }
  const auto status = fs::status(target, ec);
  if (ec) return std::unexpected(ParserError::missing_object_file(text));
  if (!fs::is_regular_file(status))
    return std::unexpected(ParserError::object_not_regular_file(text));
  return text;
}

std::expected<void, ParserError> validate_info(ParsedInfo& info, const fs::path& zelk_path) {
  if (info.name.empty()) return std::unexpected(ParserError::invalid_info_member("name", ""));
  if (info.object.empty()) return std::unexpected(ParserError::invalid_info_member("object", ""));
  auto resolved = resolve_object(info.object, zelk_path);
  if (!resolved) return std::unexpected(resolved.error());
  info.object = std::move(*resolved);
  return {};
}

std::expected<void, ParserError> validate_bind(const ParsedBindInfo& bind) {
  if (bind.name.empty()) return std::unexpected(ParserError::invalid_bind_member("name", ""));
  if (bind.kind.empty()) return std::unexpected(ParserError::invalid_bind_member("kind", ""));
  const auto kind = lower_ascii(bind.kind);
  if (kind != "ring_buf" && kind != "data") {
    return std::unexpected(ParserError::invalid_bind_member("kind", bind.kind));
  }
  return {};
}

}  // namespace common::objects::blob::parser
