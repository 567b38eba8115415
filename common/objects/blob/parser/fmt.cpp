/*
 * Parses TOML text into a ParsedToml, working from the document down through the info table and
 * the bind array to single strings. Each level hands its nodes to a RecordReader visitor and
 * passes the first error upwards, so the caller gets a complete result or an error. Only structure
 * and types are checked here, and values such as a binding's kind are taken as written.
 */
#include "common/objects/blob/parser/fmt.hpp"

namespace common::objects::blob::parser {
namespace {

using common::toml_map::Error;
using common::toml_map::RecordReader;

// `out` is assigned only on success, so a failed read leaves it untouched.
std::expected<void, Error> read_text_into(const ::toml::node& n, std::string& out) {
  auto s = common::toml_map::read_string(n);
  if (!s) return std::unexpected(s.error());
  out = std::move(*s);
  return {};
}

std::expected<ParsedInfo, Error> read_info(const ::toml::node& n) {
  ParsedInfo info;
  RecordReader reader("ParsedInfo", {"name", "object"});
  auto r = reader.read(n, [&](std::size_t field, const ::toml::node& v) {
    // The index follows the name list above: 0 is name, 1 is object.
    return read_text_into(v, field == 0 ? info.name : info.object);
  });
  if (!r) return std::unexpected(r.error());
  if (auto req = reader.require({0, 1}); !req) return std::unexpected(req.error());
  return info;
}

std::expected<ParsedBindInfo, Error> read_bind(const ::toml::node& n) {
  ParsedBindInfo bind;
  RecordReader reader("ParsedBindInfo", {"name", "kind", "opts"});
  auto r =
      reader.read(n, [&](std::size_t field, const ::toml::node& v) -> std::expected<void, Error> {
        if (field == 0) return read_text_into(v, bind.name);
        if (field == 1) return read_text_into(v, bind.kind);
        auto table = common::toml_map::read_table(v);
        if (!table) return std::unexpected(table.error());
        // The first star unwraps the expected, the second follows the pointer to the table. The
        // table is copied, so the entry stays valid after the document is gone.
        bind.opts = **table;
        return {};
      });
  if (!r) return std::unexpected(r.error());
  // opts is not required and stays empty when absent, which is distinct from an empty table.
  if (auto req = reader.require({0, 1}); !req) return std::unexpected(req.error());
  return bind;
}

// One bad element fails the whole array, and the entries read before it are discarded. An empty
// array gives an empty vector.
std::expected<std::vector<ParsedBindInfo>, Error> read_binds(const ::toml::node& n) {
  auto array = common::toml_map::read_array(n);
  if (!array) return std::unexpected(array.error());
  std::vector<ParsedBindInfo> binds;
  binds.reserve((*array)->size());
  for (const auto& element : **array) {
    auto bind = read_bind(element);
    if (!bind) return std::unexpected(bind.error());
    binds.push_back(std::move(*bind));
  }
  return binds;
}

}  // namespace

// `doc` is destroyed on return, which is fine because the readers copy what they keep out of its
// nodes.
std::expected<ParsedToml, Error> read_parsed_toml(std::string_view text) {
  auto doc = common::toml_map::parse(text);
  if (!doc) return std::unexpected(doc.error());
  ParsedToml parsed;
  RecordReader reader("ParsedToml", {"info", "bind"});
  auto r = reader.read(*doc,
                       [&](std::size_t field, const ::toml::node& v) -> std::expected<void, Error> {
                         if (field == 0) {
                           auto info = read_info(v);
                           if (!info) return std::unexpected(info.error());
                           parsed.info = std::move(*info);
                           return {};
                         }
                         auto binds = read_binds(v);
                         if (!binds) return std::unexpected(binds.error());
                         parsed.bind = std::move(*binds);
                         return {};
                       });
  if (!r) return std::unexpected(r.error());
  // Only info is required. Without a bind key parsed.bind stays unset, while an empty array sets
  // it to an empty list.
  if (auto req = reader.require({0}); !req) return std::unexpected(req.error());
  return parsed;
}

}  // namespace common::objects::blob::parser
