// The /proc parsers of the host objects: fixture tables for good, bad and truncated input with the
// texts the graph answers, and the readings of this host's own files compared with the files.

#include "daemon/core/sys_graph/objects/host/readers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "daemon/core/sys_graph/procfs/numbers.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkd::core::sys_graph::objects::host {
namespace {

// Three roles in the tables below: the inclusive limit for 64-bit parsing, the value a saturated
// multiplication ends at, and a tick rate so high that a tick lasts 0 whole milliseconds.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Reduces a result of whichever record type to a text, so a comparison of two strings prints the
// real error when it fails. A success becomes "<ok>", which keeps the helper usable where an error
// was expected but did not come.
std::string error_of(const auto& result) {
  return result ? std::string("<ok>") : result.error().display();
}

// The texts are what a field error of the graph says, the debug forms what the log shows: both
// stay as they are whichever way the error is made.
TEST(ProcfsErrorTest, TextsByKindAndPath) {
  struct Case {
    ProcfsError error;
    std::string text;
    std::string debug;
  };
  // EACCES and EPERM must give the same kind, and a path switches the debug form to its "At"
  // variant. EIO has no kind of its own and falls back to the IO error with the system's text and
  // number. Those two rows need the R"x(...)x" delimiter because their text contains a parenthesis
  // followed by a quote, which would end a plain raw string early.
  const Case cases[] = {
      {ProcfsError::from_errno(EACCES, std::nullopt), "Permission Denied", "PermissionDenied"},
      {ProcfsError::from_errno(EACCES, "/proc/1/io"), "Permission Denied: /proc/1/io",
       R"(PermissionDeniedAt("/proc/1/io"))"},
      {ProcfsError::from_errno(EPERM, "/x"), "Permission Denied: /x",
       R"(PermissionDeniedAt("/x"))"},
      {ProcfsError::from_errno(ENOENT, std::nullopt), "File not found", "NotFound"},
      {ProcfsError::from_errno(ENOENT, "/proc/42"), "File not found: /proc/42",
       R"(NotFoundAt("/proc/42"))"},
      {ProcfsError::incomplete(std::nullopt), "Data incomplete", "Incomplete"},
      {ProcfsError::incomplete("/proc/1/stat"), "Data incomplete: /proc/1/stat",
       R"(IncompleteAt("/proc/1/stat"))"},
      {ProcfsError::io(std::nullopt, "boom"), "Unexpected IO error: boom", R"(Io("boom"))"},
      {ProcfsError::io("/proc/stat", "boom"), "Unexpected IO error(/proc/stat): boom",
       R"(IoAt("/proc/stat", "boom"))"},
      {ProcfsError::from_errno(EIO, std::nullopt),
       "Unexpected IO error: Input/output error (os error 5)",
       R"x(Io("Input/output error (os error 5)"))x"},
      {ProcfsError::from_errno(EIO, "/x"),
       "Unexpected IO error(/x): Input/output error (os error 5)",
       R"x(IoAt("/x", "Input/output error (os error 5)"))x"},
      {ProcfsError::unknown("thing"), "Unknown error thing", R"(Unknown("thing"))"},
      {ProcfsError::internal("where", "why"), "Internal error: where\nwhy",
       R"(Internal("where\nwhy"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug) << c.text;
    // No code of its own: a field error carries the text alone.
    EXPECT_EQ(c.error.code(), "") << c.text;
    // The expected answer is derived from the text, so a not-found error must be recognised with
    // and without a path, and the other kinds must be refused.
    EXPECT_EQ(c.error.is_not_found(), c.text.starts_with("File not found")) << c.text;
  }
}

// Fixes the accepted grammar: one optional plus sign, then digits, with leading zeros allowed. A
// minus is an invalid digit even in "-0", and a lone "+" counts as empty. The limit is inclusive:
// with 4294967295 as the maximum that number parses, and 4294967296 is too large.
TEST(ParseUnsignedTest, Table) {
  struct Case {
    std::string_view text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
    // Compared only in rows without a value; rows that parse leave the default in place.
    NumberFault fault = NumberFault::Empty;
  };
  const Case cases[] = {
      {"0", kMax, 0},
      {"+7", kMax, 7},
      {"007", kMax, 7},
      {"18446744073709551615", kMax, kMax},
      {"18446744073709551616", kMax, std::nullopt, NumberFault::TooLarge},
      {"4294967295", 4294967295u, 4294967295u},
      {"4294967296", 4294967295u, std::nullopt, NumberFault::TooLarge},
      {"", kMax, std::nullopt, NumberFault::Empty},
      {"+", kMax, std::nullopt, NumberFault::Empty},
      {"-1", kMax, std::nullopt, NumberFault::InvalidDigit},
      {"-0", kMax, std::nullopt, NumberFault::InvalidDigit},
      {"++1", kMax, std::nullopt, NumberFault::InvalidDigit},
      {"1 ", kMax, std::nullopt, NumberFault::InvalidDigit},
      {"3a", kMax, std::nullopt, NumberFault::InvalidDigit},
      {"1.5", kMax, std::nullopt, NumberFault::InvalidDigit},
  };
  for (const auto& c : cases) {
    const auto r = parse_unsigned(c.text, c.max);
    if (c.value) {
      // Must be an ASSERT: reading the value of a result that holds an error is undefined, so the
      // test has to stop here.
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.value) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.fault) << c.text;
    }
  }
}

