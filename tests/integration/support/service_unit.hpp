#pragma once
// The example service unit as tests read it: its [Service] lines, and the command that starts a
// program under the unit's capability lines and NoNewPrivileges= the way systemd applies them
// (setpriv from util-linux sets the bounding, inheritable and ambient sets and no_new_privs, then
// execs the program, which keeps the process).
//
//   const auto unit = zelk::test::ServiceUnit::read(ZELK_SERVICE_UNIT);
//   daemon.launch_through(unit.capability_launcher());

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zelk::test {

class ServiceUnit {
 public:
  // The [Service] section of the unit file at `path`, each line as key and value in file order
  // (comments and blank lines left out); empty when the file cannot be read.
  static ServiceUnit read(const std::filesystem::path& path);

  const std::vector<std::pair<std::string, std::string>>& lines() const { return lines_; }
  // The value of the first line of `key`; empty when the unit has none.
  std::string value(const std::string& key) const;

  // The capabilities of CapabilityBoundingSet= as a mask of their bits, or the first name this
  // table does not know.
  std::expected<std::uint64_t, std::string> bounding_mask() const;

  // setpriv with the bounding set given to the bounding, inheritable and ambient sets and, when
  // the unit says NoNewPrivileges=yes, no_new_privs; "--" ends it, the program and its arguments
  // follow.
  std::vector<std::string> capability_launcher() const;

 private:
  std::vector<std::pair<std::string, std::string>> lines_;
};

// The effective capabilities of process `pid`, from its status file; all bits set when unreadable.
std::uint64_t effective_capabilities(pid_t pid);

// A field of process `pid`'s status file ("NoNewPrivs", "Seccomp"), without its white space; empty
// when the file or the field is not there.
std::string status_field(pid_t pid, const std::string& name);

}  // namespace zelk::test
