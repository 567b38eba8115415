// The hwmon reader and the monitor selection over fixture trees: which entries count as monitors,
// what a monitor holds, how attribute texts are taken, and how device paths compare.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "daemon/core/sys_graph/objects/hwmon/by.hpp"
#include "daemon/core/sys_graph/sysfs/hwmon.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkd::core::sys_graph::objects::hwmon {
namespace {

namespace fs = std::filesystem;
using sysfs::attribute_path;
using sysfs::device_path_of;
using sysfs::Hwmon;
using sysfs::kTemperatureKind;
using sysfs::parse_flag;
using sysfs::parse_i32;
using sysfs::read_attribute;
using sysfs::read_hwmons;
using sysfs::same_path;

// Each case builds a tree under c and reads it with read_hwmons. Entries that are not directories
// are passed over, while a directory with a bad number or no readable name fails the whole read,
// so the table keeps skipped and failing entries apart.
TEST(HwmonReaderTest, EntriesThatAreMonitorsAndEntriesThatBreakTheRead) {
  struct Case {
    std::string name;
    std::function<void(const zelk::test::TempDir&)> make;
    std::optional<std::vector<std::uint16_t>> indexes;  // nothing: the read fails
    std::string error = {};                             // a fragment of the failure's text
  };
  // The index must fit 16 bits, so 65536 is refused. It is compared as a number: 007 gives 7, and
  // 10 sorts after 2 although its text sorts before it. A sign is refused even when a valid number
  // follows.
  const Case cases[] = {
      {"numeric order, not listing order",
       [](const auto& d) {
         d.write("c/hwmon10/name", "b\n");
         d.write("c/hwmon2/name", "a\n");
       },
       std::vector<std::uint16_t>{2, 10}},
      {"a plain file named like a monitor is skipped",
       [](const auto& d) { d.write("c/hwmon3", "not a directory"); }, std::vector<std::uint16_t>{}},
      {"a link to a monitor directory is followed",
       [](const auto& d) {
         d.write("devices/chip/hwmon/hwmon4/name", "chip\n");
         fs::create_symlink(d / "devices/chip/hwmon/hwmon4", d / "c/hwmon4");
       },
       std::vector<std::uint16_t>{4}},
      {"a dangling link is skipped",
       [](const auto& d) { fs::create_symlink(d / "nowhere", d / "c/hwmon6"); },
       std::vector<std::uint16_t>{}},
      {"leading zeros name the same index", [](const auto& d) { d.write("c/hwmon007/name", "x"); },
       std::vector<std::uint16_t>{7}},
      {"a letter after hwmon", [](const auto& d) { d.write("c/hwmonX/name", "x"); }, std::nullopt,
       "Invalid hwmon entry hwmonX"},
      {"a sign after hwmon", [](const auto& d) { d.write("c/hwmon+1/name", "x"); }, std::nullopt,
       "hwmon+1"},
      {"an index past 65535", [](const auto& d) { d.write("c/hwmon65536/name", "x"); },
       std::nullopt, "hwmon65536"},
      {"a monitor without a name", [](const auto& d) { d.write("c/hwmon1/label", "x"); },
       std::nullopt, "Failed to read the hwmon name"},
      {"a name that is a directory",
       [](const auto& d) { fs::create_directories(d / "c/hwmon1/name"); }, std::nullopt,
       "Is a directory"},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case, so no entry leaks into the next read.
    zelk::test::TempDir d;
    // Created up front because the symlink cases put their link straight into c, and an empty c
    // must read as an empty set.
    fs::create_directories(d / "c");
    c.make(d);
    const auto set = read_hwmons(d / "c");
    if (!c.indexes) {
      ASSERT_FALSE(set) << c.name;
      EXPECT_NE(set.error().display().find(c.error), std::string::npos)
          << c.name << ": " << set.error().display();
      // A failed read holds no set, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(set) << c.name << ": " << set.error().display();
    std::vector<std::uint16_t> got;
    for (const auto& [index, monitor] : *set) {
      // The key and the index stored in the monitor must agree, since selection results are
      // identified by the stored one.
      EXPECT_EQ(index, monitor.index);
      // Collected in iteration order and compared as a vector, so the order is tested along with
      // the membership.
      got.push_back(index);
    }
    EXPECT_EQ(got, *c.indexes) << c.name;
  }
  zelk::test::TempDir d;
  // A directory that is absent is an error, unlike an empty one. The message names the path first
  // and then gives the system's reason.
  const auto missing = read_hwmons(d / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Failed to list the hwmon directory " +
                                           (d / "absent").string() +
                                           ": No such file or directory (os error 2)");
}

TEST(HwmonReaderTest, AMonitorsNameLabelPathAndChannels) {
  zelk::test::TempDir d;
  d.write("c/hwmon1/name", "  coretemp \n");
  // Neither byte can occur in UTF-8, so each becomes its own U+FFFD, encoded as EF BF BD. The
  // label is kept rather than dropped.
  d.write("c/hwmon1/label", std::string("CPU \xff\xfe sensor\n"));
  // C3 opens a two-byte sequence, but the parenthesis cannot continue it. Only C3 is replaced and
  // the parenthesis survives.
  d.write("c/hwmon2/name", std::string("n\xc3("));
  // A channel needs a kind, a number and an underscore suffix. temp4 lacks the suffix, temp_input
  // the number, 65536 exceeds 16 bits, and 03 is refused for its leading zero, although hwmon007
  // is accepted as an entry name. None of these fails the read; they are left out.
  for (const char* file : {"temp1_input", "temp1_label", "temp10_max", "temp2_crit_alarm",
                           "temp65535_input", "temp65536_input", "temp03_input", "temp4",
                           "temp_input", "fan1_input", "in0_input", "power1_average", "uevent"}) {
    d.write(std::string("c/hwmon1/") + file, "1\n");
  }
  const auto set = read_hwmons(d / "c");
  ASSERT_TRUE(set) << set.error().display();
  const Hwmon& m = set->at(1);
  EXPECT_EQ(m.name, "coretemp");
  EXPECT_EQ(m.label, "CPU \xEF\xBF\xBD\xEF\xBF\xBD sensor");
  EXPECT_EQ(m.path, d / "c/hwmon1");
  // Two files of channel 1 collapse into one member, and a channel counts even without an input
  // file: 10 has just a max and 2 just an alarm.
  EXPECT_EQ(m.temperatures(), (std::set<std::uint16_t>{1, 2, 10, 65535}));
  EXPECT_EQ(m.channels.at("fan"), (std::set<std::uint16_t>{1}));
  EXPECT_EQ(m.channels.at("in"), (std::set<std::uint16_t>{0}));
  EXPECT_EQ(m.channels.at("power"), (std::set<std::uint16_t>{1}));
  // The kinds are temp, fan, in and power; name, label and uevent must not create a fifth.
  EXPECT_EQ(m.channels.size(), 4u);
  const Hwmon& n = set->at(2);
  EXPECT_EQ(n.name, "n\xEF\xBF\xBD(");
  // A missing label is simply absent, whereas a missing name fails the read.
  EXPECT_FALSE(n.label);
  EXPECT_TRUE(n.temperatures().empty());
}

TEST(HwmonReaderTest, AttributeTexts) {
  zelk::test::TempDir d;
  struct Case {
    std::string content;
    std::optional<std::string> text;
  };
  // An empty file gives an empty text, which differs from no text. Invalid UTF-8 is refused here,
  // while monitor names and labels get replacement characters. The last case, 71680 bytes, lies
  // beyond the size the reader accepts.
  const Case cases[] = {
      {"45000\n", "45000"},
      {" \t1 \n", "1"},
      {"Package id 0\n", "Package id 0"},
      {"", ""},
      {"\xC2\xA0x\xE3\x80\x80", "x"},  // no-break space and ideographic space are white space
      {"4\xff", std::nullopt},
      {std::string(70 * 1024, '1'), std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto file = d.write("a" + std::to_string(i), cases[i].content);
    EXPECT_EQ(read_attribute(file), cases[i].text) << i;
  }
  EXPECT_EQ(read_attribute(d / "missing"), std::nullopt);
  // Opening a directory for reading can succeed on Linux and fail at the read, so this covers a
  // different step than the missing file.
  fs::create_directories(d / "dir");
  EXPECT_EQ(read_attribute(d / "dir"), std::nullopt);
  // A FIFO where an attribute should be answers at once instead of waiting for a writer.
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  // With no writer, a read that does not block reports end of file at once, hence the empty text
  // rather than nothing. A blocking open would hang the test here.
  EXPECT_EQ(read_attribute(d / "fifo"), "");
  EXPECT_EQ(attribute_path("/m", kTemperatureKind, 3, "_max"), fs::path("/m/temp3_max"));
  // Zero is an ordinary channel number, not a marker for a missing one.
  EXPECT_EQ(attribute_path("/m", kTemperatureKind, 0, "_input"), fs::path("/m/temp0_input"));
}

TEST(HwmonReaderTest, NumbersAndFlags) {
  // Empty braces mean that the text is refused. The whole text must be one decimal number within
  // 32 bits, with at most one sign; out-of-range values are refused, not clamped. Surrounding
  // space is refused too, because read_attribute has already trimmed it. The minimum is written as
  // a subtraction since 2147483648 does not fit an int literal.
  const std::pair<const char*, std::optional<std::int32_t>> numbers[] = {
      {"45000", 45000},
      {"-2500", -2500},
      {"+100", 100},
      {"0045000", 45000},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", {}},
      {"-2147483649", {}},
      {"99999999999999999999", {}},
      {"45.5", {}},
      {"", {}},
      {"-", {}},
      {"+", {}},
      {"1e3", {}},
      {"--1", {}},
      {" 1", {}},
      {"0x10", {}},
      {"-0", 0},
  };
  for (const auto& [text, value] : numbers) EXPECT_EQ(parse_i32(text), value) << text;
  // Flags are matched as exact text: 01 is refused here although parse_i32 accepts leading zeros.
  const std::pair<const char*, std::optional<bool>> flags[] = {
      {"1", true}, {"0", false}, {"01", {}}, {"2", {}}, {"yes", {}}, {"true", {}}, {"", {}}};
  for (const auto& [text, value] : flags) EXPECT_EQ(parse_flag(text), value) << text;
}

TEST(HwmonReaderTest, PathsCompareComponentByComponent) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Repeated and trailing separators vanish, and so does a dot component, except at the start of a
  // relative path, where ./a differs from a. Two dots are compared as they stand, because
  // resolving them in the text could be wrong across links. Case and trailing spaces count.
  const Case cases[] = {
      {"/sys/devices/platform/coretemp.0", "/sys/devices/platform/coretemp.0", true},
      {"/sys/devices/platform/coretemp.0", "/sys/devices/platform/coretemp.0/", true},
      {"/sys/devices/platform/coretemp.0", "/sys//devices///platform/coretemp.0//", true},
      {"/sys/devices/platform/coretemp.0", "/sys/./devices/platform/coretemp.0", true},
      {"/sys/devices/platform/coretemp.0", "/sys/devices/platform/x/../coretemp.0", false},
      {"/sys/devices/platform/coretemp.0", "sys/devices/platform/coretemp.0", false},
      {"/sys/devices/platform/coretemp.0", "/sys/devices/platform/Coretemp.0", false},
      {"/sys/devices/platform/coretemp.0", "/sys/devices/platform/coretemp.0 ", false},
      {"/sys/devices/platform/coretemp.0", "/sys/devices/platform", false},
      {"./a", "a", false},
      {"./a", "./a/.", true},
      {"/", "//", true},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
    // Checked both ways round, so a path that is merely a prefix of the other cannot match from
    // either side.
    EXPECT_EQ(same_path(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

TEST(HwmonSelectionTest, ByNameIndexAndDevicePath) {
  zelk::test::TempDir d;
  // Builds one monitor directory, with a device link if a device is given. The target is created
  // as well, since a link to nothing could not be resolved.
  const auto monitor = [&](int index, const std::string& name, const std::string& device) {
    const fs::path dir = d / ("c/hwmon" + std::to_string(index));
    // The directory is made relative again because write takes paths below the temporary
    // directory.
    d.write(dir.lexically_relative(d.path()) / "name", name + "\n");
    if (!device.empty()) {
      fs::create_directories(d / device);
      fs::create_symlink(d / device, dir / "device");
    }
  };
  monitor(0, "acpitz", "");  // no device: never matches a device path, the walk goes on
  monitor(1, "coretemp", "devices/platform/coretemp.0");
  monitor(3, "nvme", "devices/pci/nvme0");
  monitor(12, "coretemp", "devices/platform/coretemp.1");
  auto set = read_hwmons(d / "c");
  ASSERT_TRUE(set) << set.error().display();
  // The selection compares against resolved device paths, so the expected text has to be resolved
  // in the same way.
  const std::string canonical = fs::canonical(d / "devices/pci/nvme0").string();
  struct Case {
    std::string what;
    std::optional<HwmonsBy> by;
    // In result order, which must be ascending by index.
    std::vector<std::uint16_t> indexes;
  };
  // A name must match exactly, and one that matches nothing gives an empty list, not an error. The
  // requested device path is compared by components without being resolved: a doubled separator
  // still matches, but the monitor's own device link and a path with two dots do not, even though
  // both lead to the same directory.
  const Case cases[] = {
      {"all", std::nullopt, {0, 1, 3, 12}},
      {"two of one name, lower index first", ByName{"coretemp"}, {1, 12}},
      {"name differing in case", ByName{"Coretemp"}, {}},
      {"name with a trailing space", ByName{"coretemp "}, {}},
      {"index", ByIndex{3}, {3}},
      {"absent index", ByIndex{2}, {}},
      {"canonical device", ByDevicePath{canonical}, {3}},
      {"trailing separator", ByDevicePath{canonical + "/"}, {3}},
      {"doubled separator",
       ByDevicePath{fs::path(canonical).parent_path().string() + "//nvme0"},
       {3}},
      {"the monitor's own device link", ByDevicePath{(d / "c/hwmon3/device").string()}, {}},
      {"unresolved ..", ByDevicePath{canonical + "/../nvme0"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint16_t> got;
    for (const auto& m : objects::hwmon::select_hwmons(*set, c.by)) got.push_back(m.index);
    EXPECT_EQ(got, c.indexes) << c.what;
  }
  // Having no device is an error for the function that resolves it, while the selection above just
  // passes such a monitor over.
  EXPECT_FALSE(device_path_of(d / "c/hwmon0"));
  EXPECT_EQ(device_path_of(d / "c/hwmon0").error(), "Failed to resolve the device path " +
                                                        (d / "c/hwmon0/device").string() +
                                                        ": No such file or directory (os error 2)");
}

TEST(HwmonSelectionTest, ByArgument) {
  using graphql::Json;
  struct Case {
    Json args;
    std::optional<std::string> kind;  // "none", "name", "index", "path"; nothing: refused
  };
  // An absent or null argument means no filter. Otherwise it must be an object with exactly one
  // known, non-null key, so an empty object and a pair of keys are both refused. Indexes must fit
  // 16 bits: 65535 passes, 65536 and -1 do not.
  const Case cases[] = {
      {Json::object(), "none"},
      {Json{{"by", nullptr}}, "none"},
      {Json{{"by", {{"name", "x"}}}}, "name"},
      {Json{{"by", {{"index", 65535}}}}, "index"},
      {Json{{"by", {{"devicePath", "/sys"}}}}, "path"},
      {Json{{"by", {{"index", 65536}}}}, std::nullopt},
      {Json{{"by", {{"index", -1}}}}, std::nullopt},
      {Json{{"by", {{"name", nullptr}}}}, std::nullopt},
      {Json{{"by", Json::object()}}, std::nullopt},
      {Json{{"by", {{"name", "x"}, {"index", 1}}}}, std::nullopt},
      {Json{{"by", {{"other", "x"}}}}, std::nullopt},
      {Json{{"by", "x"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The result has two layers: the outer one is empty when the argument is refused, the inner
    // one when there is no filter.
    const auto by = objects::hwmon::hwmons_by(c.args);
    if (!c.kind) {
      EXPECT_FALSE(by) << c.args.dump();
      continue;
    }
    ASSERT_TRUE(by) << c.args.dump() << ": " << by.error();
    // The inner optional is tested first because the later arms dereference it. The last arm is
    // reached by elimination.
    const std::string kind = !*by                                    ? "none"
                             : std::holds_alternative<ByName>(**by)  ? "name"
                             : std::holds_alternative<ByIndex>(**by) ? "index"
                                                                     : "path";
    EXPECT_EQ(kind, *c.kind) << c.args.dump();
  }
}

}  // namespace
}  // namespace zelkd::core::sys_graph::objects::hwmon