TEST(CpuTimeTest, LineParseAndMilliseconds) {
  struct Case {
    std::string_view line;
    std::uint64_t tck;
    // Absence has two levels: an empty outer optional means the line must be rejected, an empty
    // inner one means the line ended before that counter. The ten entries are the four fixed
    // counters followed by the six optional ones.
    std::optional<std::vector<std::optional<std::uint64_t>>> ms;  // ten fields in ms
    std::string error_part;
  };
  using V = std::vector<std::optional<std::uint64_t>>;
  const auto n = std::nullopt;
  // The milliseconds per tick are cut to a whole number before the multiplication. At 250 ticks
  // per second a tick is 4 ms, so 7 ticks give 28. At 300 it is 3 ms, so 10 ticks give 30 and not
  // 33, and at 1001 it is 0, so each counter becomes 0. Numbers after the tenth counter are
  // ignored, as the row ending in "11 12" shows.
  const Case cases[] = {
      {"cpu 250 1 2 3", 100, V{2500, 10, 20, 30, n, n, n, n, n, n}, ""},
      {"cpu0 1 2 3 4 5 6 7", 100, V{10, 20, 30, 40, 50, 60, 70, n, n, n}, ""},
      {"cpu 1 2 3 4 5 6 7 8 0 10 11 12", 100, V{10, 20, 30, 40, 50, 60, 70, 80, 0, 100}, ""},
      {"cpu  +7 0 0 0", 250, V{28, 0, 0, 0, n, n, n, n, n, n}, ""},
      {"cpu 10 10 10 10", 300, V{30, 30, 30, 30, n, n, n, n, n, n}, ""},
      {"cpu 10 10 10 10 1", 1001, V{0, 0, 0, 0, 0, n, n, n, n, n}, ""},
      {"cpu 10 10 10 10", kMax, V{0, 0, 0, 0, n, n, n, n, n, n}, ""},
      {"cpu 5000000000 0 0 0", 100, V{50000000000, 0, 0, 0, n, n, n, n, n, n}, ""},
      // Saturated instead of wrapped.
      {"cpu 18446744073709551615 0 0 0", 100, V{kMax, 0, 0, 0, n, n, n, n, n, n}, ""},
      {"cpu 1 2 3", 100, std::nullopt, "fewer than four counters"},
      {"cpu", 100, std::nullopt, "fewer than four counters"},
      {"cpu 1 2 -3 4", 100, std::nullopt, "counter system token \"-3\""},
      {"cpu 1 2 3 4 x", 100, std::nullopt, "counter iowait token \"x\""},
  };
  for (const auto& c : cases) {
    const auto t = from_stat_line(c.line, c.tck);
    if (!c.ms) {
      ASSERT_FALSE(t) << c.line;
      EXPECT_TRUE(t.error().display().starts_with("Internal error: ")) << t.error().display();
      EXPECT_NE(t.error().display().find(c.error_part), std::string::npos) << t.error().display();
      // A rejected line has no counters, so the conversions below must not be reached.
      continue;
    }
    ASSERT_TRUE(t) << c.line << ": " << t.error().display();
    V got{t->ms(t->user), t->ms(t->nice), t->ms(t->system), t->ms(t->idle)};
    // An absent counter has to stay empty instead of turning into 0: the row with "8 0 10" holds a
    // real 0 for guest, and the comparison must tell the two apart.
    for (const auto& o : t->optional) got.push_back(o ? std::optional(t->ms(*o)) : std::nullopt);
    EXPECT_EQ(got, *c.ms) << c.line;
  }
}

