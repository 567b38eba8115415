#include "tests/integration/support/mount_guard.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

// The absolute form with every symbolic link resolved (as the kernel's mount does), without a
// trailing separator.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(p, ec), ec);
  if (ec) out = fs::absolute(p).lexically_normal();
  if (out.has_relative_path() && out.filename().empty()) out = out.parent_path();
  return out;
}

// Whether `dir` is `inner` or one of its parents.
bool holds(const fs::path& dir, const fs::path& inner) {
  return std::mismatch(dir.begin(), dir.end(), inner.begin(), inner.end()).first == dir.end();
}

// What a mount must leave visible: the checkout, the build and the program running.
std::vector<std::pair<const char*, fs::path>> kept_visible() {
  std::error_code ec;
  return {{"the source tree", ZELK_SOURCE_DIR},
          {"the build tree", ZELK_BUILD_DIR},
          {"the running program", fs::read_symlink("/proc/self/exe", ec)}};
}

}  // namespace

std::string mount_would_hide(const fs::path& where) {
  const fs::path target = resolved(where);
  for (const auto& [what, path] : kept_visible()) {
    if (path.empty()) continue;
    const fs::path inner = resolved(path);
    if (holds(target, inner)) {
      const std::string through = target == where ? "" : " (" + target.string() + ")";
      return "refusing to mount over " + where.string() + through + ": it holds " + what + " " +
             inner.string();
    }
  }
  return {};
}

}  // namespace zelk::test
