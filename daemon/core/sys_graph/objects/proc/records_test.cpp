// The parsers of stat, status, io, schedstat and cmdline against fixture texts: the values they
// read and the hostile, truncated and out-of-range texts that must give no record.

#include "daemon/core/sys_graph/objects/proc/records.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <variant>

#include "daemon/core/sys_graph/objects/proc/reader.hpp"

namespace zelkd::core::sys_graph::objects::proc {
namespace {

// A stat line of a sleeping process, all 52 values, as a 6.x kernel writes it.
const std::string kFullStat =
    "1234 (my (odd) prog) S 1 1234 1234 34816 1234 4194560 1500 0 2 0 7 3 0 0 20 0 1 0 "
    "55555 10485760 512 18446744073709551615 94000000000000 94000000100000 140737488347136 0 0 "
    "0 0 4096 16384 1 0 0 17 3 0 0 0 0 0 94000000200000 94000000300000 94000000400000 "
    "140737488350000 140737488350100 140737488350100 140737488351000 0\n";

// Value i of the line is the number i itself, so an expected number also says which position was
// read: the 34th value after the state reads 34. No newline is written at the end, which lets a
// case append further values to the result.
std::string stat_with_values(std::size_t n) {
  std::string s = "42 (x) R";
  for (std::size_t i = 0; i < n; ++i) s += " " + std::to_string(i + 1);
  return s;
}

// The command name holds blanks and parentheses of its own, so it has to run from the first "(" to
// the last ")". Ending it at the first ")" would give "my (odd" and leave the state and the values
// misplaced.
TEST(ParseStat, ReadsEveryValueOfAFullLine) {
  auto r = parse_stat(kFullStat);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pid, 1234);
  EXPECT_EQ(r->comm, "my (odd) prog");
  EXPECT_EQ(r->state, "S");
  EXPECT_EQ(r->present, 49u);
  // Number is a variant, so equality compares the alternative as well as the number: a signed 1
  // does not equal an unsigned 1. These expectations therefore also fix which fields are read as
  // signed and which as unsigned.
  EXPECT_EQ(r->value("ppid"), Number(std::int64_t{1}));
  EXPECT_EQ(r->value("flags"), Number(std::uint64_t{4194560}));
  EXPECT_EQ(r->value("rss"), Number(std::uint64_t{512}));
  // 2^64 - 1 fits only the unsigned alternative; reading this field through a signed 64-bit
  // integer would lose it.
  EXPECT_EQ(r->value("rsslim"), Number(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(r->value("startstack"), Number(std::uint64_t{140737488347136}));
  EXPECT_EQ(r->value("exit_signal"), Number(std::int64_t{17}));
  EXPECT_EQ(r->value("processor"), Number(std::int64_t{3}));
  EXPECT_EQ(r->value("env_end"), Number(std::uint64_t{140737488351000}));
  // The last of the 49 values, number 52 of the line. Reading it correctly shows that no earlier
  // value was skipped or counted twice.
  EXPECT_EQ(r->value("exit_code"), Number(std::int64_t{0}));
}

TEST(ParseStat, OptionalTailAndExtraValues) {
  struct Case {
    std::size_t values;  // after the state
    std::size_t present;
  };
  // 34 values end at cnswap; 38 end at policy; more than 49 are ignored.
  for (const Case c : {Case{34, 34}, Case{38, 38}, Case{49, 49}, Case{60, 49}}) {
    SCOPED_TRACE(c.values);
    auto r = parse_stat(stat_with_values(c.values));
    ASSERT_TRUE(r);
    // A line of 60 values still reports 49, because `present` counts the stored values and not the
    // tokens on the line.
    EXPECT_EQ(r->present, c.present);
    EXPECT_EQ(r->value("cnswap"), Number(std::uint64_t{34}));
    // The first value after the state is number 4 of the line, so number n stands at position n -
    // 3. `exit_signal`, number 38, is the 35th and is missing from a line of 34; `policy`, number
    // 41, is the 38th.
    EXPECT_EQ(r->value("exit_signal").has_value(), c.values >= 35);
    EXPECT_EQ(r->value("policy").has_value(), c.values >= 38);
    EXPECT_EQ(r->value("delayacct_blkio_ticks").has_value(), c.values >= 39);
  }
}

TEST(ParseStat, SignsAndInvalidUtf8PassThrough) {
  // The literal is split after \xff because "b" is a hexadecimal digit and would otherwise be
  // taken into the escape. The line carries exactly the 34 required values, so the optional tail
  // plays no part here.
  auto r = parse_stat(
      "7 (a\xff"
      "b) S -1 -2 -3 -4 -1 0 0 0 0 0 0 0 -5 -6 -100 -20 1 0 0 0 0 0 0 0 0 "
      "0 0 0 0 0 0 0 0 0");
  ASSERT_TRUE(r);
  // The invalid byte turns into U+FFFD, three bytes in UTF-8, and the "b" after it survives.
  EXPECT_EQ(r->comm,
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(r->value("ppid"), Number(std::int64_t{-1}));
  EXPECT_EQ(r->value("tpgid"), Number(std::int64_t{-1}));
  EXPECT_EQ(r->value("priority"), Number(std::int64_t{-100}));
  EXPECT_EQ(r->value("nice"), Number(std::int64_t{-20}));
}

TEST(ParseStat, BrokenLinesGiveNoRecord) {
  // The tails keep their leading blank, so they can be joined directly to a hand-written start.
  // With 33 values the line is one short of the minimum; a case that writes one value itself adds
  // this tail to reach 34, so that its count is not what gets it rejected.
  const std::string tail33 = stat_with_values(33).substr(std::string("42 (x) R").size());
  const std::string tail34 = stat_with_values(34).substr(std::string("42 (x) R").size());
  // Each text should have one reason to be rejected. To spoil a value in the middle, a case writes
  // the line up to that value and cuts the same number of values off `tail34`: the case with -6 as
  // sixth value continues at 7.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"blank", "   \n"},
      {"no parenthesis", "42 x R" + tail34},
      {"no closing parenthesis", "42 (x R" + tail34},
      {"closing before opening", "42 )x( R" + tail34},
      {"parenthesis at the start", "(x) R" + tail34},
      {"parenthesis at the end", "42 (x)"},
      {"nothing after the blank", "42 (x) "},
      {"empty pid", " (x) R" + tail34},
      {"pid not a number", "4a (x) R" + tail34},
      {"pid out of range", "2147483648 (x) R" + tail34},
      {"value 37 missing", "42 (x) R" + tail33},
      {"double blank", "42 (x) R  1" + tail33},
      {"signed value out of range", "42 (x) R 2147483648" + tail34.substr(2)},
      {"minus on an unsigned value",
       "42 (x) R 1 2 3 4 5 -6" + tail34.substr(std::string(" 1 2 3 4 5 6").size())},
      {"u64 overflow", "42 (x) R 1 2 3 4 5 6 18446744073709551616" +
                           tail34.substr(std::string(" 1 2 3 4 5 6 7").size())},
      {"bad optional value", stat_with_values(34) + " x"},
      {"plus and minus", "42 (x) R +-1" + tail33},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(parse_stat(c.text).has_value());
  }
}

TEST(ParseStat, PlusSignIsAccepted) {
  // The +7 takes the place of `ppid`, and the 33 values behind it bring the line to the required
  // 34.
  auto r = parse_stat("+42 (x) R +7" + stat_with_values(33).substr(std::string("42 (x) R").size()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pid, 42);
  EXPECT_EQ(r->value("ppid"), Number(std::int64_t{7}));
}

// The base text for the status tests, valid as it stands, so a case that changes one line tests
// that line alone. Some optional lines, such as VmSize and CapAmb, are left out on purpose to show
// up as monostate. It must end in a newline, because cases append lines and `status_with` walks it
// line by line.
const std::string kStatus =
    "Name:\tbash: x\n"
    "Umask:\t0022\n"
    "State:\tS (sleeping)\n"
    "Tgid:\t+4321\n"
    "Ngid:\t0\n"
    "Pid:\t4321\n"
    "PPid:\t1\n"
    "TracerPid:\t0\n"
    "Uid:\t1000\t1001\t1002\t4294967294\n"
    "Gid:\t3000000000\t5\t6\t7\n"
    "FDSize:\t256\n"
    "Groups:\t4 24 27 \n"
    "NStgid:\t4321\t1\n"
    "NSpid:\t4321\t1\n"
    "NSpgid:\t4321\n"
    "NSsid:\t4321\n"
    "VmPeak:\t   10000 kB\n"
    "VmRSS:\t       8 kB\n"
    "Threads:\t1\n"
    "SigQ:\t3/100\n"
    "SigPnd:\t0000000000000000\n"
    "ShdPnd:\t0000000000000000\n"
    "SigBlk:\t0000000000000200\n"
    "SigIgn:\t0000000000384004\n"
    "SigCgt:\t000000004b813efb\n"
    "CapInh:\t0000000000000000\n"
    "CapPrm:\t000001ffffffffff\n"
    "CapEff:\t000001ffffffffff\n"
    "CapBnd:\t000001ffffffffff\n"
    "NoNewPrivs:\t1\n"
    "Seccomp:\t2\n"
    "Speculation_Store_Bypass:\tthread vulnerable\n"
    "Cpus_allowed:\t00000000,000000ff\n"
    "Cpus_allowed_list:\t0-3,8\n"
    "Mems_allowed:\t1\n"
    "Mems_allowed_list:\t0\n"
    "voluntary_ctxt_switches:\t150\n"
    "nonvoluntary_ctxt_switches:\t2\n"
    "CoreDumping:\t0\n"
    "THP_enabled:\t1\n";

// Looks a value up without risking a null dereference. An unknown name is reported as a failure
// but the test goes on, so a misspelled name cannot pass unnoticed even where monostate is the
// expected value.
const StatusValue& field(const StatusRecord& r, const char* name) {
  const StatusValue* v = r.value(name);
  EXPECT_NE(v, nullptr) << name;
  // Static because the function returns a reference, which must outlive the call.
  static const StatusValue kNone;
  return v ? *v : kNone;
}

TEST(ParseStatus, ReadsEveryForm) {
  auto r = parse_status(kStatus);
  ASSERT_TRUE(r);
  using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  using U64s = std::vector<std::uint64_t>;
  using I64s = std::vector<std::int64_t>;
  // The expected type matters as much as the value, since a StatusValue equals another only in the
  // same alternative. Worked conversions: Umask 0022 is octal, 2 * 8 + 2 = 18; SigBlk 200 is
  // hexadecimal, 2 * 256 = 512; the mask words stay in written order, giving 0 then 255; the lone
  // 8 of a range list becomes the pair 8 to 8.
  const struct {
    const char* name;
    StatusValue want;
  } cases[] = {
      {"name", std::string("bash: x")},
      {"umask", Number(std::uint64_t{18})},
      {"state", std::string("S (sleeping)")},
      {"tgid", Number(std::int64_t{4321})},
      {"ruid", Number(std::uint64_t{1000})},
      {"euid", Number(std::uint64_t{1001})},
      {"suid", Number(std::uint64_t{1002})},
      {"fuid", Number(std::uint64_t{4294967294})},
      {"rgid", Number(std::uint64_t{3000000000})},
      {"fgid", Number(std::uint64_t{7})},
      {"fdsize", Number(std::uint64_t{256})},
      {"groups", I64s{4, 24, 27}},
      {"nstgid", I64s{4321, 1}},
      {"nspgid", I64s{4321}},
      {"vmpeak", Number(std::uint64_t{10000})},
      {"vmrss", Number(std::uint64_t{8})},
      {"vmsize", std::monostate{}},
      {"hugetlbpages", std::monostate{}},
      {"threads", Number(std::uint64_t{1})},
      {"sigq", std::pair<std::uint64_t, std::uint64_t>{3, 100}},
      {"sigblk", Number(std::uint64_t{512})},
      {"capeff", Number(std::uint64_t{(1ULL << 41) - 1})},
      {"capamb", std::monostate{}},
      {"nonewprivs", Number(std::uint64_t{1})},
      {"seccomp", Number(std::uint64_t{2})},
      {"speculation_store_bypass", std::string("thread vulnerable")},
      {"cpus_allowed", U64s{0, 255}},
      {"cpus_allowed_list", Pairs{{0, 3}, {8, 8}}},
      {"mems_allowed", U64s{1}},
      {"mems_allowed_list", Pairs{{0, 0}}},
      {"voluntary_ctxt_switches", Number(std::uint64_t{150})},
      {"core_dumping", false},
      {"thp_enabled", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(field(*r, c.name), c.want);
  }
}

// `base` with the line of `key` replaced by `line` (removed when empty, appended when missing).
std::string status_with(const std::string& base, const std::string& key, const std::string& line) {
  std::string out;
  std::size_t start = 0;
  bool replaced = false;
  // `base` must end in a newline. Without one, `find` gives npos, and npos + 1 wraps `start` round
  // to 0, so the walk would begin again instead of ending.
  while (start < base.size()) {
    const std::size_t end = base.find('\n', start);
    const std::string l = base.substr(start, end - start);
    // The colon is part of the comparison so that replacing "Cpus_allowed" leaves the
    // "Cpus_allowed_list" line alone.
    if (l.starts_with(key + ":")) {
      if (!line.empty()) out += line + "\n";
      replaced = true;
    } else {
      out += l + "\n";
    }
    start = end + 1;
  }
  if (!replaced && !line.empty()) out += line + "\n";
  return out;
}

std::string status_with(const std::string& key, const std::string& line) {
  return status_with(kStatus, key, line);
}

TEST(ParseStatus, FaultsThatLoseTheRecord) {
  // One bad line costs the whole record, even for a key that may be missing: a status without
  // Umask still parses, but one with Umask 0089 does not. Range lists and flags are more
  // forgiving, as the next test shows.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"required key missing", status_with("Threads", "")},
      {"minus on an unsigned value", status_with("Threads", "Threads:\t-1")},
      {"group id beyond i32", status_with("Groups", "Groups:\t2147483648")},
      {"uid line too short", status_with("Uid", "Uid:\t1 2 3")},
      {"sigq without slash", status_with("SigQ", "SigQ:\t3")},
      {"bad mask word", status_with("Cpus_allowed", "Cpus_allowed:\tzz")},
      {"hex with a prefix", status_with("SigBlk", "SigBlk:\t0x200")},
      {"octal digit 8", status_with("Umask", "Umask:\t0089")},
      {"line without colon", kStatus + "garbage\n"},
      {"u64 overflow", status_with("Threads", "Threads:\t18446744073709551616")},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(parse_status(c.text).has_value());
  }
}

TEST(ParseStatus, AbsorbedAndLenientCases) {
  // An unreadable range list goes absent alone.
  auto r = parse_status(status_with("Cpus_allowed_list", "Cpus_allowed_list:\t0-x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(field(*r, "cpus_allowed_list"), StatusValue());
  EXPECT_EQ(field(*r, "cpus_allowed"), StatusValue(std::vector<std::uint64_t>{0, 255}));

  // A kernel thread: no memory lines, no Umask, empty Groups.
  std::string kthread = status_with("VmPeak", "");
  // The edits are chained through the overload that takes a base, since the shorter one starts
  // from `kStatus` each time and would bring the removed lines back.
  kthread = status_with(kthread, "VmRSS", "");
  kthread = status_with(kthread, "Umask", "");
  kthread = status_with(kthread, "Groups", "Groups:\t");
  r = parse_status(kthread);
  ASSERT_TRUE(r);
  // A Groups line without ids gives an empty list, which is a different value from the monostate
  // of an absent line.
  EXPECT_EQ(field(*r, "groups"), StatusValue(std::vector<std::int64_t>{}));
  EXPECT_EQ(field(*r, "vmpeak"), StatusValue());
  EXPECT_EQ(field(*r, "vmrss"), StatusValue());
  EXPECT_EQ(field(*r, "umask"), StatusValue());
  EXPECT_EQ(field(*r, "threads"), StatusValue(Number(std::uint64_t{1})));

  // The later line wins; empty lines are skipped; a bad optional flag is simply false.
  r = parse_status(kStatus + "\nThreads:\t9\nCoreDumping:\tyes\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(field(*r, "threads"), StatusValue(Number(std::uint64_t{9})));
  // An unreadable flag is false and not monostate, because anything other than exactly "1" counts
  // as false.
  EXPECT_EQ(field(*r, "core_dumping"), StatusValue(false));

  // Invalid UTF-8 in the name is replaced, not a lost record.
  r = parse_status(status_with("Name", "Name:\tev\xc3il"));
  ASSERT_TRUE(r);
  // The byte \xc3 opens a two-byte sequence, but "i" cannot continue it. Only the \xc3 is
  // replaced, and the "i" is kept.
  EXPECT_EQ(field(*r, "name"), StatusValue(std::string("ev\xef\xbf\xbdil")));

  // Unicode white space around a value is trimmed.
  r = parse_status(status_with("FDSize",
                               "FDSize:\xc2\xa0"
                               "64\xe3\x80\x80"));
  // The value stands between U+00A0 and U+3000, neither of which an ASCII-only trim would remove.
  ASSERT_TRUE(r);
  EXPECT_EQ(field(*r, "fdsize"), StatusValue(Number(std::uint64_t{64})));
}

// The cancelled_write_bytes line must stay last and keep its newline: cases cut the text at that
// key to drop it, and others append lines after it.
const std::string kIo =
    "rchar: 100\nwchar: 200\nsyscr: 3\nsyscw: 4\nread_bytes: 4096\nwrite_bytes: 8192\n"
    "cancelled_write_bytes: 0\n";

TEST(ParseIo, Cases) {
  // The cases that append a bad rchar line follow a good one, so they show that a later bad line
  // loses the record and does not fall back to the earlier 100. The tab case gives no record
  // because a line without a blank is skipped, which leaves its key missing.
  const struct {
    const char* what;
    std::string text;
    std::optional<std::array<std::uint64_t, 7>> want;
  } cases[] = {
      {"kernel order", kIo, std::array<std::uint64_t, 7>{100, 200, 3, 4, 4096, 8192, 0}},
      {"other order",
       "cancelled_write_bytes: 1\nsyscw: 4\nrchar: 100\nwchar: 200\nsyscr: 3\n"
       "write_bytes: 8192\nread_bytes: 4096\n",
       std::array<std::uint64_t, 7>{100, 200, 3, 4, 4096, 8192, 1}},
      {"later line wins and extra keys ignored", kIo + "rchar: 5000000000\nextra: 1\n",
       std::array<std::uint64_t, 7>{5000000000, 200, 3, 4, 4096, 8192, 0}},
      {"plus sign and u64 max",
       "rchar: +1\nwchar: 18446744073709551615\nsyscr: 3\nsyscw: 4\nread_bytes: 4096\n"
       "write_bytes: 8192\ncancelled_write_bytes: 0 trailing\n",
       std::array<std::uint64_t, 7>{1, 18446744073709551615ULL, 3, 4, 4096, 8192, 0}},
      {"key missing", kIo.substr(0, kIo.rfind("cancelled")), std::nullopt},
      {"tab-only line is skipped",
       kIo.substr(0, kIo.rfind("cancelled")) + "cancelled_write_bytes:\t0\n", std::nullopt},
      {"negative", kIo + "rchar: -1\n", std::nullopt},
      {"not a digit", kIo + "rchar: 1x\n", std::nullopt},
      {"overflow", kIo + "rchar: 18446744073709551616\n", std::nullopt},
      {"one token with a space", kIo + "rchar: \n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parse_io(c.text);
    // Both sides must agree on whether there is a record before `want` is dereferenced below, so a
    // mismatch ends the test here.
    ASSERT_EQ(r.has_value(), c.want.has_value());
    if (r) EXPECT_EQ(r->values, *c.want);
  }
}

TEST(ParseSchedstat, Cases) {
  using A = std::array<std::uint64_t, 3>;
  // Three numbers are needed and further ones are ignored, with any run of blanks or tabs between
  // them. A bad number among the three gives no record, even when the others are readable.
  const struct {
    std::string text;
    std::optional<A> want;
  } cases[] = {
      {"123 456 7\n", A{123, 456, 7}},
      {"1\t\t2   3 4 5\n", A{1, 2, 3}},
      {" +9 18446744073709551615 0", A{9, 18446744073709551615ULL, 0}},
      {"1 2\n", std::nullopt},
      {"1 -2 3\n", std::nullopt},
      {"1 2 3x\n", std::nullopt},
      {"1 18446744073709551616 3\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_schedstat(c.text);
    ASSERT_EQ(r.has_value(), c.want.has_value());
    if (r) EXPECT_EQ(r->values, *c.want);
  }
}

TEST(SplitCmdline, Cases) {
  using V = std::vector<std::string>;
  // The byte counts are spelled out because the texts contain NUL, at which a string built from a
  // plain literal would stop. "a\0last" is 6 bytes and shows that a final argument without its
  // closing NUL is still returned.
  const struct {
    std::string bytes;
    V want;
  } cases[] = {
      {std::string("ls\0-l\0", 6), V{"ls", "-l"}},
      {std::string("a\0\0b\0", 5), V{"a", "b"}},
      {std::string("a\0last", 6), V{"a", "last"}},
      {"", V{}},
      {std::string("x\xff\0y\0", 5), V{"x\xef\xbf\xbd", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_cmdline(c.bytes), c.want);
}

TEST(ReaderErrorText, Cases) {
  // ESRCH reads as a missing file because /proc reports it when the process has gone away, and
  // EACCES and EPERM share one text too. Other codes keep the system's message and number, as EIO
  // does with 5. Paths are decoded lossily, so the text stays valid UTF-8.
  const struct {
    ProcfsError error;
    const char* want;
  } cases[] = {
      {errno_error(ENOENT, "/proc/4242"), "File not found: /proc/4242"},
      {errno_error(ESRCH, "/proc/1/task"), "File not found: /proc/1/task"},
      {errno_error(EACCES, "/proc/1/io"), "Permission Denied: /proc/1/io"},
      {errno_error(EPERM, "/proc/1/root"), "Permission Denied: /proc/1/root"},
      {incomplete("/proc/net/dev"), "Data incomplete: /proc/net/dev"},
      {errno_error(EIO, "/proc/1/task"),
       "Unexpected IO error(/proc/1/task): Input/output error (os error 5)"},
      {errno_error(ENOENT, "/proc/\xff"), "File not found: /proc/\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.want);
}

}  // namespace
}  // namespace zelkd::core::sys_graph::objects::proc