// The labels skip cpu1 on purpose of the order check: the second entry of the vector must be the
// line labelled cpu2. The lines all end in a newline, which the erasing in the fixtures below
// relies on.
constexpr std::string_view kStat =
    "cpu  10 20 30 40 50 60 70 0 0 0\n"
    "cpu0 1 2 3 4\n"
    "cpu2 5 6 7 8\n"
    "intr 12 0 0\n"
    "ctxt 99\n"
    "btime 1700000000\n"
    "processes 1234\n"
    "procs_running 3\n"
    "procs_blocked 0\n";

TEST(KernelStatsTest, FixtureTable) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: parses
  };
  const std::string base(kStat);
  // Works on a copy and removes the line together with its newline, hence the size plus one. The
  // text must occur in the fixture exactly, blanks included, since erasing at a position that was
  // not found throws.
  auto without = [&](std::string_view line) {
    std::string s = base;
    s.erase(s.find(line), line.size() + 1);
    return s;
  };
  // The appended lines follow a complete fixture, so a bad repeat fails the parse even though a
  // good value was already read. A key is recognised at the start of the line and with its blank:
  // "ctxt " has an empty value and is a number error, while "ctxt" alone and an indented " ctxt
  // 99" are passed over and leave the value missing. The number runs to the end of the line, so "5
  // " is rejected for its trailing blank.
  const Case cases[] = {
      {"complete", base, ""},
      {"no total", without("cpu  10 20 30 40 50 60 70 0 0 0"), "required value cpu is missing"},
      {"no ctxt", without("ctxt 99"), "required value ctxt is missing"},
      {"no btime", without("btime 1700000000"), "required value btime is missing"},
      {"no processes", without("processes 1234"), "required value processes is missing"},
      {"ctxt trailing blank", base + "ctxt 5 \n",
       "\"5 \" is not an unsigned 64-bit number: invalid digit"},
      {"ctxt empty", base + "ctxt \n", "cannot parse integer from empty string"},
      {"ctxt negative", base + "ctxt -5\n", "invalid digit"},
      {"procs_running too large", base + "procs_running 4294967296\n",
       "unsigned 32-bit number: number too large"},
      {"processes too large", base + "processes 18446744073709551616\n",
       "unsigned 64-bit number: number too large"},
      {"bare cpu line", base + "cpu\n", "fewer than four counters"},
      {"ctxt only indented", without("ctxt 99") + " ctxt 99\n", "required value ctxt is missing"},
      {"ctxt without blank", without("ctxt 99") + "ctxt\n", "required value ctxt is missing"},
  };
  for (const auto& c : cases) {
    // A fixed tick rate keeps the table independent of the host it runs on.
    const auto r = parse_kernel_stats(c.text, [] { return std::uint64_t{100}; });
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << error_of(r);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().display().starts_with("Internal error: ")) << c.name;
      EXPECT_NE(r.error().display().find(c.error), std::string::npos)
          << c.name << ": " << r.error().display();
    }
  }
}

