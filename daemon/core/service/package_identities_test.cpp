// The start's look at every package directory the daemon's records and index name by a token: a
// start without CAP_SYS_ADMIN (a hardened service's set) finds exactly those it cannot prove, and a
// start with it carries their tokens over, after which none is left.
#include "daemon/core/service/package_identities.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <functional>
#include <string>

#include "common/posix/identity.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/without_capability.hpp"

namespace zelkd::core::service {
namespace {

namespace fs = std::filesystem;

// Where the release before this one kept tokens, which any process reads.
constexpr const char* kNow = "security.zelk.identity";
constexpr const char* kEarlier = "trusted.zelk.identity";
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr const char* kNewToken = "fedcba9876543210fedcba9876543210";

// A store and an index as a daemon leaves them, written by hand.
class Layout {
 public:
  fs::path store() const { return tmp_ / "blobs"; }
  fs::path index() const { return tmp_ / "pkgs"; }
  fs::path package_dir() const { return index() / "v0/@acme/probe"; }
  fs::path target() const { return package_dir() / "1.2.0"; }
  // The store as a start reads it (none when no record was written).
  std::vector<blobs::storage::StoredRecord> records() const {
    return blobs::storage::read_store(store()).value_or(
        std::vector<blobs::storage::StoredRecord>{});
  }

  // A version directory at `path`, its token (if any) kept at `attribute`.
  void version(const fs::path& path, const char* attribute = nullptr,
               const std::string& token = kToken) const {
    tmp_.write(fs::relative(path / "ZELK", tmp_.path()), "[info]\nname = \"probe\"\n");
    if (attribute != nullptr)
      ASSERT_EQ(::setxattr(path.c_str(), attribute, token.data(), token.size(), 0), 0);
  }
  // A complete record naming `package` by `identity` (its text).
  void record(const std::string& id, const fs::path& package, const std::string& identity) const {
    const fs::path dir = store() / id;
    tmp_.write(fs::relative(dir / "package", tmp_.path()), identity);
    tmp_.write(fs::relative(dir / "cookie", tmp_.path()), "");
    fs::create_directory_symlink(package, dir / "link");
  }
  // A record whose removal was cut short, to finish with its package.
  void removal(const std::string& id, const fs::path& package, const std::string& identity) const {
    tmp_.write(fs::relative(store() / id / "removing", tmp_.path()),
               "cascade\n" + identity + "\n" + package.string());
  }
  // An install's evidence beside the target, naming the version there by `identity`.
  void evidence(const std::string& identity) const {
    tmp_.write(fs::relative(package_dir() / ".zelk-install-0123456789abcdef", tmp_.path()),
               R"({"version":"1.2.0","directory":")" + identity +
                   R"(","zelk":null,"registry_id":null,"replaces":null})");
  }

 private:
  zelk::test::TempDir tmp_{"zelk-identities"};
};

TEST(PackageIdentities, AStartWithoutCapSysAdminFindsWhatItCannotProveUntilOneWithItCarriesIt) {
  struct Case {
    const char* name;
    std::function<void(const Layout&)> make;
    // Whether a start without CAP_SYS_ADMIN cannot prove the target (the one path it then names);
    // a start with it carries that many tokens over.
    bool unreadable;
    std::size_t carried;
  };
  const Case cases[] = {
      {"a record whose package keeps its token now",
       [](const Layout& l) {
         l.version(l.target(), kNow);
         l.record("a", l.target(), kToken);
       },
       false, 0},
      {"a record whose package keeps an earlier release's token",
       [](const Layout& l) {
         l.version(l.target(), kEarlier);
         l.record("a", l.target(), kToken);
       },
       true, 1},
      {"a record of the device and inode form, its package without a token",
       [](const Layout& l) {
         l.version(l.target());
         struct stat st{};
         ASSERT_EQ(::stat(l.target().c_str(), &st), 0);
         l.record("a", l.target(), std::to_string(st.st_dev) + " " + std::to_string(st.st_ino));
       },
       false, 0},
      {"a record whose package is gone", [](const Layout& l) { l.record("a", l.target(), kToken); },
       false, 0},
      {"a record whose package was replaced by another one that keeps its token now",
       [](const Layout& l) {
         l.version(l.target(), kNow, kNewToken);
         l.record("a", l.target(), kToken);
       },
       false, 0},
      {"a record whose version an install set aside, its token kept now, a version without a "
       "token at the target",
       [](const Layout& l) {
         l.version(l.target());
         l.version(l.package_dir() / ".zelk-swap-0123456789abcdef/probe", kNow);
         l.record("a", l.target(), kToken);
       },
       false, 0},
      {"a record whose version an install set aside, its token kept by an earlier release",
       [](const Layout& l) {
         l.version(l.target());
         l.version(l.package_dir() / ".zelk-swap-0123456789abcdef/probe", kEarlier);
         l.record("a", l.target(), kToken);
       },
       true, 1},
      {"a record whose version an earlier release moved aside, its token kept there",
       [](const Layout& l) {
         l.version(l.target(), kNow, kNewToken);
         l.version(l.package_dir() / ".zelk-old-0123456789abcdef", kEarlier);
         l.record("a", l.target(), kToken);
       },
       true, 1},
      {"a removal to finish with a package that keeps an earlier release's token",
       [](const Layout& l) {
         l.version(l.target(), kEarlier);
         l.removal("a", l.target(), kToken);
       },
       true, 1},
      {"a removal to finish with a package that keeps its token now",
       [](const Layout& l) {
         l.version(l.target(), kNow);
         l.removal("a", l.target(), kToken);
       },
       false, 0},
      {"an install's evidence naming a version that keeps an earlier release's token",
       [](const Layout& l) {
         l.version(l.target(), kEarlier);
         l.evidence(kToken);
       },
       true, 1},
      {"an install's evidence naming a version that keeps its token now",
       [](const Layout& l) {
         l.version(l.target(), kNow);
         l.evidence(kToken);
       },
       false, 0},
  };
  ASSERT_TRUE(common::posix::reads_earlier_identities());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Layout layout;
    c.make(layout);
    // 0: it found what it should; otherwise 1 + how many it found.
    const auto without = [&](bool expected) {
      return zelk::test::without_capability(CAP_SYS_ADMIN, [&] {
        const auto found = check_package_identities(layout.records(), layout.index());
        if (found.carried_over != 0) return 100;
        const bool as_expected = expected
                                     ? found.unreadable == std::vector<fs::path>{layout.target()}
                                     : found.unreadable.empty();
        return as_expected ? 0 : 1 + static_cast<int>(found.unreadable.size());
      });
    };
    EXPECT_EQ(without(c.unreadable), 0);
    const auto with = check_package_identities(layout.records(), layout.index());
    EXPECT_EQ(with.unreadable, std::vector<fs::path>{});
    EXPECT_EQ(with.carried_over, c.carried);
    EXPECT_EQ(with.not_carried, std::nullopt);
    EXPECT_EQ(without(false), 0);
  }
}

}  // namespace
}  // namespace zelkd::core::service
