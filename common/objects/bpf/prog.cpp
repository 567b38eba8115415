/*
 * Turns a loaded BPF program into a record, keeps its latest run statistics and converts both to
 * JSON and back. It also holds the name tables for program, attach and map types, and the time
 * helpers that the map record uses too. A record is made once from libbpf and the kernel; each
 * later sample replaces the statistics and carries the totals of the sample before along, so a
 * reader can work out rates from one record. Writers refuse a bad path or time before they write
 * anything.
 */
#include "common/objects/bpf/prog.hpp"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include <array>
#include <limits>

#include "common/objects/bpf/record_json.hpp"
#include "common/text/utf8.hpp"
#include "common/traits/error_table.hpp"

namespace common::objects::bpf {
namespace {

namespace json = common::json;

// The index is the kernel's bpf_prog_type number, so the order is fixed and a new name may go only
// at the end: 6 must stay "Xdp". The size has to grow with the list, and a size larger than the
// list would leave empty names at the end.
constexpr std::array<std::string_view, 32> kProgTypes = {"Unspec",
                                                         "SocketFilter",
                                                         "Kprobe",
                                                         "SchedCls",
                                                         "SchedAct",
                                                         "Tracepoint",
                                                         "Xdp",
                                                         "PerfEvent",
                                                         "CgroupSkb",
                                                         "CgroupSock",
                                                         "LwtIn",
                                                         "LwtOut",
                                                         "LwtXmit",
                                                         "SockOps",
                                                         "SkSkb",
                                                         "CgroupDevice",
                                                         "SkMsg",
                                                         "RawTracepoint",
                                                         "CgroupSockAddr",
                                                         "LwtSeg6local",
                                                         "LircMode2",
                                                         "SkReuseport",
                                                         "FlowDissector",
                                                         "CgroupSysctl",
                                                         "RawTracepointWritable",
                                                         "CgroupSockopt",
                                                         "Tracing",
                                                         "StructOps",
                                                         "Ext",
                                                         "Lsm",
                                                         "SkLookup",
                                                         "Syscall"};

// Indexed by the kernel's bpf_attach_type number. There is no "Unspec" entry here: 0 is a real
// attach type, so a program whose expected attach type was left at 0 is shown as
// "CgroupInetIngress".
constexpr std::array<std::string_view, 42> kAttachTypes = {"CgroupInetIngress",
                                                           "CgroupInetEgress",
                                                           "CgroupInetSockCreate",
                                                           "CgroupSockOps",
                                                           "SkSkbStreamParser",
                                                           "SkSkbStreamVerdict",
                                                           "CgroupDevice",
                                                           "SkMsgVerdict",
                                                           "CgroupInet4Bind",
                                                           "CgroupInet6Bind",
                                                           "CgroupInet4Connect",
                                                           "CgroupInet6Connect",
                                                           "CgroupInet4PostBind",
                                                           "CgroupInet6PostBind",
                                                           "CgroupUdp4Sendmsg",
                                                           "CgroupUdp6Sendmsg",
                                                           "LircMode2",
                                                           "FlowDissector",
                                                           "CgroupSysctl",
                                                           "CgroupUdp4Recvmsg",
                                                           "CgroupUdp6Recvmsg",
                                                           "CgroupGetsockopt",
                                                           "CgroupSetsockopt",
                                                           "TraceRawTp",
                                                           "TraceFentry",
                                                           "TraceFexit",
                                                           "ModifyReturn",
                                                           "LsmMac",
                                                           "TraceIter",
                                                           "CgroupInet4Getpeername",
                                                           "CgroupInet6Getpeername",
                                                           "CgroupInet4Getsockname",
                                                           "CgroupInet6Getsockname",
                                                           "XdpDevmap",
                                                           "CgroupInetSockRelease",
                                                           "XdpCpumap",
                                                           "SkLookup",
                                                           "Xdp",
                                                           "SkSkbVerdict",
                                                           "SkReuseportSelect",
                                                           "SkReuseportSelectOrMigrate",
                                                           "PerfEvent"};

// Indexed by the kernel's bpf_map_type number; 27, for example, is "RingBuf". These words are
// written to the JSON as map_type, so changing one changes what clients of the JSON see.
constexpr std::array<std::string_view, 32> kMapTypes = {"Unspec",
                                                        "Hash",
                                                        "Array",
                                                        "ProgArray",
                                                        "PerfEventArray",
                                                        "PercpuHash",
                                                        "PercpuArray",
                                                        "StackTrace",
                                                        "CgroupArray",
                                                        "LruHash",
                                                        "LruPercpuHash",
                                                        "LpmTrie",
                                                        "ArrayOfMaps",
                                                        "HashOfMaps",
                                                        "Devmap",
                                                        "Sockmap",
                                                        "Cpumap",
                                                        "Xskmap",
                                                        "Sockhash",
                                                        "CgroupStorage",
                                                        "ReuseportSockarray",
                                                        "PercpuCgroupStorage",
                                                        "Queue",
                                                        "Stack",
                                                        "SkStorage",
                                                        "DevmapHash",
                                                        "StructOps",
                                                        "RingBuf",
                                                        "InodeStorage",
                                                        "TaskStorage",
                                                        "BloomFilter",
                                                        "UserRingBuf"};

// The array's own size is the bound, so a number from a newer kernel, such as 32 for a map type,
// gives "Unknown" and not a read past the end. The views point at string literals and stay valid
// for the whole run.
template <std::size_t N>
std::string_view lookup(const std::array<std::string_view, N>& names, std::uint32_t n) {
  return n < N ? names[n] : std::string_view("Unknown");
}

constexpr std::uint64_t kNanosPerSec = 1'000'000'000;

}  // namespace

std::string_view prog_type_name(std::uint32_t prog_type) { return lookup(kProgTypes, prog_type); }
std::string_view attach_type_name(std::uint32_t attach_type) {
  return lookup(kAttachTypes, attach_type);
}
std::string_view map_type_name(std::uint32_t map_type) { return lookup(kMapTypes, map_type); }

std::optional<unsigned __int128> elapsed_ns(WallTime from, WallTime to) {
  // Equal times are no step backwards: they give a period of 0, not an empty result.
  if (to < from) return std::nullopt;
  // Both points are signed 64-bit nanosecond counts; their difference fits an unsigned 64-bit one.
  const auto a = static_cast<std::uint64_t>(from.time_since_epoch().count());
  const auto b = static_cast<std::uint64_t>(to.time_since_epoch().count());
  // The subtraction is done on unsigned values because the signed one could overflow when the two
  // times have different signs. Wrapping still gives the right distance: from -5 to 10 the first
  // becomes 2^64 - 5, and 10 minus that is 15.
  return static_cast<unsigned __int128>(b - a);
}

// The object must be loaded first, since a program that is not in the kernel has no descriptor and
// gives no record. Only the id is taken from the kernel; the other members come from libbpf's view
// of the program and from the caller.
std::optional<Prog> Prog::from_bpf_program(const struct bpf_program* prog,
                                           std::optional<std::filesystem::path> pinned_path) {
  const int fd = bpf_program__fd(prog);
  if (fd < 0) return std::nullopt;
  // The kernel also reads this struct: its pointer and length members ask for extra data such as
  // instructions or map ids. All zero asks for none of it.
  struct bpf_prog_info info = {};
  // Goes in as the size of our struct and comes back as the number of bytes filled in. A kernel
  // with a shorter struct leaves the rest at 0.
  std::uint32_t len = sizeof info;
  if (bpf_prog_get_info_by_fd(fd, &info, &len) != 0) return std::nullopt;
  Prog p;
  p.id = info.id;
  const char* name = bpf_program__name(prog);
  const char* section = bpf_program__section_name(prog);
  // A std::string must not be built from a null pointer, so a missing name or section becomes
  // empty text.
  p.name = name != nullptr ? name : "";
  p.section = section != nullptr ? section : "";
  p.prog_type = std::string(prog_type_name(static_cast<std::uint32_t>(bpf_program__type(prog))));
  p.attach_type = std::string(
      attach_type_name(static_cast<std::uint32_t>(bpf_program__expected_attach_type(prog))));
  p.autoload = bpf_program__autoload(prog);
  p.log_level = bpf_program__log_level(prog);
  p.flags = bpf_program__flags(prog);
  // The descriptor is not duplicated: it stays libbpf's and is closed with the object, so the
  // number in the record must not be closed, nor used after that.
  p.fd = fd;
  p.pinned_path = std::move(pinned_path);
  return p;
}

// Replaces the stored sample by a new one and links it to the one before. With 5 runs and 700 ns
// stored at time 1,000, a call at 4,000 with 8 runs and 1,000 ns stores a period of 3,000 and
// previous totals of 5 and 700, which makes 3 runs taking 300 ns in that period. The totals
// themselves are not compared, so a lower one is stored as it is.
const ProgStats* Prog::push_stats_at(WallTime now, std::uint64_t run_count,
                                     std::uint64_t runtime_ns) {
  ProgStats next;
  // The first sample has nothing to be measured against, so its period and previous totals keep
  // their defaults.
  if (stats) {
    auto period = elapsed_ns(stats->now, now);
    // When the clock went back, the old sample stays whole, because the new one has been built
    // only in `next` so far. The caller gets null and these totals are dropped; the next good
    // sample measures from the old one.
    if (!period) return nullptr;
    next.period_ns = *period;
    next.prev_run_count = stats->run_count;
    next.prev_runtime_ns = stats->runtime_ns;
  }
  next.run_count = run_count;
  next.runtime_ns = runtime_ns;
  next.now = now;
  stats = next;
  // Points into this record, so the next accepted sample overwrites what the caller sees through
  // it.
  return &*stats;
}

// Each row holds the value, its name and the message shown to people. A new WriteError needs a row
// here.
constexpr common::traits::ErrorRow<WriteError> kWriteErrorRows[] = {
    {WriteError::PathNotUtf8, "PathNotUtf8", "path contains invalid UTF-8 characters"},
    {WriteError::TimeBeforeEpoch, "TimeBeforeEpoch", "time is before the Unix epoch"},
};
// A table that breaks the rules of the error helper stops the build instead of giving a wrong text
// at run time.
static_assert(common::traits::plain_error_table_ok(kWriteErrorRows));
// The argument only selects this overload by its type; its value is not used, and the whole table
// is returned.
std::span<const common::traits::ErrorRow<WriteError>> error_rows(WriteError) {
  return kWriteErrorRows;
}

std::string_view to_string(WriteError e) { return common::traits::error_text(e); }

// Splits the nanosecond count into seconds and a rest: 1,700,000,000,000,000,001 becomes
// 1,700,000,000 s and 1 ns. The rest is below 1,000,000,000 and so fits 32 bits.
std::expected<json::SystemTime, WriteError> to_system_time(WallTime t) {
  const auto ns = t.time_since_epoch().count();
  // SystemTime gets unsigned seconds, which cannot express a time before the epoch. The epoch
  // itself, 0, is accepted.
  if (ns < 0) return std::unexpected(WriteError::TimeBeforeEpoch);
  const auto u = static_cast<std::uint64_t>(ns);
  return json::SystemTime{u / kNanosPerSec, static_cast<std::uint32_t>(u % kNanosPerSec)};
}

std::expected<void, WriteError> write_json(json::Writer& w, const ProgStats& s) {
  // Converted first, because once the object is opened an error would leave half of it in the
  // writer.
  auto now = to_system_time(s.now);
  if (!now) return std::unexpected(now.error());
  w.begin_object()
      .field("runtime_ns", s.runtime_ns)
      .field("run_count", s.run_count)
      .field("prev_run_count", s.prev_run_count)
      .field("prev_runtime_ns", s.prev_runtime_ns)
      .field("now", *now)
      .field("period_ns", s.period_ns)
      .end_object();
  return {};
}

std::expected<void, WriteError> write_json(json::Writer& w, const Prog& p) {
  // Checked before anything is written, so a failure leaves the writer as it was.
  if (p.pinned_path && !common::text::is_valid_utf8(p.pinned_path->native()))
    return std::unexpected(WriteError::PathNotUtf8);
  // The statistics writer fails for this reason only. Testing it here keeps the record from being
  // cut off in the middle and lets the call below ignore its result.
  if (p.stats && p.stats->now.time_since_epoch().count() < 0)
    return std::unexpected(WriteError::TimeBeforeEpoch);
  w.begin_object().field("id", p.id).key("name");
  // This text and the next three use the OS string form, not a plain JSON string, and read_prog
  // reads them with the matching function. Both sides have to change together.
  detail::write_os_string(w, p.name);
  w.key("section");
  detail::write_os_string(w, p.section);
  w.key("prog_type");
  detail::write_os_string(w, p.prog_type);
  w.key("attach_type");
  detail::write_os_string(w, p.attach_type);
  w.field("autoload", p.autoload)
      .field("log_level", p.log_level)
      .field("flags", p.flags)
      .field("fd", p.fd);
  w.key("pinned_path");
  detail::write_path(w, p.pinned_path);
  w.key("stats");
  if (p.stats) {
    (void)write_json(w, *p.stats);
  } else {
    // An absent value is written as null and its key is kept, so the written object has the same
    // keys each time.
    w.null();
  }
  w.end_object();
  return {};
}

std::expected<ProgStats, json::Error> read_prog_stats(const json::Value& v) {
  ProgStats s;
  // The position in this list is the number the switch below receives. Moving a name without
  // moving its case would store one counter in the place of another.
  json::RecordReader reader(
      "ProgStats",
      {"runtime_ns", "run_count", "prev_run_count", "prev_runtime_ns", "now", "period_ns"},
      json::KeyOrder::Ascending);
  auto ok = reader.read(
      v, [&](std::size_t field, const json::Value& x) -> std::expected<void, json::Error> {
        switch (field) {
          case 0:
            return json::assign(json::read_u64(x), s.runtime_ns);
          case 1:
            return json::assign(json::read_u64(x), s.run_count);
          case 2:
            return json::assign(json::read_u64(x), s.prev_run_count);
          case 3:
            return json::assign(json::read_u64(x), s.prev_runtime_ns);
          case 4:
            return json::assign(detail::read_wall_time(x), s.now);
          // Stands for position 5, period_ns. It is read as 128 bits wide, the width of the
          // member, while the counters are 64 bits.
          default:
            return json::assign(json::read_u128(x), s.period_ns);
        }
      });
  if (!ok) return std::unexpected(ok.error());
  // All six are required, the previous totals too: even a first sample is written with them.
  if (auto r = reader.require({0, 1, 2, 3, 4, 5}); !r) return std::unexpected(r.error());
  return s;
}

std::expected<Prog, json::Error> read_prog(const json::Value& v) {
  Prog p;
  // As with the statistics, the positions drive the switch, here from 0 for id to 10 for stats.
  json::RecordReader reader("Prog",
                            {"id", "name", "section", "prog_type", "attach_type", "autoload",
                             "log_level", "flags", "fd", "pinned_path", "stats"},
                            json::KeyOrder::Ascending);
  auto ok = reader.read(
      v, [&](std::size_t field, const json::Value& x) -> std::expected<void, json::Error> {
        switch (field) {
          case 0:
            return json::assign(json::read_u32(x), p.id);
          case 1:
            return json::assign(detail::read_os_string(x), p.name);
          case 2:
            return json::assign(detail::read_os_string(x), p.section);
          case 3:
            return json::assign(detail::read_os_string(x), p.prog_type);
          case 4:
            return json::assign(detail::read_os_string(x), p.attach_type);
          case 5:
            return json::assign(json::read_bool(x), p.autoload);
          case 6:
            return json::assign(json::read_u32(x), p.log_level);
          case 7:
            return json::assign(json::read_u32(x), p.flags);
          case 8:
            // Signed, like any descriptor. The number has a meaning only in the process that
            // loaded the program, so for a reader elsewhere it is information and not something to
            // use.
            return json::assign(json::read_i32(x), p.fd);
          case 9:
            return json::assign(detail::read_optional_path(x), p.pinned_path);
          default:
            // Null gives an empty member; an object goes through read_prog_stats, and an error in
            // it fails the whole record.
            return json::assign(json::read_optional<ProgStats>(x, read_prog_stats), p.stats);
        }
      });
  if (!ok) return std::unexpected(ok.error());
  // Positions 9 and 10, pinned_path and stats, are left out of the list: an object without them is
  // accepted and the members stay empty.
  if (auto r = reader.require({0, 1, 2, 3, 4, 5, 6, 7, 8}); !r) return std::unexpected(r.error());
  return p;
}

}  // namespace common::objects::bpf
