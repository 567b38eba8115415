#include "daemon/core/sys_graph/objects/host/host_objects.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#include "common/sync/blocking.hpp"
#include "common/text/utf8.hpp"
#include "daemon/core/sys_graph/contexts/contexts.hpp"
#include "daemon/core/sys_graph/objects/held_bytes.hpp"
#include "daemon/core/sys_graph/objects/host/readers.hpp"
#include "daemon/core/sys_graph/procfs/numbers.hpp"
#include "daemon/core/sys_graph/procfs/read_file.hpp"
#include "daemon/core/sys_graph/roots/sorted_set.hpp"
#include "daemon/core/sys_graph/scalars/units.hpp"
#include "daemon/core/sys_graph/streams/interval_stream.hpp"
#include "graphql/answer_bytes.hpp"

namespace zelkd::core::sys_graph::objects::host {

namespace {

using boost::asio::awaitable;
using graphql::Json;
using graphql::ResolveContext;
using graphql::Resolved;

struct HostObject {};

struct CpuObject {
  std::filesystem::path dir;
  std::shared_ptr<const ProcessorRecord> record;
};

struct CpuCoreObject {
  std::uint64_t core = 0;
  std::shared_ptr<const ProcessorRecord> record;
  // The core's sysfs directory, when it could be examined.
  std::optional<std::filesystem::path> reader;
};

struct CpuFreqObject {
  std::filesystem::path dir;  // the core's directory
};

template <typename T>
Resolved object(T value) {
  return owned_object(std::move(value));
}

template <typename T>
Resolved from(std::expected<T, ProcfsError> reading) {
  if (!reading) return Resolved::error(reading.error().display());
  return object(std::move(*reading));
}

Resolved optional_int(const std::optional<std::uint64_t>& v) {
  return v ? Resolved::leaf(Json(*v)) : Resolved::null();
}

const std::filesystem::path& proc_root(const ResolveContext& ctx) {
  return graph_data(ctx).paths.proc;
}

// The boot time is fixed for the life of the system: each thread reads it once. The value belongs
// to the file it was read from: a graph over another /proc root (a fixture) on the same thread
// must not answer this one's, so a different file is read again and replaces it.
std::expected<std::uint64_t, ProcfsError> boot_time(const std::filesystem::path& stat) {
  struct Cached {
    std::filesystem::path file;
    std::uint64_t btime = 0;
  };
  thread_local std::optional<Cached> cached;
  if (cached && cached->file == stat) return cached->btime;
  auto stats = read_kernel_stats(stat);
  if (!stats) return std::unexpected(std::move(stats.error()));
  cached = Cached{stat, stats->btime};
  return stats->btime;
}

// Metadata of a path, following links, on the blocking pool; any kind of entry counts.
awaitable<bool> entry_exists(std::filesystem::path path) {
  try {
    co_return co_await common::sync::blocking([path = std::move(path)] {
      struct stat st{};
      return ::stat(path.c_str(), &st) == 0;
    });
  } catch (const boost::system::system_error&) {
    throw;  // cancellation travels on
  } catch (...) {
    co_return false;
  }
}

// A cpufreq file's text, trimmed; nothing when it cannot be read or is not UTF-8.
awaitable<std::optional<std::string>> read_cpufreq(std::filesystem::path path) {
  try {
    co_return co_await common::sync::blocking(
        [path = std::move(path)]() -> std::optional<std::string> {
          auto text = read_proc_file(path);
          if (!text || !common::text::is_valid_utf8(*text)) return std::nullopt;
          return std::string(trim_unicode_space(*text));
        });
  } catch (const boost::system::system_error&) {
    throw;
  } catch (...) {
    co_return std::nullopt;
  }
}

// The names of `fields(names:)`, each once, in byte order: read once for each field of the
// document, whatever the number of cores it is resolved on. With what a core's object of them
// takes but for its values: the object and its keys.
struct FieldNames {
  explicit FieldNames(std::vector<std::string> given) : names(std::move(given)) {
    bytes = graphql::internal::answer_bytes::object(names.size());
    for (const auto& name : names.values())
      bytes += graphql::internal::answer_bytes::text(name.size());
  }
  SortedSet<std::string> names;
  std::size_t bytes = 0;
};

std::expected<std::shared_ptr<const void>, std::string> read_field_names(const Json& args) {
  std::vector<std::string> names;
  if (const auto it = args.find("names"); it != args.end() && it->is_array()) {
    names.reserve(it->size());
    for (const auto& name : *it) names.push_back(name.get<std::string>());
  }
  return std::make_shared<const FieldNames>(std::move(names));
}

// The most a core's object of `names` takes: its keys, and at most every value of the core's
// block (each name finds one value at most, the names being distinct), whichever names there are.
std::size_t field_values_bytes(const CpuCoreObject& core, const FieldNames& names) {
  std::size_t bytes = names.bytes;
  if (auto listing = core.record->listing(core.core)) {
    for (const auto& [key, value] : *listing)
      bytes += graphql::internal::answer_bytes::text(value.size());
  }
  for (const auto& [key, value] : core.record->common()) {
    bytes += graphql::internal::answer_bytes::text(value.size());
  }
  return bytes;
}

// The core's value of each name, null where its block has none. The names are distinct and in
// order, so each is appended to the object, not looked for among those before it.
Json field_values(const CpuCoreObject& core, const FieldNames& names) {
  Json out = Json::object();
  auto& members = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
  members.reserve(names.names.size());
  for (const auto& name : names.names.values()) {
    const auto value = core.record->lookup(core.core, name);
    members.emplace_back(name, value ? Json(std::string(*value)) : Json(nullptr));
  }
  return out;
}

// Names past this many take a millisecond or more to look up and write: they are looked up on
// the blocking pool, so that the runtime's thread is not held for as long as the list is.
constexpr std::size_t kFieldNamesOnRuntime = 4096;

awaitable<Resolved> cpufreq_number(const ResolveContext& ctx, const char* file) {
  auto text = co_await read_cpufreq(ctx.parent_as<CpuFreqObject>().dir / "cpufreq" / file);
  if (!text) co_return Resolved::null();
  auto value = parse_unsigned(*text, std::numeric_limits<std::uint64_t>::max());
  // A leading "-" is no number even before a zero; parse_unsigned refuses it as a digit.
  if (!value) co_return Resolved::null();
  co_return Resolved::leaf(Json(*value));
}

void register_host(SchemaParts& parts) {
  parts.add_type("Host",
                 "type Host {\n  uptime: Uptime!\n  page_size: Int!\n  ticks_per_second: Int!\n"
                 "  boot_time_secs: Int!\n}");
  parts.add_type("Uptime", "type Uptime {\n  uptime: Float!\n  idle: Float!\n}");
  parts.resolve_sync("Host", "uptime", [](const ResolveContext& ctx) {
    return from(read_uptime(proc_root(ctx) / "uptime"));
  });
  parts.resolve_sync("Host", "page_size",
                     [](const ResolveContext&) { return Resolved::leaf(Json(page_size())); });
  parts.resolve_sync("Host", "ticks_per_second", [](const ResolveContext&) {
    return Resolved::leaf(Json(clock_ticks_per_second()));
  });
  parts.resolve_sync("Host", "boot_time_secs", [](const ResolveContext& ctx) {
    auto btime = boot_time(proc_root(ctx) / "stat");
    return btime ? Resolved::leaf(Json(*btime)) : Resolved::error(btime.error().display());
  });
  parts.resolve_sync("Uptime", "uptime", [](const ResolveContext& ctx) {
    return Resolved::leaf(Json(ctx.parent_as<UptimeRecord>().uptime));
  });
  parts.resolve_sync("Uptime", "idle", [](const ResolveContext& ctx) {
    return Resolved::leaf(Json(ctx.parent_as<UptimeRecord>().idle));
  });
}

void register_kernel_stats(SchemaParts& parts) {
  parts.add_type("KernelStats",
                 "type KernelStats {\n  total: CpuTime!\n  cpu_time: [CpuTime!]!\n  ctxt: Int!\n"
                 "  btime: Int!\n  processes: Int!\n  procs_running: Int\n  procs_blocked: Int\n}");
  parts.add_type("CpuTime",
                 "type CpuTime {\n  user_ms: Int!\n  nice_ms: Int!\n  system_ms: Int!\n"
                 "  idle_ms: Int!\n  iowait_ms: Int\n  irq_ms: Int\n  softirq_ms: Int\n"
                 "  steal_ms: Int\n  guest_ms: Int\n  guest_nice_ms: Int\n}");
  parts.resolve_sync("KernelStats", "total", [](const ResolveContext& ctx) {
    return object(ctx.parent_as<KernelStatsRecord>().total);
  });
  parts.resolve_sync("KernelStats", "cpu_time", [](const ResolveContext& ctx) {
    const auto& cpus = ctx.parent_as<KernelStatsRecord>().cpu_time;
    std::vector<Resolved> items;
    items.reserve(cpus.size());
    for (const auto& c : cpus) items.push_back(object(c));
    return Resolved::list(std::move(items));
  });
  parts.resolve_sync("KernelStats", "ctxt", [](const ResolveContext& ctx) {
    return Resolved::leaf(Json(ctx.parent_as<KernelStatsRecord>().ctxt));
  });
  parts.resolve_sync("KernelStats", "btime", [](const ResolveContext& ctx) {
    return Resolved::leaf(Json(ctx.parent_as<KernelStatsRecord>().btime));
  });
  parts.resolve_sync("KernelStats", "processes", [](const ResolveContext& ctx) {
    return Resolved::leaf(Json(ctx.parent_as<KernelStatsRecord>().processes));
  });
  parts.resolve_sync("KernelStats", "procs_running", [](const ResolveContext& ctx) {
    const auto& v = ctx.parent_as<KernelStatsRecord>().procs_running;
    return v ? Resolved::leaf(Json(*v)) : Resolved::null();
  });
  parts.resolve_sync("KernelStats", "procs_blocked", [](const ResolveContext& ctx) {
    const auto& v = ctx.parent_as<KernelStatsRecord>().procs_blocked;
    return v ? Resolved::leaf(Json(*v)) : Resolved::null();
  });
  static constexpr const char* kRequired[] = {"user_ms", "nice_ms", "system_ms", "idle_ms"};
  for (std::size_t i = 0; i < 4; ++i) {
    parts.resolve_sync("CpuTime", kRequired[i], [i](const ResolveContext& ctx) {
      const auto& t = ctx.parent_as<CpuTime>();
      const std::uint64_t ticks[] = {t.user, t.nice, t.system, t.idle};
      return Resolved::leaf(Json(t.ms(ticks[i])));
    });
  }
  static constexpr const char* kOptional[] = {"iowait_ms", "irq_ms",   "softirq_ms",
                                              "steal_ms",  "guest_ms", "guest_nice_ms"};
  for (std::size_t i = 0; i < 6; ++i) {
    parts.resolve_sync("CpuTime", kOptional[i], [i](const ResolveContext& ctx) {
      const auto& t = ctx.parent_as<CpuTime>();
      return t.optional[i] ? Resolved::leaf(Json(t.ms(*t.optional[i]))) : Resolved::null();
    });
  }
}

void register_load_average(SchemaParts& parts) {
  parts.add_type("LoadAverage",
                 "type LoadAverage {\n  one: Float!\n  five: Float!\n  fifteen: Float!\n"
                 "  cur: Int!\n  max: Int!\n  latest_pid: Int!\n}");
  using Member = std::variant<float LoadAverageRecord::*, std::uint32_t LoadAverageRecord::*>;
  const std::pair<const char*, Member> fields[] = {
      {"one", &LoadAverageRecord::one},         {"five", &LoadAverageRecord::five},
      {"fifteen", &LoadAverageRecord::fifteen}, {"cur", &LoadAverageRecord::cur},
      {"max", &LoadAverageRecord::max},         {"latest_pid", &LoadAverageRecord::latest_pid}};
  for (const auto& [name, member] : fields) {
    parts.resolve_sync("LoadAverage", name, [member](const ResolveContext& ctx) {
      const auto& record = ctx.parent_as<LoadAverageRecord>();
      return std::visit(
          [&](auto m) {
            // The single-precision value widened exactly: 0.07 answers 0.07000000029802322.
            if constexpr (std::is_same_v<decltype(m), float LoadAverageRecord::*>) {
              return Resolved::leaf(Json(static_cast<double>(record.*m)));
            } else {
              return Resolved::leaf(Json(record.*m));
            }
          },
          member);
    });
  }
}

void register_meminfo(SchemaParts& parts) {
  std::string sdl = "type Meminfo {\n";
  for (const auto& entry : kMeminfoTable) {
    sdl += fmt::format("  {}: Int{}\n", entry.field, entry.required ? "!" : "");
  }
  sdl += "}";
  parts.add_type("Meminfo", std::move(sdl));
  for (std::size_t i = 0; i < kMeminfoKeys; ++i) {
    parts.resolve_sync("Meminfo", std::string(kMeminfoTable[i].field),
                       [i](const ResolveContext& ctx) {
                         return optional_int(ctx.parent_as<MeminfoRecord>().values[i]);
                       });
  }
}

void register_cpu(SchemaParts& parts) {
  parts.add_type("JSONObject",
                 "\"A scalar that can represent any JSON Object value.\"\nscalar JSONObject");
  const std::string khz = unit_scalar(parts, Unit::Kilohertz, false);
  parts.add_type("CpuFreq", fmt::format("type CpuFreq {{\n  scaling_driver: String\n"
                                        "  scaling_min_freq: {0}\n  scaling_cur_freq: {0}\n"
                                        "  scaling_max_freq: {0}\n}}",
                                        khz));
  parts.add_type("CpuCore",
                 "type CpuCore {\n  core_num: Int!\n  model_name: String\n  physical_id: Int\n"
                 "  vendor_id: String\n  flags: [String!]\n  info: JSONObject\n"
                 "  fields(names: [String!]!): JSONObject!\n  cpufreq: CpuFreq\n}");
  parts.add_type("Cpu",
                 "type Cpu {\n  num_cores: Int!\n  cores(core_nums: [Int!]): [CpuCore!]!\n}");
  parts.argument_width("Cpu", "cores", "core_nums", graphql::IntWidth::U64);

  parts.resolve_sync("Cpu", "num_cores", [](const ResolveContext& ctx) {
    return Resolved::leaf(Json(ctx.parent_as<CpuObject>().record->processor_count()));
  });
  parts.resolve("Cpu", "cores", [](const ResolveContext& ctx) -> awaitable<Resolved> {
    const auto& cpu = ctx.parent_as<CpuObject>();
    std::vector<std::uint64_t> numbers;
    if (auto it = ctx.args.find("core_nums"); it != ctx.args.end() && !it->is_null()) {
      for (const auto& n : *it) numbers.push_back(n.get<std::uint64_t>());
    } else {
      for (std::uint64_t n = 0; n < cpu.record->processor_count(); ++n) numbers.push_back(n);
    }
    // Each core asked for is examined once, one after another on the blocking pool; a number
    // given again answers the same object.
    std::vector<std::uint64_t> distinct = numbers;
    std::ranges::sort(distinct);
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::vector<std::shared_ptr<const CpuCoreObject>> examined;
    examined.reserve(distinct.size());
    for (const auto n : distinct) {
      CpuCoreObject core{n, cpu.record, std::nullopt};
      auto dir = cpu.dir / ("cpu" + std::to_string(n));
      if (co_await entry_exists(dir)) core.reader = std::move(dir);
      examined.push_back(std::make_shared<const CpuCoreObject>(std::move(core)));
    }
    std::vector<Resolved> cores;
    cores.reserve(numbers.size());
    // A core asked for twice is one object: the first of its items counts what it holds.
    std::vector<bool> counted(examined.size(), false);
    for (const auto n : numbers) {
      const auto at =
          static_cast<std::size_t>(std::ranges::lower_bound(distinct, n) - distinct.begin());
      const std::size_t bytes = counted[at] ? 0 : held_bytes(*examined[at]);
      counted[at] = true;
      cores.push_back(Resolved::object(examined[at], {}, bytes));
    }
    co_return Resolved::list(std::move(cores));
  });

  parts.resolve_sync("CpuCore", "core_num", [](const ResolveContext& ctx) {
    return Resolved::leaf(Json(ctx.parent_as<CpuCoreObject>().core));
  });
  auto text_field = [&](const char* field, const char* key) {
    parts.resolve_sync("CpuCore", field, [key](const ResolveContext& ctx) {
      const auto& core = ctx.parent_as<CpuCoreObject>();
      auto value = core.record->lookup(core.core, key);
      return value ? Resolved::leaf(Json(std::string(*value))) : Resolved::null();
    });
  };
  text_field("model_name", "model name");
  text_field("vendor_id", "vendor_id");
  parts.resolve_sync("CpuCore", "physical_id", [](const ResolveContext& ctx) {
    const auto& core = ctx.parent_as<CpuCoreObject>();
    auto text = core.record->lookup(core.core, "physical id");
    if (!text) return Resolved::null();
    auto value = parse_unsigned(*text, std::numeric_limits<std::uint32_t>::max());
    return value ? Resolved::leaf(Json(*value)) : Resolved::null();
  });
  parts.resolve_sync("CpuCore", "flags", [](const ResolveContext& ctx) {
    const auto& core = ctx.parent_as<CpuCoreObject>();
    auto text = core.record->lookup(core.core, "flags");
    if (!text) return Resolved::null();
    std::vector<Resolved> words;
    for (auto& w : split_unicode_words(*text)) words.push_back(Resolved::leaf(Json(std::move(w))));
    return Resolved::list(std::move(words));
  });
  parts.resolve_sync("CpuCore", "info", [](const ResolveContext& ctx) {
    const auto& core = ctx.parent_as<CpuCoreObject>();
    auto listing = core.record->listing(core.core);
    if (!listing) return Resolved::null();
    Json out = Json::object();
    for (const auto& [k, v] : *listing) out[std::string(k)] = std::string(v);
    return Resolved::leaf(std::move(out));
  });
  parts.read_args("CpuCore", "fields", read_field_names);
  // Counted before the names are looked up: the cores of a request are looked up side by side, off
  // the runtime, each object as large as its names.
  parts.bytes_before("CpuCore", "fields", [](const ResolveContext& ctx) -> std::size_t {
    const auto* names = ctx.args_read_as<FieldNames>();
    return names ? field_values_bytes(ctx.parent_as<CpuCoreObject>(), *names) : 0;
  });
  parts.resolve("CpuCore", "fields", [](const ResolveContext& ctx) -> awaitable<Resolved> {
    const auto* names = ctx.args_read_as<FieldNames>();
    if (!names) co_return Resolved::leaf(Json::object());
    if (names->names.size() < kFieldNamesOnRuntime) {
      co_return Resolved::leaf(field_values(ctx.parent_as<CpuCoreObject>(), *names));
    }
    // Counted on the pool too, where it is built: the engine would walk it again on the runtime.
    co_return co_await common::sync::blocking(
        [core = std::static_pointer_cast<const CpuCoreObject>(ctx.parent.object()),
         held = std::static_pointer_cast<const FieldNames>(ctx.args_read)] {
          return Resolved::counted_leaf(field_values(*core, *held));
        });
  });
  parts.resolve("CpuCore", "cpufreq", [](const ResolveContext& ctx) -> awaitable<Resolved> {
    const auto& core = ctx.parent_as<CpuCoreObject>();
    if (!core.reader) co_return Resolved::null();
    if (!co_await entry_exists(*core.reader / "cpufreq")) co_return Resolved::null();
    co_return object(CpuFreqObject{*core.reader});
  });

  parts.resolve("CpuFreq", "scaling_driver", [](const ResolveContext& ctx) -> awaitable<Resolved> {
    auto text =
        co_await read_cpufreq(ctx.parent_as<CpuFreqObject>().dir / "cpufreq" / "scaling_driver");
    co_return text ? Resolved::leaf(Json(std::move(*text))) : Resolved::null();
  });
  for (const char* file : {"scaling_min_freq", "scaling_cur_freq", "scaling_max_freq"}) {
    parts.resolve("CpuFreq", file, [file](const ResolveContext& ctx) -> awaitable<Resolved> {
      return cpufreq_number(ctx, file);
    });
  }
}

// The readings of the root fields, shared by the query and the subscription ticks.
Resolved kernel_stats_of(const SysGraphPaths& paths) {
  return from(read_kernel_stats(paths.proc / "stat"));
}
Resolved meminfo_of(const SysGraphPaths& paths) {
  return from(read_meminfo(paths.proc / "meminfo"));
}
Resolved load_average_of(const SysGraphPaths& paths) {
  return from(read_load_average(paths.proc / "loadavg"));
}
Resolved host_of(const SysGraphPaths&) { return object(HostObject{}); }
Resolved cpu_of(const SysGraphPaths& paths) {
  auto record = read_processor_record(paths.proc / "cpuinfo");
  if (!record) return Resolved::error(record.error().display());
  return object(CpuObject{paths.cpu, std::move(*record)});
}

using Reading = Resolved (*)(const SysGraphPaths&);

graphql::Resolver query_of(Reading reading) {
  return [reading](const ResolveContext& ctx) -> awaitable<Resolved> {
    co_return reading(graph_data(ctx).paths);
  };
}

// One reading for the ticks of all of a field's streams that come within the same millisecond:
// a thousand subscriptions of a field on one schedule read its file once per tick, not a thousand
// times. A reading is handed out only within a millisecond of when it began, and never twice to
// one stream: each of a stream's ticks reads the file afresh or takes a reading newer than its
// last.
class SharedReading {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kMoment{1};

