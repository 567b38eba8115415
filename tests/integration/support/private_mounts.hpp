#pragma once
// Process-level tests that need kernel file systems get them in a private mount namespace: tracefs
// where libbpf looks for it and a bpffs under a temporary directory, invisible to the rest of the
// machine and gone when the test process ends.

#include <filesystem>
#include <string>

namespace zelk::test {

// Must run before the process starts any thread (unshare(CLONE_NEWNS) refuses threaded callers).
// Returns an empty string on success, else what failed.
std::string enter_private_mount_namespace();
std::string mount_tracefs();
std::string mount_bpffs(const std::filesystem::path& where);

}  // namespace zelk::test