TEST(KernelStatsTest, ValuesOrderAndReplacement) {
  // Repeats lines that the fixture already has. The last one wins: ctxt goes from 99 to 5 to the
  // 64-bit maximum, and the total's user counter from 10 to 1.
  const std::string text =
      std::string(kStat) + "cpu  1 1 1 1\nctxt +5\nctxt 18446744073709551615\n";
  int asked = 0;
  // Counts its calls. The text has the total, cpu0, cpu2 and the repeated total, which makes four;
  // a rate fetched once and reused would give one.
  const auto r = parse_kernel_stats(text, [&] {
    ++asked;
    return std::uint64_t{100};
  });
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(asked, 4);           // once per "cpu" line
  EXPECT_EQ(r->total.user, 1u);  // the later total line
  ASSERT_EQ(r->cpu_time.size(), 2u);
  EXPECT_EQ(r->cpu_time[1].user, 5u);  // the line labelled cpu2 comes second
  EXPECT_EQ(r->ctxt, kMax);
  EXPECT_EQ(r->btime, 1700000000u);
  EXPECT_EQ(r->processes, 1234u);
  EXPECT_EQ(r->procs_running, 3u);
  EXPECT_EQ(r->procs_blocked, 0u);

  std::string no_procs(kStat);
  // Erases to the end of the text, which takes procs_blocked along because it is the line after.
  // Unlike ctxt, btime and processes, these two may be missing without failing the parse.
  no_procs.erase(no_procs.find("procs_running"));
  const auto partial = parse_kernel_stats(no_procs, [] { return std::uint64_t{100}; });
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->procs_running);
  EXPECT_FALSE(partial->procs_blocked);
}

TEST(UptimeTest, FixtureTable) {
  struct Case {
    std::string text;
    std::optional<std::pair<double, double>> value;
    std::string error;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Blanks at the start are dropped, but between the numbers a single blank is the separator. "1
  // 2" therefore has an empty second token, and "1\t2" is one token that is no number, so the
  // error names uptime and not idle. A third token is ignored. An empty text still yields an empty
  // first token, whereas "12.5" has no second token at all, which is why their messages differ.
  const Case cases[] = {
      {"125.50 480.25\n", std::pair{125.5, 480.25}, ""},
      {"  125.50 480.25\n", std::pair{125.5, 480.25}, ""},
      {"1 2 3\n", std::pair{1.0, 2.0}, ""},
      {"0.00 0.00\n", std::pair{0.0, 0.0}, ""},
      {"1 5\n", std::pair{1.0, 5.0}, ""},
      {"inf 1\n", std::pair{inf, 1.0}, ""},
      {"", std::nullopt, "uptime: uptime number\ncannot parse float from empty string"},
      {"12.5\n", std::nullopt, "uptime: idle number\nthe token is missing"},
      {"1  2\n", std::nullopt, "uptime: idle number\ncannot parse float from empty string"},
      {"1\t2\n", std::nullopt, "uptime: uptime number\ninvalid float literal"},
      {"x 2\n", std::nullopt, "uptime: uptime number\ninvalid float literal"},
  };
  for (const auto& c : cases) {
    const auto r = parse_uptime(c.text);
    if (c.value) {
      ASSERT_TRUE(r) << c.text << error_of(r);
      // Exact comparison works because fixture values such as 125.5 and 480.25 have an exact
      // binary form.
      EXPECT_EQ(r->uptime, c.value->first);
      EXPECT_EQ(r->idle, c.value->second);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().display().starts_with("Internal error: " + c.error))
          << r.error().display();
    }
  }
}

