// A directory's identity as a daemon with every capability keeps it, read back by one without
// CAP_SYS_ADMIN (a hardened service's set), and the tokens that earlier releases kept where only
// CAP_SYS_ADMIN reads them.
#include "common/posix/identity.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "common/posix/posix.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/without_capability.hpp"

namespace common::posix {
namespace {

namespace fs = std::filesystem;
using zelk::test::without_capability;

constexpr const char* kEarlier = "trusted.zelk.identity";
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr const char* kOtherToken = "fedcba9876543210fedcba9876543210";

UniqueFd open_dir(const fs::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The token as earlier releases kept it, and nowhere else.
void keep_as_earlier_releases(const fs::path& dir, const std::string& token) {
  ASSERT_EQ(::setxattr(dir.c_str(), kEarlier, token.data(), token.size(), 0), 0)
      << errno_text(errno);
}

// The attributes a directory holds, by name, sorted (as this process may list them).
std::string attributes(const fs::path& dir) {
  char names[1024] = {};
  const ssize_t n = ::listxattr(dir.c_str(), names, sizeof names);
  std::set<std::string> sorted;
  for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1)
    sorted.insert(names + at);
  std::string out;
  for (const auto& name : sorted) out += (out.empty() ? "" : ",") + name;
  return out;
}

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(reads_earlier_identities()) << "the test writes tokens as earlier releases did";
  }
  fs::path dir(const std::string& name) const {
    fs::create_directories(tmp_ / name);
    return tmp_ / name;
  }
  zelk::test::TempDir tmp_;
};

