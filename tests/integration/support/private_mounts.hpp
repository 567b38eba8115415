#pragma once
// Process-level tests that need kernel file systems get them in a private mount namespace: tracefs
// where libbpf looks for it, a bpffs and a tmpfs on directories the test made itself, invisible to
// the rest of the machine and gone when the test process ends. No mount is made over a directory
// that holds the source tree, the build tree or the running test binary: a checkout may live
// anywhere (/tmp, /usr/local/src, a home), and a mount over it would hide the test's own programs,
// stand-ins and data from it.

#include <filesystem>
#include <string>

#include "tests/integration/support/mount_guard.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelk::test {

// Each helper below refuses a mount that mount_would_hide names, with its text.

// Must run before the process starts any thread (unshare(CLONE_NEWNS) refuses threaded callers).
// Returns an empty string on success, else what failed.
std::string enter_private_mount_namespace();
std::string mount_tracefs();
std::string mount_bpffs(const std::filesystem::path& where);
// A fresh tmpfs at `where` (made when missing), with mount options such as "mode=0755".
std::string mount_tmpfs(const std::filesystem::path& where, const std::string& options);

// A directory of the test's own under TMPDIR, made at construction; `mount` puts a fresh tmpfs on
// it (in the private mount namespace entered before), and the destructor unmounts and removes it.
class PrivateTmpfs {
 public:
  explicit PrivateTmpfs(const std::string& prefix);
  ~PrivateTmpfs();
  PrivateTmpfs(const PrivateTmpfs&) = delete;
  PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

  // Mounts once; a later call answers the first one's result. Empty on success.
  std::string mount(const std::string& options = "mode=0755");
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return dir_ / rel; }

 private:
  TempDir dir_;
  bool tried_ = false;
  std::string error_;
};

}  // namespace zelk::test
