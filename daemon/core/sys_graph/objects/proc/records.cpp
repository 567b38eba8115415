/*
 * Turns the text of a process's stat, status, io, schedstat and command line files into typed
 * records, without touching the file system. Small helpers check digits, trim and split. The
 * number readers build on them, and the parsers at the end of each section combine both. For stat
 * and status, a constant table gives row by row the name and the form of each value, and the row
 * number is also the value's index in the record, so table order and record layout must change
 * together. The record parsers answer nullopt for malformed or incomplete text, which a caller can
 * tell apart from a failed read.
 */
#include "daemon/core/sys_graph/objects/proc/records.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>

#include "common/text/utf8.hpp"

namespace zelkd::core::sys_graph::objects::proc {

namespace {

// Empty text is refused, so a lone sign or a missing value is not read as zero. With both flags
// set, `octal` wins, because it is tested first.
bool all_digits(std::string_view s, bool hex = false, bool octal = false) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    if (octal) return c >= '0' && c <= '7';
    if (hex) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    return c >= '0' && c <= '9';
  });
}

// The text after an optional leading '+'; with `allow_minus`, a leading '-' stays for the caller.
template <typename T>
std::optional<T> parse_radix(std::string_view text, int base, bool allow_minus) {
  // At most one sign is taken: after a '+' has been removed, a '-' is no longer looked for, so
  // "+-5" reaches the digit check and fails.
  bool negative = false;
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  } else if (allow_minus && !text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  // Checking the characters first rejects blanks, a second sign and a prefix such as "0x".
  if (!all_digits(text, base == 16, base == 8)) return std::nullopt;
  // Parse the magnitude unsigned, then apply the sign within T's range.
  std::uint64_t magnitude = 0;
  // The text holds nothing but digits of the base by now, so what can still fail is a magnitude
  // beyond 64 bits, which from_chars reports through `ec`.
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  if (negative) {
    // The magnitude of the lowest value of a signed T is one more than its highest: for a 32-bit T
    // the limit is 2147483648. The sum is made in 64 unsigned bits, so it does not overflow for
    // std::int64_t either. The callers here allow a minus with signed types alone.
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1;
    if (magnitude > limit) return std::nullopt;
    // "-2147483648" in 32 bits ends here: its magnitude does not fit T as a positive number, so it
    // cannot be cast and negated like the smaller ones below.
    if (magnitude == limit) return std::numeric_limits<T>::min();
    return static_cast<T>(-static_cast<T>(magnitude));
  }
  // A narrower T is range-checked here, since the digits were read as 64 bits: "4294967296" is
  // refused for a 32-bit unsigned T, not wrapped to 0.
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
  return static_cast<T>(magnitude);
}

// Unicode white space as a status value may be padded with: ASCII, NEL, NBSP and the spaces of
// the General Punctuation and CJK blocks.
std::size_t white_at(std::string_view s, std::size_t i) {
  // The answer is the length in bytes of the white space that starts at `i`, or 0 if there is
  // none. `i` must lie inside `s`, as the byte is read without a check.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto rest = s.substr(i);
  // These encode to two or three bytes in UTF-8. A new entry of four bytes would also need a
  // longer search at the tail in trim_unicode, which tries three at most.
  static constexpr std::array<std::string_view, 20> kWide{
      "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
      "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
      "\u2028", "\u2029", "\u202f", "\u205f", "\u3000", "\u3000"};
  for (auto w : kWide) {
    if (rest.starts_with(w)) return w.size();
  }
  return 0;
}