// What a daemon with every capability kept (a token made now, or one an earlier release made and
// a start with every capability has carried over) names the same directory for a daemon without
// CAP_SYS_ADMIN, and no other one; the identity it reads is the same token.
TEST_F(IdentityTest, WhatAFullyPrivilegedDaemonKeptIsProvenWithoutCapSysAdmin) {
  struct Case {
    const char* name;
    // Makes the directory's identity as the daemon that recorded it did, and answers it.
    std::function<DirIdentity(const fs::path&)> recorded;
  };
  const Case cases[] = {
      {"a token kept now",
       [](const fs::path& d) {
         auto kept = keep_identity(open_dir(d).get());
         EXPECT_TRUE(kept.has_value());
         return kept.value_or(DirIdentity{});
       }},
      {"an earlier release's token, kept again by a start",
       [](const fs::path& d) {
         keep_as_earlier_releases(d, kToken);
         auto kept = keep_identity(open_dir(d).get());
         EXPECT_EQ(kept, DirIdentity{.token = kToken});
         return kept.value_or(DirIdentity{});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path package = dir(std::string("package-") + c.name);
    const fs::path other = dir(std::string("other-") + c.name);
    (void)keep_identity(open_dir(other).get());
    const DirIdentity recorded = c.recorded(package);
    ASSERT_FALSE(recorded.by_device());
    const int code = without_capability(CAP_SYS_ADMIN, [&] {
      if (!identity_matches(recorded, open_dir(package).get())) return 1;
      if (!identity_matches_at(recorded, package)) return 2;
      if (identity_of(open_dir(package).get()) != recorded) return 3;
      if (identity_matches(recorded, open_dir(other).get())) return 4;
      return 0;
    });
    EXPECT_EQ(code, 0);
  }
}

// Whether a directory is the one a record names, as each kind of daemon can tell: a token this
// process cannot read where it may be kept is never taken for another directory.
TEST_F(IdentityTest, ProofOfEachDirectoryWithAndWithoutCapSysAdmin) {
  struct Case {
    const char* name;
    const char* earlier;  // the token kept where earlier releases kept it, if any
    bool carried;         // and carried over
    IdentityProof full;
    IdentityProof reduced;
  };
  const Case cases[] = {
      {"its token", kToken, true, IdentityProof::Same, IdentityProof::Same},
      {"its token, kept by an earlier release only", kToken, false, IdentityProof::Same,
       IdentityProof::Unreadable},
      {"another token", kOtherToken, true, IdentityProof::Other, IdentityProof::Other},
      {"another token, kept by an earlier release only", kOtherToken, false, IdentityProof::Other,
       IdentityProof::Unreadable},
      {"no token", nullptr, false, IdentityProof::Other, IdentityProof::Unreadable},
  };
  const DirIdentity kept{.token = kToken};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path d = dir(c.name);
    if (c.earlier != nullptr) keep_as_earlier_releases(d, c.earlier);
    if (c.carried) EXPECT_EQ(carry_identity_over(open_dir(d).get()), true);
    EXPECT_EQ(prove_identity(kept, open_dir(d).get()), c.full);
    EXPECT_EQ(prove_identity_at(kept, d), c.full);
    EXPECT_EQ(without_capability(CAP_SYS_ADMIN,
                                 [&] {
                                   const auto fd = prove_identity(kept, open_dir(d).get());
                                   const auto at = prove_identity_at(kept, d);
                                   return fd == at ? static_cast<int>(fd) : 100;
                                 }),
              static_cast<int>(c.reduced));
  }
  // The device and inode form needs no capability; nothing there is another directory.
  const fs::path d = dir("by device");
  struct stat st{};
  ASSERT_EQ(::stat(d.c_str(), &st), 0);
  const DirIdentity by_device{.dev = st.st_dev, .ino = st.st_ino};
  EXPECT_EQ(without_capability(
                CAP_SYS_ADMIN,
                [&] {
                  return static_cast<int>(prove_identity(by_device, open_dir(d).get())) +
                         10 * static_cast<int>(prove_identity_at(kept, tmp_ / "nothing here"));
                }),
            static_cast<int>(IdentityProof::Same) + 10 * static_cast<int>(IdentityProof::Other));
}

// An earlier release's token is carried over once, unchanged, by a process that can read it, and
// never made up by one that cannot: that one keeps a token of its own on the inode (which names the
// directory for it as for any other process) and copies nothing.
TEST_F(IdentityTest, EarlierTokensAreCarriedOverOnlyByAProcessThatReadsThem) {
  const fs::path earlier = dir("earlier");
  keep_as_earlier_releases(earlier, kToken);
  const fs::path fresh = dir("fresh");
  EXPECT_EQ(without_capability(CAP_SYS_ADMIN,
                               [&] {
                                 const auto carried = carry_identity_over(open_dir(earlier).get());
                                 auto kept = keep_identity(open_dir(fresh).get());
                                 auto kept_earlier = keep_identity(open_dir(earlier).get());
                                 if (!carried || *carried) return 1;
                                 if (!kept || !kept->on_inode()) return 2;
                                 if (!kept_earlier || !kept_earlier->on_inode()) return 3;
                                 if (kept_earlier->token == kToken) return 4;
                                 return 0;
                               }),
            0);
  EXPECT_EQ(attributes(fresh), "user.zelk.identity");
  EXPECT_EQ(attributes(earlier), std::string(kEarlier) + ",user.zelk.identity");

  EXPECT_EQ(carry_identity_over(open_dir(earlier).get()), true);
  EXPECT_EQ(carry_identity_over(open_dir(earlier).get()), false);
  EXPECT_EQ(carry_identity_over(open_dir(fresh).get()), false);
  EXPECT_EQ(identity_of(open_dir(earlier).get()), DirIdentity{.token = kToken});
  EXPECT_EQ(attributes(earlier),
            "security.zelk.identity," + std::string(kEarlier) + ",user.zelk.identity");
  EXPECT_EQ(attributes(fresh), "user.zelk.identity");
}

// A token made now is kept where a daemon without CAP_SYS_ADMIN writes it (a hardened service's
// set), with the directory's inode, and reads back as the same identity, through its text as well.
// It names that directory only: the same value on another directory (a `cp -a` copy carries it, its
// owner could set it) is another identity, and so is another value on the same inode.
TEST_F(IdentityTest, ATokenKeptWithoutCapSysAdminNamesItsDirectoryOnItsInodeOnly) {
  const fs::path package = dir("package");
  const fs::path copy = dir("copy");
  const fs::path renamed = tmp_ / "renamed";
  const int code = without_capability(CAP_SYS_ADMIN, [&] {
    auto kept = keep_identity(open_dir(package).get());
    if (!kept || kept->by_device()) return 1;
    struct stat st{};
    if (::stat(package.c_str(), &st) != 0 || kept->ino != st.st_ino || kept->dev != 0) return 2;
    if (identity_from_text(to_text(*kept)) != kept) return 3;
    if (keep_identity(open_dir(package).get()) != kept) return 4;
    if (identity_of(open_dir(package).get()) != kept || identity_at(package) != kept) return 5;
    if (::setxattr(copy.c_str(), "user.zelk.identity", kept->token.data(), kept->token.size(), 0) !=
        0)
      return 6;
    if (identity_matches(*kept, open_dir(copy).get()) || identity_matches_at(*kept, copy)) return 7;
    if (prove_identity(*kept, open_dir(copy).get()) != IdentityProof::Other) return 8;
    // A rename keeps it; another value on the same inode is another directory.
    if (::rename(package.c_str(), renamed.c_str()) != 0) return 9;
    if (prove_identity_at(*kept, renamed) != IdentityProof::Same) return 10;
    DirIdentity other = *kept;
    other.token = kOtherToken;
    if (prove_identity_at(other, renamed) != IdentityProof::Other) return 11;
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(attributes(renamed), "user.zelk.identity");
}

}  // namespace
}  // namespace common::posix