  explicit SharedReading(Reading reading) : reading_(reading) {}

  // `taken`: when the reading the asking stream last had began, kept by that stream.
  Resolved get(const SysGraphPaths& paths, std::optional<Clock::time_point>& taken) {
    const auto now = Clock::now();
    {
      std::lock_guard lock(mutex_);
      if (last_ && now - last_->at < kMoment && (!taken || last_->at > *taken)) {
        taken = last_->at;
        return last_->value;
      }
    }
    // Read without the lock: ticks on other threads never queue behind a file read.
    Resolved fresh = reading_(paths);
    taken = now;
    std::lock_guard lock(mutex_);
    if (!last_ || last_->at < now) last_ = Last{now, fresh};
    return fresh;
  }

 private:
  struct Last {
    Clock::time_point at;  // when the read began
    Resolved value;
  };
  Reading reading_;
  std::mutex mutex_;
  std::optional<Last> last_;
};

graphql::Subscriber subscription_of(Reading reading) {
  // Shared by every stream of the field on this schema, whose streams all read the same paths.
  auto shared = std::make_shared<SharedReading>(reading);
  return interval_stream([shared](const ResolveContext& ctx) -> StepStart {
    // One stream's ticks run one after another, so its own record needs no lock.
    auto taken = std::make_shared<std::optional<SharedReading::Clock::time_point>>();
    TickStep step = [shared, taken, paths = graph_data(ctx).paths]() -> awaitable<Resolved> {
      co_return shared->get(paths, *taken);
    };
    return step;
  });
}

void register_roots(SchemaParts& parts) {
  parts.query_field(QueryField::KernelStats, "kernel_stats: KernelStats!",
                    query_of(kernel_stats_of));
  parts.query_field(QueryField::Meminfo, "meminfo: Meminfo!", query_of(meminfo_of));
  parts.query_field(QueryField::LoadAverage, "load_average: LoadAverage!",
                    query_of(load_average_of));
  parts.query_field(QueryField::Host, "host: Host!", query_of(host_of));
  parts.query_field(QueryField::Cpu, "cpu: Cpu!", query_of(cpu_of));

  struct Sub {
    SubscriptionField place;
    const char* name;
    const char* type;
    Reading reading;
    // The item is the parsed file and its fields read nothing else, so the streams of one query
    // that share a reading share its answer too. A host item reads the host as it is resolved,
    // and a cpu item reads each core's frequencies: those are resolved by every stream.
    bool snapshot;
  };
  const Sub subs[] = {
      {SubscriptionField::KernelStats, "kernel_stats", "KernelStats!", kernel_stats_of, true},
      {SubscriptionField::Meminfo, "meminfo", "Meminfo!", meminfo_of, true},
      {SubscriptionField::Host, "host", "Host!", host_of, false},
      {SubscriptionField::LoadAverage, "load_average", "LoadAverage!", load_average_of, true},
      {SubscriptionField::Cpu, "cpu", "Cpu!", cpu_of, false},
  };
  for (const auto& s : subs) {
    parts.subscription_field(s.place,
                             fmt::format("{}(interval_ms: Int! = 1000): {}", s.name, s.type),
                             subscription_of(s.reading), s.snapshot);
    parts.argument_width("Subscription", s.name, "interval_ms", graphql::IntWidth::U64);
  }
}

}  // namespace

void register_host_objects(SchemaParts& parts) {
  register_kernel_stats(parts);
  register_host(parts);
  register_load_average(parts);
  register_meminfo(parts);
  register_cpu(parts);
  register_roots(parts);
}

}  // namespace zelkd::core::sys_graph::objects::host
