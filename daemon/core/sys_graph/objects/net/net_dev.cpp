/*
 * Turns the text of a `dev` table into rows of sixteen counters per interface. `read_net_dev`
 * fetches the text and hands it to `parse_net_dev`, which checks the encoding of the whole, passes
 * over two heading lines and gives each later line to `parse_net_dev_row`. The first failure at
 * any of these stages ends the work and travels back as the error of the `expected`.
 */
#include "daemon/core/sys_graph/objects/net/net_dev.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/text/utf8.hpp"
#include "daemon/core/sys_graph/objects/proc/reader.hpp"
#include "daemon/core/sys_graph/procfs/read_file.hpp"

namespace zelkd::core::sys_graph::objects::net {

namespace {

bool net_dev_is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::optional<NetDevRow> parse_net_dev_row(std::string_view line) {
  std::array<std::string_view, 17> tokens{};
  std::size_t n = 0;
  // Stops at seventeen tokens, so further columns are ignored; a line with fewer is refused below.
  for (std::size_t i = 0; i < line.size() && n < tokens.size();) {
    while (i < line.size() && net_dev_is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !net_dev_is_space(line[i])) ++i;
    if (i > start) tokens[n++] = line.substr(start, i - start);
  }
  if (n < tokens.size()) return std::nullopt;
  NetDevRow row;
  // All trailing colons go but inner ones stay: "eth0:::" gives "eth0" and "a:b:" gives "a:b".
  std::string_view name = tokens[0];
  while (!name.empty() && name.back() == ':') name.remove_suffix(1);
  row.name = std::string(name);
  for (std::size_t c = 0; c < 16; ++c) {
    auto v = proc::parse_u64(tokens[c + 1]);
    if (!v) return std::nullopt;
    row.counters[c] = *v;
  }
  return row;
}

std::expected<NetDevTable, ProcfsError> parse_net_dev(std::string_view text,
                                                      const std::string& path) {
  if (!common::text::is_valid_utf8(text)) {
    return std::unexpected(ProcfsError::io(path, "stream did not contain valid UTF-8"));
  }
  NetDevTable table;
  std::size_t line_no = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const auto line = text.substr(start, end - start);
    // Without a final newline this steps past the end of the text, which ends the loop.
    start = end + 1;
    if (line_no++ < 2) continue;
    auto row = parse_net_dev_row(line);
    if (!row) return std::unexpected(proc::incomplete(path));
    // Copied first, because the next statement moves the row and its name away.
    std::string key = row->name;
    table.insert_or_assign(std::move(key), std::move(*row));
  }
  return table;
}

std::expected<NetDevTable, ProcfsError> read_net_dev(const std::string& proc_net) {
  const std::string path = proc_net + "/dev";
  auto text = read_proc_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_net_dev(*text, path);
}

}  // namespace zelkd::core::sys_graph::objects::net