TEST(LoadAverageTest, FixtureTable) {
  struct Case {
    std::string text;
    std::optional<std::array<double, 6>> value;
    std::string error;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Here, unlike in the uptime text, runs of blanks and tabs separate the columns. The averages
  // are stored as float and compared as double, so 0.07 is expected as 0.07000000029802322, and
  // 1e40 exceeds the float range and becomes infinity. A third part as in "1/523/7" is ignored.
  // Missing pieces are reported ahead of bad digits in column 4: "x/y" without a fifth column
  // complains about latest_pid, and "523" without a slash about max.
  const Case cases[] = {
      {"0.07 0.15 0.10 1/523 12345\n",
       std::array<double, 6>{0.07000000029802322, 0.15000000596046448, 0.10000000149011612, 1, 523,
                             12345},
       ""},
      {"1  2\t3 4/5 6 7\n", std::array<double, 6>{1, 2, 3, 4, 5, 6}, ""},
      {"1 2 3 1/523/7 6\n", std::array<double, 6>{1, 2, 3, 1, 523, 6}, ""},
      {"1e40 2 3 1/2 42\n", std::array<double, 6>{inf, 2, 3, 1, 2, 42}, ""},
      {"1 2 3 1/2 +42\n", std::array<double, 6>{1, 2, 3, 1, 2, 42}, ""},
      {"1 2 3 523 6\n", std::nullopt, "column 4 (max)\na value is missing"},
      {"1 2 3 /523 6\n", std::nullopt,
       "column 4 (cur)\n\"\" is not an unsigned 32-bit integer: cannot parse integer from empty "
       "string"},
      {"1 2 3 x/y\n", std::nullopt, "column 5 (latest_pid)\na value is missing"},
      {"0,5 2 3 1/2 6\n", std::nullopt,
       "column 1 (one)\n\"0,5\" is not a valid floating-point number"},
      {"1 2 3 1/2 -1\n", std::nullopt,
       "column 5 (latest_pid)\n\"-1\" is not an unsigned 32-bit integer: invalid digit"},
      {"1 2 3 1/2 4294967296\n", std::nullopt, "number too large"},
      {"", std::nullopt, "column 1 (one)\na value is missing"},
  };
  for (const auto& c : cases) {
    const auto r = parse_load_average(c.text);
    if (c.value) {
      ASSERT_TRUE(r) << c.text << error_of(r);
      // Widening float or a 32-bit integer to double loses nothing, so one array can hold all six
      // fields. The integers need the casts because braces reject an implicit conversion from
      // integer to floating point.
      const std::array<double, 6> got{r->one,
                                      r->five,
                                      r->fifteen,
                                      static_cast<double>(r->cur),
                                      static_cast<double>(r->max),
                                      static_cast<double>(r->latest_pid)};
      EXPECT_EQ(got, *c.value) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      const auto text = r.error().display();
      EXPECT_TRUE(text.starts_with("Internal error: load_average: ")) << text;
      EXPECT_NE(text.find(c.error), std::string::npos) << text;
    }
  }
}

// Built from the parser's own table, so a newly required key joins the fixture by itself. Optional
// keys are left out, which lets the tests see them as absent. Each value is 16384 kB, which is
// 16384 * 1024 = 16777216 bytes.
std::string meminfo_fixture() {
  std::string out;
  for (const auto& e : kMeminfoTable) {
    if (!e.required) continue;
    out += std::string(e.key) + ":   16384 kB\n";
  }
  return out;
}

// The table and the values share their index, so the position of the field name finds the value.
// An unknown name is reported as a failure, because the empty result alone would look like an
// absent optional counter.
std::optional<std::uint64_t> meminfo_value(const MeminfoRecord& r, std::string_view field) {
  for (std::size_t i = 0; i < kMeminfoKeys; ++i) {
    if (kMeminfoTable[i].field == field) return r.values[i];
  }
  ADD_FAILURE() << "no field " << field;
  return std::nullopt;
}

TEST(MeminfoTest, FixtureTable) {
  const std::string base = meminfo_fixture();
  struct Case {
    std::string extra;
    std::string field;
    std::optional<std::uint64_t> value;
    std::string error;
  };
  // The extra text comes after the fixture, and a repeated key replaces the earlier value. Units
  // scale by powers of 1024 with or without the "i": 1 mB is 1048576 bytes, and a number without
  // unit, as in HugePages_Total, is taken as it is. Tokens after the unit and unknown keys are
  // ignored. An empty line is skipped, but a line of blanks is an error for lack of a key. Rows
  // that expect an error leave the field empty, since the lookup is not reached.
  const Case cases[] = {
      {"", "mem_total", 16777216, ""},
      {"", "mem_available", std::nullopt, ""},
      {"", "quicklists", std::nullopt, ""},
      {"Hugepagesize: 2048 kB\n", "hugepagesize", 2097152, ""},
      {"HugePages_Total: 512\n", "hugepages_total", 512, ""},
      {"MemAvailable: 0 kB\n", "mem_available", 0, ""},
      {"MemFree: 1 KB\n", "mem_free", 1024, ""},
      {"MemFree: 1 KiB\n", "mem_free", 1024, ""},
      {"MemFree: 1 kiB\n", "mem_free", 1024, ""},
      {"MemFree: 1 mB\n", "mem_free", 1048576, ""},
      {"MemFree: 1 GiB\n", "mem_free", 1073741824, ""},
      {"MemFree: 7 B\n", "mem_free", 7, ""},
      {"MemFree: +7 B extra tokens\n", "mem_free", 7, ""},
      {"MemTotal: 16777216 kB\n", "mem_total", 17179869184, ""},
      {"\nUnknownKey: 5 kB\n\n", "mem_total", 16777216, ""},
      {"DirectMap1G: 1 GB\n", "direct_map_1g", 1073741824, ""},
      {"MemFree: 1 TB\n", "", std::nullopt, "unknown unit \"TB\""},
      {"MemFree: -1 kB\n", "", std::nullopt, "invalid digit"},
      {"MemFree: 1x kB\n", "", std::nullopt, "invalid digit"},
      {"MemFree: 18446744073709551616\n", "", std::nullopt, "number too large"},
      {"MemFree:\n", "", std::nullopt, "holds no value"},
      {"   \n", "", std::nullopt, "holds no key"},
  };
  for (const auto& c : cases) {
    const auto r = parse_meminfo(base + c.extra);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.extra;
      const auto text = r.error().display();
      EXPECT_TRUE(text.starts_with("Internal error: ")) << text;
      EXPECT_NE(text.find(c.error), std::string::npos) << text;
      continue;
    }
    ASSERT_TRUE(r) << c.extra << error_of(r);
    // Compares optionals, so a row without a value demands that the counter is absent and a 0
    // would not pass.
    EXPECT_EQ(meminfo_value(*r, c.field), c.value) << c.extra;
  }
  std::string no_committed = base;
  // The erased length is spelled out from the line as meminfo_fixture writes it. A change to the
  // spacing or the value there has to be repeated here, or the cut would damage the neighbouring
  // line.
  no_committed.erase(no_committed.find("Committed_AS"),
                     std::string("Committed_AS:   16384 kB\n").size());
  const auto r = parse_meminfo(no_committed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Internal error: meminfo: end of file\nrequired key Committed_AS is missing");
}

TEST(ProcessorRecordTest, Blocks) {
  // Three blocks in which vendor_id and model name agree while processor and cpu MHz differ, so
  // both the shared map and the per-block maps are put to use. The blank line at the end does not
  // open a fourth block.
  const std::string four =
      "processor\t: 0\nvendor_id\t: GenuineX\ncpu MHz\t\t: 100.0\nmodel name\t: A: B\n\n"
      "processor\t: 2\nvendor_id\t: GenuineX\ncpu MHz\t\t: 200.0\nmodel name\t: A: B\n\n"
      "processor\t: 3\nvendor_id\t: GenuineX\ncpu MHz\t\t: 300.0\nmodel name\t: A: B\n\n";
  const auto r = ProcessorRecord::parse(four);
  EXPECT_EQ(r.processor_count(), 3u);
  EXPECT_EQ(r.common().count("vendor_id"), 1u);
  EXPECT_EQ(r.lookup(1, "processor"), "2");  // by position, not by its "processor" value
  EXPECT_EQ(r.lookup(2, "cpu MHz"), "300.0");
  EXPECT_EQ(r.lookup(0, "model name"), "A");  // a second ":" ends the value
  EXPECT_EQ(r.lookup(0, "Vendor_id"), std::nullopt);
  // Position 3 is past the last block, so even a key from the common map must not be found there.
  EXPECT_EQ(r.lookup(3, "vendor_id"), std::nullopt);
  EXPECT_TRUE(r.listing(2));
  // The listing joins both maps: the block's own processor and cpu MHz plus the shared vendor_id
  // and model name make four pairs.
  EXPECT_EQ(r.listing(2)->size(), 4u);
  EXPECT_FALSE(r.listing(3));

  struct Case {
    std::string text;
    std::uint64_t count;
  };
  // A run of blank lines separates blocks just as one does, and lines after a blank line that do
  // not start with a processor key add no block. An empty text still counts as one processor.
  const Case cases[] = {
      {"processor : 0\nflags : a b\n", 1},
      {"ignored : x\nprocessor : 0\n\nnot a block : y\n", 1},
      {"\nprocessor : 0\n", 2},  // an empty first map counts as a processor
      {"", 1},
      {"processor : 0\n\n\n\nprocessor : 1\n", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProcessorRecord::parse(c.text).processor_count(), c.count) << c.text;
  }
  const auto single = ProcessorRecord::parse("processor : 0\nflags : a b\n");
  // A lone block shares every key with itself: all move to the common map, none stays in the block.
  EXPECT_EQ(single.common().size(), 2u);
  ASSERT_TRUE(single.listing(0));
  EXPECT_EQ(single.listing(0)->size(), 2u);
  EXPECT_EQ(single.lookup(0, "flags"), "a b");
  // A key that no processor line precedes is dropped and must not turn up through the common map
  // either.
  const auto skipped = ProcessorRecord::parse("junk : 1\n");
  EXPECT_EQ(skipped.lookup(0, "junk"), std::nullopt);
}

TEST(WhitespaceTest, UnicodeTrimAndWords) {
  // These spaces take two or three bytes in UTF-8, so the trim has to remove whole sequences and
  // not single bytes. Blanks inside the text stay.
  EXPECT_EQ(trim_unicode_space("\u00a0\t x y \u3000\n"), "x y");
  EXPECT_EQ(trim_unicode_space(" \u2028"), "");
  // The no-break space separates words like a tab does, and the two blanks after "fpu" produce no
  // empty word.
  EXPECT_EQ(split_unicode_words("fpu  vme\tde\u00a0pse"),
            (std::vector<std::string>{"fpu", "vme", "de", "pse"}));
  EXPECT_TRUE(split_unicode_words(" \t ").empty());
}

TEST(ReadersTest, MissingFilesNameTheirPath) {
  zelk::test::TempDir dir;
  // The directory is still empty, so each reader has to fail on opening and put the full path into
  // its error.
  EXPECT_EQ(error_of(read_kernel_stats(dir / "stat")),
            "File not found: " + (dir / "stat").string());
  EXPECT_EQ(error_of(read_meminfo(dir / "meminfo")),
            "File not found: " + (dir / "meminfo").string());
  EXPECT_EQ(error_of(read_load_average(dir / "loadavg")),
            "File not found: " + (dir / "loadavg").string());
  EXPECT_EQ(error_of(read_uptime(dir / "uptime")), "File not found: " + (dir / "uptime").string());
  EXPECT_EQ(error_of(read_processor_record(dir / "cpuinfo")),
            "File not found: " + (dir / "cpuinfo").string());
  // The byte 0xff cannot occur in UTF-8. It sits in the intr line, which the record has no field
  // for, so the encoding must be checked for the file as a whole before or apart from the values.
  dir.write("stat", std::string(kStat) + "intr \xff\n");
  EXPECT_EQ(
      error_of(read_kernel_stats(dir / "stat")),
      "Unexpected IO error(" + (dir / "stat").string() + "): stream did not contain valid UTF-8");
  // A directory cannot be read as a file.
  EXPECT_TRUE(error_of(read_meminfo(dir.path()))
                  .starts_with("Unexpected IO error(" + dir.path().string() + "): "));
}

// Returns the first line with the given start, or an empty text if there is none, which then fails
// the comparison in the caller. Keys are passed with their blank or colon so that a longer key
// with the same beginning does not match.
std::string line_of(const std::string& path, std::string_view key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return line;
  }
  return {};
}

