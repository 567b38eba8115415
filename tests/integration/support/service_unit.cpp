/*
 * Parses a unit file into trimmed key and value pairs, and derives from CapabilityBoundingSet=
 * both a kernel capability mask and a setpriv command line. A test can start a program through
 * that command and then compare the mask with what /proc reports for the process. The lookups read
 * the pairs stored by read(), so a unit must be read first.
 */
#include "tests/integration/support/service_unit.hpp"

#include <linux/capability.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <ranges>
#include <sstream>

#include "tests/integration/support/program_run.hpp"

namespace zelk::test {
namespace {

// The capabilities a unit of this daemon may name, by the names systemd reads.
const std::map<std::string, int>& capability_bits() {
  static const std::map<std::string, int> bits = {
      {"CAP_CHOWN", CAP_CHOWN},
      {"CAP_DAC_OVERRIDE", CAP_DAC_OVERRIDE},
      {"CAP_DAC_READ_SEARCH", CAP_DAC_READ_SEARCH},
      {"CAP_FOWNER", CAP_FOWNER},
      {"CAP_SETUID", CAP_SETUID},
      {"CAP_NET_ADMIN", CAP_NET_ADMIN},
      {"CAP_NET_RAW", CAP_NET_RAW},
      {"CAP_IPC_LOCK", CAP_IPC_LOCK},
      {"CAP_SYS_MODULE", CAP_SYS_MODULE},
      {"CAP_SYS_PTRACE", CAP_SYS_PTRACE},
      {"CAP_SYS_ADMIN", CAP_SYS_ADMIN},
      {"CAP_SYS_RESOURCE", CAP_SYS_RESOURCE},
      {"CAP_SYS_TIME", CAP_SYS_TIME},
      {"CAP_SYSLOG", CAP_SYSLOG},
      {"CAP_PERFMON", CAP_PERFMON},
      {"CAP_BPF", CAP_BPF},
  };
  return bits;
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string trimmed(std::string text) {
  // std::isspace is undefined for negative values, hence the unsigned char parameter.
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  text.erase(text.begin(), std::ranges::find_if_not(text, blank));
  // base() of the reverse iterator points just past the last non-blank character, so only the tail
  // goes; text that was all blank is already empty here.
  text.erase(std::ranges::find_if_not(text | std::views::reverse, blank).base(), text.end());
  return text;
}

}  // namespace

ServiceUnit ServiceUnit::read(const std::filesystem::path& path) {
  ServiceUnit unit;
  std::istringstream file(slurp(path));
  bool in_service = false;
  for (std::string line; std::getline(file, line);) {
    line = trimmed(line);
    if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
    if (line.starts_with('[')) {
      // Any other section header ends the section, so keys of [Unit] or [Install] are not
      // collected.
      in_service = line == "[Service]";
      continue;
    }
    const auto equals = line.find('=');
    if (!in_service || equals == std::string::npos) continue;
    // The split is at the first '=', so a value may itself hold '='.
    unit.lines_.emplace_back(trimmed(line.substr(0, equals)), trimmed(line.substr(equals + 1)));
  }
  return unit;
}

std::string ServiceUnit::value(const std::string& key) const {
  const auto at = std::ranges::find(lines_, key, &std::pair<std::string, std::string>::first);
  return at == lines_.end() ? std::string() : at->second;
}

std::expected<std::uint64_t, std::string> ServiceUnit::bounding_mask() const {
  std::uint64_t mask = 0;
  for (const auto& name : words(value("CapabilityBoundingSet"))) {
    const auto bit = capability_bits().find(name);
    if (bit == capability_bits().end()) return std::unexpected(name);
    // The shift is done in 64 bits because some capabilities lie above bit 31: CAP_BPF is 39.
    mask |= std::uint64_t{1} << bit->second;
  }
  return mask;
}

std::vector<std::string> ServiceUnit::capability_launcher() const {
  // setpriv names a capability in lower case without its prefix: "+bpf".
  std::string set;
  for (const auto& name : words(value("CapabilityBoundingSet"))) {
    std::string lower = name.substr(4);
    std::ranges::transform(lower, lower.begin(), [](char ch) { return std::tolower(ch); });
    // Each name brings its own leading comma because the set is appended to "-all": CAP_BPF alone
    // gives "--bounding-set=-all,+bpf", and an empty set leaves "-all", which drops everything.
    set += ",+" + lower;
  }
  std::vector<std::string> command = {"/usr/bin/setpriv"};
  if (value("NoNewPrivileges") == "yes") command.emplace_back("--no-new-privs");
  for (const char* option : {"--inh-caps=-all", "--ambient-caps=-all", "--bounding-set=-all"})
    command.push_back(option + set);
  command.emplace_back("--");
  return command;
}

std::uint64_t effective_capabilities(pid_t pid) {
  const std::string bits = status_field(pid, "CapEff");
  // The kernel prints the mask in hexadecimal without a prefix, hence base 16.
  return bits.empty() ? ~std::uint64_t{0} : std::stoull(bits, nullptr, 16);
}

std::string status_field(pid_t pid, const std::string& name) {
  std::istringstream status(slurp("/proc/" + std::to_string(pid) + "/status"));
  // The colon is part of the match, so "Seccomp" does not pick up the "Seccomp_filters" line.
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(name + ":")) return trimmed(line.substr(name.size() + 1));
  return {};
}

}  // namespace zelk::test