// The result is a view into the caller's text, not a copy, and it is empty when the text is all
// white space.
std::string_view trim_unicode(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    const std::size_t n = white_at(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  // Trailing: test each possible start of a white-space sequence of up to three bytes.
  for (bool again = true; again && !s.empty();) {
    again = false;
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      const std::size_t at = s.size() - len;
      // The length must match exactly. For "a x" and a length of 2, white_at finds the blank and
      // answers 1, so the "x" behind it is not cut off.
      if (white_at(s, at) == len) {
        s.remove_suffix(len);
        again = true;
        break;
      }
    }
  }
  return s;
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Runs of white space count as one separator and yield no empty items, so blank text gives an
// empty list. The items are views into `s`, which must outlive them.
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_ascii_space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_ascii_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Unlike split_ws, this keeps empty items: "a,,b" gives "a", "" and "b", a trailing separator
// gives a last empty item, and empty text gives one empty item. The result therefore has at least
// one element, and callers must handle the empty ones themselves.
std::vector<std::string_view> split_on(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

// Reads a decimal integer of `kind`: one optional leading '+', or '-' where the kind is signed,
// then digits only, within the range of the kind.
std::optional<Number> parse_decimal(std::string_view text, NumKind kind) {
  // Signed kinds are widened to std::int64_t and unsigned ones to std::uint64_t after the range
  // check of their own width. Code that takes the number out again depends on this: parse_stat and
  // the id lists get a std::int64_t from an I32.
  switch (kind) {
    case NumKind::I32:
      if (auto v = parse_radix<std::int32_t>(text, 10, true)) return Number(std::int64_t{*v});
      return std::nullopt;
    case NumKind::U32:
      if (auto v = parse_radix<std::uint32_t>(text, 10, false)) return Number(std::uint64_t{*v});
      return std::nullopt;
    case NumKind::I64:
      if (auto v = parse_radix<std::int64_t>(text, 10, true)) return Number(*v);
      return std::nullopt;
    case NumKind::U64:
      if (auto v = parse_radix<std::uint64_t>(text, 10, false)) return Number(*v);
      return std::nullopt;
  }
  return std::nullopt;
}

// A minus sign or a number beyond 64 bits gives nullopt. The signal queue pair, io and schedstat
// are read through this.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  return parse_radix<std::uint64_t>(text, 10, false);
}

// --- stat ---------------------------------------------------------------------------------------

const std::array<StatFieldInfo, kStatValues> kStatFields{{
    {"ppid", NumKind::I32, "Parent PID (PPID) of the process."},
    {"pgrp", NumKind::I32, "Process group ID."},
    {"session", NumKind::I32, "Session ID the process belongs to."},
    {"tty_nr", NumKind::I32,
     "Controlling terminal of the process (encoded device number).\n\nMajor and minor device "
     "numbers can be decoded from this value."},
    {"tpgid", NumKind::I32, "Foreground process group ID for the terminal."},
    {"flags", NumKind::U32,
     "Kernel flags word of the process.\n\nSee PF_* constants in `include/linux/sched.h` for bit "
     "meanings."},
    {"minflt", NumKind::U64, "Minor page faults (no I/O) made by the process."},
    {"cminflt", NumKind::U64, "Minor page faults made by waited-for children."},
    {"majflt", NumKind::U64, "Major page faults (required I/O) made by the process."},
    {"cmajflt", NumKind::U64, "Major page faults made by waited-for children."},
    {"utime", NumKind::U64,
     "Time scheduled in user mode, in clock ticks.\n\nIncludes time spent running virtual CPUs "
     "(`guest_time`)."},
    {"stime", NumKind::U64, "Time scheduled in kernel mode, in clock ticks."},
    {"cutime", NumKind::I64,
     "User-mode time for waited-for children, in clock ticks.\n\nAlso includes their "
     "`cguest_time`."},
    {"cstime", NumKind::I64, "Kernel-mode time for waited-for children, in clock ticks."},
    {"priority", NumKind::I64,
     "Scheduling priority or nice value depending on scheduling policy.\n\nReal-time processes: "
     "negated scheduling priority minus one.\nNon-real-time: kernel-internal representation of "
     "the nice value."},
    {"nice", NumKind::I64, "Nice value: 19 (low priority) to -20 (high priority)."},
    {"num_threads", NumKind::I64, "Number of threads in this process.\n\nIntroduced in Linux 2.6."},
    {"itrealvalue", NumKind::I64,
     "Jiffies until the next SIGALRM.\n\nDeprecated since Linux 2.6.17; hardcoded to 0."},
    {"starttime", NumKind::U64,
     "Time the process started after system boot (in clock ticks).\n\nDivide by "
     "`sysconf(_SC_CLK_TCK)` to get seconds."},
    {"vsize", NumKind::U64, "Virtual memory size in bytes."},
    {"rss", NumKind::U64, "Resident Set Size (RSS): number of pages in physical memory."},
    {"rsslim", NumKind::U64, "Current soft limit on RSS (resident set size) in bytes."},
    {"startcode", NumKind::U64, "Address above which program text can run."},
    {"endcode", NumKind::U64, "Address below which program text can run."},
    {"startstack", NumKind::U64, "Stack bottom address."},
    {"kstkesp", NumKind::U64, "Current ESP (stack pointer)."},
    {"kstkeip", NumKind::U64, "Current EIP (instruction pointer)."},
    {"signal", NumKind::U64, "Bitmap of pending signals (decimal representation)."},
    {"blocked", NumKind::U64, "Bitmap of blocked signals."},
    {"sigignore", NumKind::U64, "Bitmap of ignored signals."},
    {"sigcatch", NumKind::U64, "Bitmap of caught signals."},
    {"wchan", NumKind::U64, "Address in kernel where process is sleeping."},
    {"nswap", NumKind::U64, "Number of pages swapped (not maintained)."},
    {"cnswap", NumKind::U64, "Cumulative swap count for children (not maintained)."},
    {"exit_signal", NumKind::I32,
     "Signal to send to parent on death.\n\nAvailable since Linux 2.1.22."},
    {"processor", NumKind::I32,
     "Last processor the task was executed on.\n\nAvailable since Linux 2.2.8."},
    {"rt_priority", NumKind::U32,
     "Real-time scheduling priority (1\u201399 for RT, 0 for non-RT)."},
    {"policy", NumKind::U32,
     "Scheduling policy (`SCHED_OTHER`, `SCHED_FIFO`, etc.).\n\nSee `sched_setscheduler(2)` and "
     "`linux/sched.h`."},
    {"delayacct_blkio_ticks", NumKind::U64, "Aggregated block I/O delay in clock ticks."},
    {"guest_time", NumKind::U64, "Guest time for virtual CPUs in clock ticks."},
    {"cguest_time", NumKind::I64, "Guest time of child processes in clock ticks."},
    {"start_data", NumKind::U64, "Address above which initialized + uninitialized data reside."},
    {"end_data", NumKind::U64, "Address below which initialized + uninitialized data reside."},
    {"start_brk", NumKind::U64, "Start of heap (can be expanded with `brk(2)`)."},
    {"arg_start", NumKind::U64, "Start address of command-line args (`argv`)."},
    {"arg_end", NumKind::U64, "End address of command-line args."},
    {"env_start", NumKind::U64, "Start address of process environment."},
    {"env_end", NumKind::U64, "End address of process environment."},
    {"exit_code", NumKind::I32, "Exit code returned via `waitpid(2)` or similar."},
}};

// The search stops at `present`, so a field that the line was too short to hold answers nullopt,
// just like an unknown name, and not a value that was never read.
std::optional<Number> StatRecord::value(std::string_view name) const {
  for (std::size_t i = 0; i < present; ++i) {
    if (kStatFields[i].name == name) return values[i];
  }
  return std::nullopt;
}

// Reads one line of the form "12 (name) S 1 2 ...": pid, name in parentheses, state, then the
// numbers in the order of kStatFields. The strings kept in the record are copies, because the
// decoded text they are cut from is local.
std::optional<StatRecord> parse_stat(std::string_view bytes) {
  const std::string decoded = common::text::to_lossy_utf8(bytes);
  std::string_view text = decoded;
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);

  // The name may itself contain blanks and parentheses, so it spans from the first "(" to the last
  // ")": "12 (a) b) S 1" has the name "a) b". Splitting the whole line on blanks would shift every
  // later value.
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  // The pid needs the blank before "(", and the rest needs the character after ")": a line
  // without either is incomplete and must not be read past its ends.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
      open < 2 || close + 1 >= text.size()) {
    return std::nullopt;
  }
  StatRecord r;
  // The character before "(" is left out. In "12 (a) S" the parenthesis is at index 3, so the
  // first two characters, "12", are the pid.
  auto pid = parse_decimal(text.substr(0, open - 1), NumKind::I32);
  if (!pid) return std::nullopt;
  r.pid = static_cast<std::int32_t>(std::get<std::int64_t>(*pid));
  r.comm = std::string(text.substr(open + 1, close - open - 1));

  // Past ")" and the one character (normally a blank) after it.
  std::size_t rest_at = close + 1;
  const std::size_t sep = common::text::utf8_sequence_length(text, rest_at);
  // The step covers a whole UTF-8 sequence, so that the rest does not begin in the middle of a
  // character. A length of 0 still moves on by one byte.
  rest_at += sep == 0 ? 1 : sep;
  // The start is capped at the end of the text because substr throws for a position beyond it.
  // Splitting on single blanks means that a doubled blank gives an empty token, which fails as a
  // state or as a number.
  const auto tokens = split_on(text.substr(std::min(rest_at, text.size())), ' ');
  if (tokens.empty() || tokens[0].empty()) return std::nullopt;
  const std::size_t first = common::text::utf8_sequence_length(tokens[0], 0);
  if (first == 0) return std::nullopt;
  // Just the first character of the token is kept as the state.
  r.state = std::string(tokens[0].substr(0, first));

  // Token 0 is the state, so value i comes from token i + 1. Tokens after the last known field are
  // ignored.
  for (std::size_t i = 0; i < kStatValues; ++i) {
    if (i + 1 >= tokens.size()) {
      // A line may end early once the required values are there, and the loop then stops with a
      // shorter record. Ending before that makes the whole line incomplete.
      if (i < kStatRequiredValues) return std::nullopt;
      break;
    }
    auto v = parse_decimal(tokens[i + 1], kStatFields[i].kind);
    if (!v) return std::nullopt;
    r.values[i] = *v;
    // Counts the values read so far without a gap. A line with 34 numbers ends with `present` at
    // 34, and "cnswap", the 34th field, is the last one that value() can find.
    r.present = i + 1;
  }
  return r;
}

