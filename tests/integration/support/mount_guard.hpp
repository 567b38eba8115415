#pragma once
// What a test's mount must never hide: the checkout, the build tree and the running program. A
// checkout may live anywhere (/tmp, /usr/local/src, a home), so every helper that mounts (in the
// test process or in a program it starts) asks here first.

#include <filesystem>
#include <string>

namespace zelk::test {

// Why a mount at `where` would hide what the test runs from, naming both paths; empty when it
// would not.
std::string mount_would_hide(const std::filesystem::path& where);

}  // namespace zelk::test
