#include "common/objects/blob/status.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace common::objects::blob {
namespace {

struct StatusName {
  BlobStatus status;
  std::string_view display;
  std::string_view json;
};

constexpr std::array<StatusName, 6> kNames = {{
    {BlobStatus::Unknown, "Unknown", "UNKNOWN"},
    {BlobStatus::Starting, "Starting", "STARTING"},
    {BlobStatus::Started, "Started", "STARTED"},
    {BlobStatus::Stopping, "Stopping", "STOPPING"},
    {BlobStatus::Stopped, "Stopped", "STOPPED"},
    {BlobStatus::Failure, "Failure", "FAILURE"},
}};

const StatusName& name_of(BlobStatus status) {
  const auto i = static_cast<std::size_t>(status);
  return i < kNames.size() ? kNames[i] : kNames[0];
}

// Non-ASCII code points whose upper case is made of ASCII letters only; every other non-ASCII code
// point upper-cases to something no status word contains.
std::optional<std::string_view> ascii_upper_of(char32_t cp) {
  switch (cp) {
    case 0x00DF:
      return "SS";
    case 0x0131:
      return "I";
    case 0x017F:
      return "S";
    case 0xFB00:
      return "FF";
    case 0xFB01:
      return "FI";
    case 0xFB02:
      return "FL";
    case 0xFB03:
      return "FFI";
    case 0xFB04:
      return "FFL";
    case 0xFB05:
      return "ST";
    case 0xFB06:
      return "ST";
    default:
      return std::nullopt;
  }
}

// The upper case of `text` if it is all ASCII after upper-casing; otherwise nothing, since such a
// text cannot be a status word.
std::optional<std::string> upper_case_ascii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out += (lead >= 'a' && lead <= 'z') ? static_cast<char>(lead - 'a' + 'A')
                                          : static_cast<char>(lead);
      ++i;
      continue;
    }
    // JSON strings are valid UTF-8, so the sequence length follows from the lead byte.
    std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (i + len > text.size()) return std::nullopt;
    char32_t cp = lead & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    auto mapped = ascii_upper_of(cp);
    if (!mapped) return std::nullopt;
    out += *mapped;
    i += len;
  }
  return out;
}

}  // namespace

std::string_view to_string(BlobStatus status) { return name_of(status).display; }
std::string_view json_text(BlobStatus status) { return name_of(status).json; }

BlobStatus blob_status_from_str(std::string_view text) {
  for (const auto& n : kNames) {
    if (n.status != BlobStatus::Unknown && n.json == text) return n.status;
  }
  return BlobStatus::Unknown;
}

void write_json(common::json::Writer& w, BlobStatus status) { w.value(json_text(status)); }

std::expected<BlobStatus, common::json::Error> read_blob_status(const common::json::Value& v) {
  auto text = common::json::read_string(v);
  if (!text) return std::unexpected(text.error());
  auto upper = upper_case_ascii(*text);
  return upper ? blob_status_from_str(*upper) : BlobStatus::Unknown;
}

}  // namespace common::objects::blob