// --- status -------------------------------------------------------------------------------------

namespace {

using F = StatusForm;

}  // namespace

// Each row gives the record's name, the key in the file, the form of the text and whether a
// missing line fails the parse. The UidGid rows add which of the line's four numbers they take, so
// four rows share the "Uid" line and four the "Gid" line.
const std::array<StatusFieldInfo, kStatusFields> kStatusFieldInfos{{
    {"name", "Name", F::Text, true},
    {"umask", "Umask", F::Octal, false},
    {"state", "State", F::Text, true},
    {"tgid", "Tgid", F::I32, true},
    {"ngid", "Ngid", F::I32, false},
    {"pid", "Pid", F::I32, true},
    {"ppid", "PPid", F::I32, true},
    {"tracerpid", "TracerPid", F::I32, true},
    {"ruid", "Uid", F::UidGid, true, 0},
    {"euid", "Uid", F::UidGid, true, 1},
    {"suid", "Uid", F::UidGid, true, 2},
    {"fuid", "Uid", F::UidGid, true, 3},
    {"rgid", "Gid", F::UidGid, true, 0},
    {"egid", "Gid", F::UidGid, true, 1},
    {"sgid", "Gid", F::UidGid, true, 2},
    {"fgid", "Gid", F::UidGid, true, 3},
    {"fdsize", "FDSize", F::U32, true},
    {"groups", "Groups", F::IdList, true},
    {"nstgid", "NStgid", F::IdList, false},
    {"nspid", "NSpid", F::IdList, false},
    {"nspgid", "NSpgid", F::IdList, false},
    {"nssid", "NSsid", F::IdList, false},
    {"vmpeak", "VmPeak", F::Kib, false},
    {"vmsize", "VmSize", F::Kib, false},
    {"vmlck", "VmLck", F::Kib, false},
    {"vmpin", "VmPin", F::Kib, false},
    {"vmhwm", "VmHWM", F::Kib, false},
    {"vmrss", "VmRSS", F::Kib, false},
    {"rssanon", "RssAnon", F::Kib, false},
    {"rssfile", "RssFile", F::Kib, false},
    {"rssshmem", "RssShmem", F::Kib, false},
    {"vmdata", "VmData", F::Kib, false},
    {"vmstk", "VmStk", F::Kib, false},
    {"vmexe", "VmExe", F::Kib, false},
    {"vmlib", "VmLib", F::Kib, false},
    {"vmpte", "VmPTE", F::Kib, false},
    {"vmswap", "VmSwap", F::Kib, false},
    {"hugetlbpages", "HugetlbPages", F::Kib, false},
    {"threads", "Threads", F::U64, true},
    {"sigq", "SigQ", F::SigQ, true},
    {"sigpnd", "SigPnd", F::Hex, true},
    {"shdpnd", "ShdPnd", F::Hex, true},
    {"sigblk", "SigBlk", F::Hex, true},
    {"sigign", "SigIgn", F::Hex, true},
    {"sigcgt", "SigCgt", F::Hex, true},
    {"capinh", "CapInh", F::Hex, true},
    {"capprm", "CapPrm", F::Hex, true},
    {"capeff", "CapEff", F::Hex, true},
    {"capbnd", "CapBnd", F::Hex, false},
    {"capamb", "CapAmb", F::Hex, false},
    {"nonewprivs", "NoNewPrivs", F::U64, false},
    {"seccomp", "Seccomp", F::U32, false},
    {"speculation_store_bypass", "Speculation_Store_Bypass", F::Text, false},
    {"cpus_allowed", "Cpus_allowed", F::MaskWords, false},
    {"cpus_allowed_list", "Cpus_allowed_list", F::RangeList, false},
    {"mems_allowed", "Mems_allowed", F::MaskWords, false},
    {"mems_allowed_list", "Mems_allowed_list", F::RangeList, false},
    {"voluntary_ctxt_switches", "voluntary_ctxt_switches", F::U64, false},
    {"nonvoluntary_ctxt_switches", "nonvoluntary_ctxt_switches", F::U64, false},
    {"core_dumping", "CoreDumping", F::Flag, false},
    {"thp_enabled", "THP_enabled", F::Flag, false},
}};

