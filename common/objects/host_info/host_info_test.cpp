/*
 * Tests the host record from its sources to its text forms. The os-release parser is run on
 * literal texts, and `try_new` on files in a temporary directory together with the real uname of
 * the machine. The JSON and debug tests start from a fixed sample, so their expected strings do
 * not depend on where they run. A last table feeds the JSON reader objects and arrays, good and
 * bad, and compares the exact error text.
 */
#include "common/objects/host_info/host_info.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <sstream>

#include "tests/support/temp_dir.hpp"
#include "zelk/build_info.hpp"

namespace common::objects::host_info {
namespace {

// Several rows pin what is left undone: single quotes and backslashes stay, and of two quotes on
// each side one is removed. In the row of exact keys no line may match: "ID =spaced" has a blank
// in its key, "ID\t" a tab, and "XID" merely ends in ID. An entry without a value is expected as
// "", which differs from `nullopt`.
TEST(OsRelease, ParsesEntriesAsTheFileWritesThem) {
  struct Case {
    const char* name;
    const char* text;
    OsRelease expected;
  } cases[] = {
      {"plain", "NAME=\"Debian GNU/Linux\"\nID=debian\nVERSION_ID=\"12\"\n", {"debian", "12"}},
      {"quoted id, no version",
       "PRETTY_NAME=\"Arch Linux\"\nID=\"arch\"\n",
       {"arch", std::nullopt}},
      {"single quotes kept", "ID='alpine'\nVERSION_ID='3.19'\n", {"'alpine'", "'3.19'"}},
      {"blanks around lines", "   ID=fedora  \n\tVERSION_ID=40\r\n", {"fedora", "40"}},
      {"comments and blank lines",
       "# ID=commented\n\n   \nID=ubuntu\n#VERSION_ID=1\n",
       {"ubuntu", std::nullopt}},
      {"last line wins", "ID=first\nID=second\n", {"second", std::nullopt}},
      {"escapes kept", "ID=\"de\\\"bian\"\n", {"de\\\"bian", std::nullopt}},
      {"value stops at a second '='", "ID=a=b\nVERSION_ID=\"1=2\"\n", {"a", "1"}},
      {"only one quote pair removed", "ID=\"\"x\"\"\n", {"\"x\"", std::nullopt}},
      {"empty and lone quote", "ID=\nVERSION_ID=\"\n", {"", ""}},
      {"keys are exact", "id=lower\nID =spaced\n ID\t=tab\nXID=x\n", {std::nullopt, std::nullopt}},
      {"no trailing line feed", "VERSION_ID=7", {std::nullopt, "7"}},
      {"empty text", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_os_release(c.text), c.expected) << c.name;
  }
}

// Calls uname a second time and compares field by field, so the test holds on any host but counts
// on the host name staying the same between the two calls. The os-release file is the test's own,
// which makes the distro values predictable.
TEST(HostInfoTryNew, GathersUnameBuildConstantsAndOsRelease) {
  zelk::test::TempDir dir;
  auto os_release = dir.write("os-release", "NAME=Test\nID=\"testos\"\n");
  auto info = HostInfo::try_new(os_release);
  ASSERT_TRUE(info) << info.error().debug();

  struct utsname uts{};
  ASSERT_EQ(::uname(&uts), 0);
  EXPECT_EQ(info->hostname, uts.nodename);
  EXPECT_EQ(info->os, uts.sysname);
  EXPECT_EQ(info->arch, uts.machine);
  EXPECT_EQ(info->kernel_release, uts.release);
  EXPECT_EQ(info->kernel_version, uts.version);
  EXPECT_EQ(info->package_version, zelk::build_info::kVersion);
  EXPECT_EQ(info->package_release, zelk::build_info::kProfile);
  EXPECT_EQ(info->package_build_id, zelk::build_info::kBuildId);
  EXPECT_EQ(info->distro, "testos");
  EXPECT_EQ(info->distro_version, std::nullopt);
  // The search text includes the closing brace, so it also proves that the distro pair comes last
  // and that an absent version is written as null instead of being left out.
  EXPECT_NE(info->to_json().find(R"("distro":"testos","distro_version":null})"), std::string::npos);
}

TEST(HostInfoTryNew, UnreadableOsReleaseIsSysInfo) {
  zelk::test::TempDir dir;
  // A path with no file and a path that is a directory fail for different reasons but must give
  // the same kind and the same sentence; the reason itself shows up in `debug()`.
  for (const auto& path : {dir / "missing", dir.path()}) {
    auto info = HostInfo::try_new(path);
    ASSERT_FALSE(info) << path;
    EXPECT_EQ(info.error().kind(), HostInfoError::Kind::SysInfo);
    EXPECT_EQ(info.error().display(), "Unable to fetch the host's sysinfo.");
    EXPECT_TRUE(info.error().debug().starts_with("SysInfo(")) << info.error().debug();
  }
  // Pins the inner text as well, which the loop above leaves open because it differs between the
  // two paths.
  auto missing = HostInfo::try_new(dir / "missing");
  EXPECT_EQ(missing.error().debug(), "SysInfo(No such file or directory (os error 2))");
}

// Filled by position, so the values must follow the order in which `HostInfo` declares its fields.
// The kernel version contains quotes to exercise escaping, and the distro pair has one present and
// one absent value.
HostInfo sample() {
  return HostInfo{"box",    "0.14.1", "release",           "abc1234", "Linux",
                  "x86_64", "6.1.0",  "#1 SMP \"quoted\"", "debian",  std::nullopt};
}

// The exact text fixes key order, escaping and the lack of blanks. Reading it back must then give
// an equal record, including the null that turns into an empty optional.
TEST(HostInfoJson, WritesAllTenKeysAndReadsThemBack) {
  const HostInfo info = sample();
  const std::string text = info.to_json();
  EXPECT_EQ(
      text,
      R"({"hostname":"box","package_version":"0.14.1","package_release":"release","package_build_id":"abc1234",)"
      R"("os":"Linux","arch":"x86_64","kernel_release":"6.1.0","kernel_version":"#1 SMP \"quoted\"",)"
      R"("distro":"debian","distro_version":null})");
  auto back = read_host_info_json(text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, info);
}

TEST(HostInfoJson, ReaderTable) {
  // Kept without the braces, so that rows can append further keys, or repeat one, before closing
  // the object.
  const std::string eight =
      R"("hostname":"h","package_version":"v","package_release":"r","package_build_id":"b",)"
      R"("os":"o","arch":"a","kernel_release":"kr","kernel_version":"kv")";
  const std::string eight_values = R"("h","v","r","b","o","a","kr","kv")";
  // The rows show how the two forms differ: an object may leave out the distro pair and carry
  // unknown keys such as "uptime", while an array must have exactly ten elements, so 8 and 11 are
  // both refused. The row with a null hostname lacks seven other keys too, yet reports the type
  // error, because values are read before missing keys are looked for.
  struct Case {
    std::string json;
    std::string error;  // empty: reads
    std::optional<std::string> distro = std::nullopt;
  } cases[] = {
      {"{" + eight + "}", ""},
      {"{" + eight + R"(,"distro":null,"distro_version":null,"uptime":5})", ""},
      {"{" + eight + R"(,"distro":"debian"})", "", "debian"},
      {"[" + eight_values + R"(,"debian",null])", "", "debian"},
      {"[" + eight_values + "]", "invalid length 8, expected struct HostInfo with 10 elements"},
      {"[" + eight_values + R"(,null,null,null])",
       "invalid length 11, expected fewer elements in array"},
      {R"({"hostname":"h","package_version":"v","package_release":"r","package_build_id":"b","os":"o",)"
       R"("kernel_release":"kr","kernel_version":"kv"})",
       "missing field `arch`"},
      {"{" + eight + R"(,"distro":12})", "invalid type: integer `12`, expected a string"},
      {R"({"hostname":null})", "invalid type: null, expected a string"},
      {"{" + eight + R"(,"os":"again"})", "duplicate field `os`"},
      {"true", "invalid type: boolean `true`, expected struct HostInfo"},
  };
  for (const auto& c : cases) {
    auto r = read_host_info_json(c.json);
    // An accepted row checks one text from the middle and the last of the eight, so a shift in the
    // positions of the array form would show.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().display();
      EXPECT_EQ(r->arch, "a");
      EXPECT_EQ(r->kernel_version, "kv");
      EXPECT_EQ(r->distro, c.distro) << c.json;
      EXPECT_EQ(r->distro_version, std::nullopt);
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().display(), c.error) << c.json;
    }
  }
}

// Covers both forms of an optional, Some("debian") and None, and the escaped quotes inside a text.
TEST(HostInfoDebug, ListsTheTenFieldsInOrder) {
  std::ostringstream out;
  out << sample();
  EXPECT_EQ(
      out.str(),
      R"(HostInfo { hostname: "box", package_version: "0.14.1", package_release: "release", )"
      R"(package_build_id: "abc1234", os: "Linux", arch: "x86_64", kernel_release: "6.1.0", )"
      R"(kernel_version: "#1 SMP \"quoted\"", distro: Some("debian"), distro_version: None })");
}

}  // namespace
}  // namespace common::objects::host_info
