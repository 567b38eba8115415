#include "common/zlm/registrar.hpp"

namespace common::zlm {

namespace {

// Every answer in these rows is a refusal: a status in [from, to], the code (empty: any) and a
// message that begins with the prefix. The daemon checks all of them before anything is written.
struct RefusalRow {
  unsigned from;
  unsigned to;
  std::string_view code;
  std::string_view message_prefix;
};
constexpr RefusalRow kRefusals[] = {
    // The request or the package: its ZELK file does not parse, the BLOB it replaces runs or is
    // being removed.
    {400, 499, "", ""},
    // Another BLOB record names the package directory already.
    {500, 500, "STORAGE_ERROR", "BLOB storage error: BLOB Record Already Exists: "},
    // The path names no package directory.
    {500, 500, "STORAGE_ERROR",
     "BLOB storage error: BLOB Record Builder Error: Invalid Link Destination: "},
    // The package directory did not answer when it was read, before anything was written.
    {500, 500, "STORAGE_ERROR", "BLOB storage error: Package Unanswered: "},
};

}  // namespace

bool registrar_met_removal(const RegistrarAnswer& answer) {
  return answer.status == 409 && answer.code == "ZELK_REMOVAL_UNDER_WAY";
}

bool registrar_refused(const RegistrarAnswer& answer) {
  for (const auto& row : kRefusals) {
    if (answer.status < row.from || answer.status > row.to) continue;
    if (!row.code.empty() && answer.code != row.code) continue;
    if (answer.message.starts_with(row.message_prefix)) return true;
  }
  return false;
}

}  // namespace common::zlm