// The pointer leads into this record and must not outlive it. Null means an unknown name. A known
// field whose line was missing still gives a pointer, to the value that parse_status left as it
// was.
const StatusValue* StatusRecord::value(std::string_view name) const {
  for (std::size_t i = 0; i < kStatusFields; ++i) {
    if (kStatusFieldInfos[i].name == name) return &values[i];
  }
  return nullptr;
}

namespace {

// Converts one value that parse_status has already trimmed. Nullopt means that the text does not
// fit the form, and the caller decides whether that fails the whole record.
std::optional<StatusValue> read_status_value(const StatusFieldInfo& info, std::string_view v) {
  auto num = [](std::optional<Number> n) -> std::optional<StatusValue> {
    if (!n) return std::nullopt;
    return StatusValue(*n);
  };
  switch (info.form) {
    case F::Text:
      return StatusValue(std::string(v));
    case F::I32:
      return num(parse_decimal(v, NumKind::I32));
    case F::U32:
      return num(parse_decimal(v, NumKind::U32));
    case F::U64:
      return num(parse_decimal(v, NumKind::U64));
    case F::Hex:
      // The digits are read without a "0x" prefix: "0000000000000101" gives 257.
      if (auto h = parse_radix<std::uint64_t>(v, 16, false)) return StatusValue(Number(*h));
      return std::nullopt;
    case F::Octal:
      // "0022" gives 18. The number is read in 32 bits but stored as 64, like the other unsigned
      // ones.
      if (auto o = parse_radix<std::uint32_t>(v, 8, false)) {
        return StatusValue(Number(std::uint64_t{*o}));
      }
      return std::nullopt;
    case F::Kib: {
      std::string s(v);
      // The unit is removed and the number is not scaled: "1234 kB" gives 1234, still in kB. A
      // value without the unit is accepted as well.
      for (std::size_t at; (at = s.find(" kB")) != std::string::npos;) s.erase(at, 3);
      return num(parse_decimal(s, NumKind::U64));
    }
    case F::IdList: {
      // An empty value is valid here and gives an empty list, while one item that is not a 32-bit
      // number fails the whole value.
      std::vector<std::int64_t> ids;
      for (auto item : split_ws(v)) {
        auto n = parse_decimal(item, NumKind::I32);
        if (!n) return std::nullopt;
        ids.push_back(std::get<std::int64_t>(*n));
      }
      return StatusValue(std::move(ids));
    }
    case F::UidGid: {
      const auto items = split_ws(v);
      // All four numbers must be there, whichever one the row wants. The check also keeps
      // `info.item`, 0 to 3 in the table, inside the list: from "0 1 2 3", the row with item 1
      // takes 1.
      if (items.size() < 4) return std::nullopt;
      return num(parse_decimal(items[info.item], NumKind::U32));
    }
    case F::SigQ: {
      // "3/127" gives the pair 3 and 127. Both halves must be numbers, and a further part after a
      // second slash is ignored.
      const auto items = split_on(v, '/');
      if (items.size() < 2) return std::nullopt;
      auto queued = parse_u64(items[0]);
      auto limit = parse_u64(items[1]);
      if (!queued || !limit) return std::nullopt;
      return StatusValue(std::pair{*queued, *limit});
    }
    case F::MaskWords: {
      std::vector<std::uint64_t> words;
      // Words keep the order of the file, and each must fit 32 bits: "1,ffffffff" gives 1, then
      // 4294967295. An empty value fails, since split_on still yields one empty item.
      for (auto item : split_on(v, ',')) {
        auto w = parse_radix<std::uint32_t>(item, 16, false);
        if (!w) return std::nullopt;
        words.push_back(*w);
      }
      return StatusValue(std::move(words));
    }
    case F::RangeList: {
      std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
      for (auto item : split_on(v, ',')) {
        const std::size_t dash = item.find('-');
        // Without a dash, `dash` is npos and substr takes the whole item, which then serves as
        // both ends: "0-3,8" gives the pairs (0, 3) and (8, 8).
        const auto a = parse_radix<std::uint32_t>(item.substr(0, dash), 10, false);
        const auto b = dash == std::string_view::npos
                           ? a
                           : parse_radix<std::uint32_t>(item.substr(dash + 1), 10, false);
        if (!a || !b) return std::nullopt;
        ranges.emplace_back(*a, *b);
      }
      return StatusValue(std::move(ranges));
    }
    case F::Flag:
      // Text other than "1" reads as false, so this form cannot fail.
      return StatusValue(v == "1");
  }
  return std::nullopt;
}

}  // namespace