TEST(ReadersTest, ThisHostAgreesWithItsFiles) {
  const auto stats = read_kernel_stats("/proc/stat");
  ASSERT_TRUE(stats) << error_of(stats);
  // The file is read twice, so the check uses btime; a counter such as ctxt would have grown
  // between the two reads.
  EXPECT_EQ("btime " + std::to_string(stats->btime), line_of("/proc/stat", "btime "));
  std::size_t cpu_lines = 0;
  {
    std::ifstream in("/proc/stat");
    std::string line;
    // Counts the lines of single processors: "cpu" followed directly by a label. The total line
    // has a blank there and is left out, as it is kept apart from the vector.
    while (std::getline(in, line))
      cpu_lines += line.starts_with("cpu") && !line.starts_with("cpu ");
  }
  EXPECT_EQ(stats->cpu_time.size(), cpu_lines);
  EXPECT_EQ(stats->total.ticks_per_second, static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)));

  const auto mem = read_meminfo("/proc/meminfo");
  ASSERT_TRUE(mem) << error_of(mem);
  std::istringstream total(line_of("/proc/meminfo", "MemTotal:"));
  std::string key;
  std::uint64_t kb = 0;
  total >> key >> kb;
  // The file gives the size in kB while the record holds bytes, hence the factor 1024.
  EXPECT_EQ(meminfo_value(*mem, "mem_total"), kb * 1024);

  const auto cpus = read_processor_record("/proc/cpuinfo");
  ASSERT_TRUE(cpus);
  // The kernel lists the processors that are online in this file, so the count is compared with
  // the online number and not the configured one.
  EXPECT_EQ((*cpus)->processor_count(),
            static_cast<std::uint64_t>(::sysconf(_SC_NPROCESSORS_ONLN)));

  const auto load = read_load_average("/proc/loadavg");
  ASSERT_TRUE(load) << error_of(load);
  // The load values change from moment to moment, so just a relation that holds at each reading is
  // checked: the runnable tasks are part of all existing ones.
  EXPECT_GE(load->max, load->cur);
  const auto up = read_uptime("/proc/uptime");
  ASSERT_TRUE(up) << error_of(up);
  EXPECT_GT(up->uptime, 0);
}

// Pins the full wording. The tables above look for fragments of it, such as "invalid digit" and
// "number too large", inside longer messages.
TEST(NumberFaultText, EveryVariant) {
  EXPECT_EQ(to_string(NumberFault::Empty), "cannot parse integer from empty string");
  EXPECT_EQ(to_string(NumberFault::InvalidDigit), "invalid digit found in string");
  EXPECT_EQ(to_string(NumberFault::TooLarge), "number too large to fit in target type");
}

}  // namespace
}  // namespace zelkd::core::sys_graph::objects::host