// Works in two passes: first every line is split into key and value, then the table picks out its
// rows. The order of lines in the file therefore does not matter, and keys that the table does not
// know are ignored.
std::optional<StatusRecord> parse_status(std::string_view bytes) {
  const std::string decoded = common::text::to_lossy_utf8(bytes);
  // Keys and values are views into `decoded`, which has to stay alive and unchanged until the
  // second pass is done.
  std::map<std::string_view, std::string_view, std::less<>> pairs;
  for (auto line : split_on(decoded, '\n')) {
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    // A non-empty line without a colon rejects the whole text, even if all the required fields are
    // present.
    if (colon == std::string_view::npos) return std::nullopt;
    // The line is cut at its first colon, so a value may contain more of them: "Name:\ta:b" gives
    // "a:b". If a key appears twice, the later line wins.
    pairs[line.substr(0, colon)] = trim_unicode(line.substr(colon + 1));
  }
  StatusRecord r;
  for (std::size_t i = 0; i < kStatusFields; ++i) {
    const auto& info = kStatusFieldInfos[i];
    const auto it = pairs.find(std::string_view(info.key));
    if (it == pairs.end()) {
      // A missing optional line leaves its value unset and the parse goes on.
      if (info.required) return std::nullopt;
      continue;
    }
    auto v = read_status_value(info, it->second);
    if (!v) {
      // The two range lists are the one fault absorbed: that value alone goes absent.
      if (info.form == F::RangeList) continue;
      return std::nullopt;
    }
    r.values[i] = std::move(*v);
  }
  return r;
}

// --- io and schedstat ---------------------------------------------------------------------------

std::optional<IoRecord> parse_io(std::string_view bytes) {
  // The keys are views into the caller's bytes, which suffices because the record takes over
  // nothing but numbers.
  std::map<std::string_view, std::uint64_t, std::less<>> pairs;
  for (auto line : split_on(bytes, '\n')) {
    // Lines without a blank are skipped, among them the empty item after the final newline. A line
    // that does have a blank must hold a key and a number, or the parse fails.
    if (line.empty() || line.find(' ') == std::string_view::npos) continue;
    const auto tokens = split_ws(line);
    if (tokens.size() < 2) return std::nullopt;
    auto v = parse_u64(tokens[1]);
    if (!v) return std::nullopt;
    // Drops the last character of the key, normally its colon: "rchar: 1" is stored as "rchar".
    // split_ws yields no empty tokens, so the subtraction cannot go below zero.
    pairs[tokens[0].substr(0, tokens[0].size() - 1)] = *v;
  }
  IoRecord r;
  for (std::size_t i = 0; i < kIoFields.size(); ++i) {
    const auto it = pairs.find(std::string_view(kIoFields[i]));
    // Every listed counter is required, so "rchar: 1" alone is incomplete. Other keys in the file
    // are ignored.
    if (it == pairs.end()) return std::nullopt;
    r.values[i] = it->second;
  }
  return r;
}

std::optional<SchedstatRecord> parse_schedstat(std::string_view bytes) {
  const auto tokens = split_ws(bytes);
  // Three numbers are needed, so "1 2" is incomplete. Anything after the third is ignored without
  // being checked.
  if (tokens.size() < 3) return std::nullopt;
  SchedstatRecord r;
  for (std::size_t i = 0; i < 3; ++i) {
    auto v = parse_u64(tokens[i]);
    if (!v) return std::nullopt;
    r.values[i] = *v;
  }
  return r;
}

// Arguments are separated by NUL bytes. Empty parts are dropped, which removes the one after the
// final NUL but also arguments that really were empty, so positions can differ from the process's
// own argv. Empty input gives an empty list, not an error.
std::vector<std::string> split_cmdline(std::string_view bytes) {
  std::vector<std::string> args;
  for (auto part : split_on(bytes, '\0')) {
    // Decoding comes after the split, one argument at a time, so an invalid byte affects its own
    // argument alone: the bytes "a", NUL, 0xfe, NUL give "a" and one replacement character.
    if (!part.empty()) args.push_back(common::text::to_lossy_utf8(part));
  }
  return args;
}

}  // namespace zelkd::core::sys_graph::objects::proc
