#include "daemon/core/sys_graph/objects/proc/proc_objects.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>
#include <type_traits>

#include "common/json/writer.hpp"
#include "common/sync/blocking.hpp"
#include "common/sync/mutex.hpp"
#include "common/text/utf8.hpp"
#include "daemon/core/sys_graph/contexts/contexts.hpp"
#include "daemon/core/sys_graph/objects/held_bytes.hpp"
#include "daemon/core/sys_graph/objects/proc/reader.hpp"
#include "daemon/core/sys_graph/objects/proc/tasks_by.hpp"
#include "daemon/core/sys_graph/streams/interval_stream.hpp"

namespace zelkd::core::sys_graph::objects::proc {

namespace {

using boost::asio::awaitable;
using graphql::Json;
using graphql::ResolveContext;
using graphql::Resolved;

using Budget = std::shared_ptr<const DescriptorBudget>;

const DescriptorBudget& descriptors(const ResolveContext& ctx) {
  return *graph_data(ctx).descriptors;
}

// The stat record type, as the Stat type's description names it.
constexpr const char* kStatRecordName = "zelkd::core::sys_graph::objects::proc::StatRecord";

class ListReads;

// The budget's count of the directories a list (or one process) holds open, given back once the
// last of them is closed: every holder of a handle holds the lease too, declared before it, but
// for a reader thread left in a read past its deadline (reader_threads.hpp), which keeps the one
// directory it reads and no share of the budget, so that the budget is given back at the deadline.
using Lease = std::shared_ptr<const DescriptorLease>;

// A take of the budget as a lease to share, or the error that fails the field asking.
std::expected<Lease, Resolved> shared_lease(DescriptorTake taken) {
  if (!taken) return std::unexpected(Resolved::error(taken.error().display()));
  return std::make_shared<const DescriptorLease>(std::move(*taken));
}

struct ProcessObject {
  Lease lease;
  std::shared_ptr<const ProcessHandle> handle;
  // The reads of cmdline and io it shares with the others of its list (a process alone: a list
  // of one), and its place in that list.
  std::shared_ptr<ListReads> list;
  std::size_t index = 0;
  // An element of `procs`: a process that ends while the list is answered must not fail it.
  bool listed = false;
};

struct TaskObject {
  Lease lease;
  std::shared_ptr<const TaskHandle> handle;
  // Its process's reads and place in their list (the request it is read for, whose it is), and
  // what the reads of that process wait on.
  std::shared_ptr<ListReads> list;
  std::size_t index = 0;
  std::int32_t process = 0;
};

// A GraphQL string literal of `text`: JSON's escapes are a subset of GraphQL's.
std::string sdl_string(std::string_view text) {
  std::string out;
  common::json::append_quoted(out, text);
  return out;
}

template <typename T>
Resolved object(T value) {
  return owned_object(std::move(value));
}

// Whether a failed read says nothing about the file: no descriptor was left to read it with, or
// the kernel held the read up past its deadline. Such a failure fails the field.
bool no_answer(const ProcfsError& e) { return e.is_out_of_descriptors() || e.is_held_up(); }

// A record that cannot be read is null (a process that ended, a file the kernel does not have),
// unless the failure is no answer about the record: that fails the field.
template <typename T>
Resolved record_or_null(std::expected<T, ProcfsError> reading) {
  if (!reading) {
    if (no_answer(reading.error())) return Resolved::error(reading.error().display());
    return Resolved::null();
  }
  return object(std::move(*reading));
}

Resolved number(const Number& n) {
  return std::visit([](auto v) { return Resolved::leaf(Json(v)); }, n);
}

template <typename T>
Resolved int_list(const std::vector<T>& items) {
  std::vector<Resolved> out;
  out.reserve(items.size());
  for (const auto v : items) out.push_back(Resolved::leaf(Json(v)));
  return Resolved::list(std::move(out));
}

// Runs a blocking read on the blocking pool; a failure of the pool itself answers `fallback`,
// cancellation travels on.
template <typename F, typename R = std::invoke_result_t<F&>>
awaitable<std::optional<R>> off_runtime(F fn) {
  try {
    co_return co_await common::sync::blocking(std::move(fn));
  } catch (const boost::system::system_error&) {
    throw;
  } catch (...) {
    co_return std::nullopt;
  }
}

// --- Reads another process can hold up ---------------------------------------------------------

using CmdlineRead = std::expected<std::vector<std::string>, ProcfsError>;
using IoRead = std::expected<IoRecord, ProcfsError>;

// A read of a process's or thread's file as the reader threads take it: the directory, and whose
// process it is (user_key, or kUnknownOwner).
template <typename Handle>
struct OwnedRead {
  Handle handle;
  std::string owner;
};

// Whose a process is when its directory does not say (it has ended, most likely): every such
// process shares one owner's threads.
constexpr const char* kUnknownOwner = "the processes of no known user";

// The thread group that the process directory `h` belongs to, from its status: /proc answers
// the id of any thread with a directory of its own, whose command line and io wait on the locks
// of that thread's process. Its own id when the status does not say.
std::int32_t thread_group_of(const ProcessHandle& h) {
  const auto text = h.read_file("status");
  if (!text) return h.pid();
  const std::string_view status = *text;
  constexpr std::string_view kTgid = "\nTgid:";
  auto at = status.find(kTgid);
  if (at == std::string_view::npos) return h.pid();
  at += kTgid.size();
  while (at < status.size() && (status[at] == ' ' || status[at] == '\t')) ++at;
  std::int32_t group = 0;
  const auto [end, ec] = std::from_chars(status.data() + at, status.data() + status.size(), group);
  return ec == std::errc() && end != status.data() + at && group > 0 ? group : h.pid();
}

// How a reader thread tells apart its read of the file `name` of a process or thread directory:
// the file, as its errors name it, the process whose locks the read waits on (`process`, or else
// the directory's own process id), and whose that process is.
template <typename Handle>
auto key_of(const char* name, std::optional<std::int32_t> process = std::nullopt) {
  return [name, process](const OwnedRead<Handle>& r) {
    return ReadKey{common::text::to_lossy_utf8(r.handle->path() + "/" + name),
                   process_key(process ? *process : r.handle->pid()), r.owner};
  };
}

// The reads of one `procs` list (or of one process, as a list of one) that another process can
// hold up (cmdline, io), made on the reader threads as reads of the request the list answers, for
// a run of neighbours at a time instead of one process at a time: the list is cut into runs of
// kBatch, and the first element of a run whose field asks reads that field for itself and the
// elements after it in its run that were not read yet, which then find their value waiting. The
// elements of a list are resolved side by side, so the others of the run may ask while that read
// is under way: they wait for it on the run's lock rather than each reading the run again. A value
// is kept until its element's object goes (`element`), so every selection of the field on it
// (aliases, fragments) answers from the one read. A read past the request's deadline answers its
// process held up, and so do the processes not read by then; what the run's reads hold is only
// the handles, never the list's lease, so a thread left in the kernel keeps the one directory it
// reads and no share of the budget. Before its first read, each element's owner (and, for a
// process asked for by id, its thread group) is read, on the blocking pool.
class ListReads {
 public:
  static constexpr std::size_t kBatch = 256;

  // `by_id`: a process asked for by id, which may be a thread's (a list holds processes only).
  ListReads(std::shared_ptr<const ReaderThreads> readers, std::shared_ptr<ReadRequest> request,
            std::vector<std::shared_ptr<const ProcessHandle>> handles, bool by_id = false)
      : readers_(std::move(readers)),
        request_(std::move(request)),
        handles_(std::move(handles)),
        by_id_(by_id),
        owners_(handles_.size()),
        cmdlines_(handles_.size(), runs()),
        ios_(handles_.size(), runs()) {}

  const std::shared_ptr<ReadRequest>& request() const { return request_; }

  // Learns, once, whose the process of each element of `at` is (ProcessOwners: the user it runs
  // as, or the owner of the user namespace it runs in), and for a process asked for by id its
  // thread group (from its status): on the blocking pool, though neither can be held up. A failure
  // of the pool leaves them unknown.
  static awaitable<void> learn(std::shared_ptr<ListReads> self, std::vector<std::size_t> at) {
    std::vector<std::size_t> unknown;
    std::vector<Handle> handles;
    {
      std::lock_guard lock(self->mu_);
      for (const std::size_t i : at) {
        if (!self->owners_[i].empty()) continue;
        unknown.push_back(i);
        handles.push_back(self->handles_[i]);
      }
    }
    if (unknown.empty()) co_return;
    struct Ids {
      std::optional<std::uint32_t> owner;
      std::int32_t group = 0;
    };
    auto ids = co_await off_runtime([handles = std::move(handles), by_id = self->by_id_] {
      std::vector<Ids> out;
      out.reserve(handles.size());
      ProcessOwners owners;
      for (const auto& h : handles) {
        const auto uid = owners.of(*h);
        out.push_back(
            Ids{uid ? std::optional(*uid) : std::nullopt, by_id ? thread_group_of(*h) : h->pid()});
      }
      return out;
    });
    std::lock_guard lock(self->mu_);
    for (std::size_t k = 0; k < unknown.size(); ++k) {
      const std::size_t i = unknown[k];
      if (!self->owners_[i].empty()) continue;
      const auto owner = ids ? (*ids)[k].owner : std::nullopt;
      self->owners_[i] = owner ? user_key(*owner) : std::string(kUnknownOwner);
      if (self->by_id_ && !self->group_) {
        self->group_ = ids ? (*ids)[k].group : self->handles_[i]->pid();
      }
    }
  }

  // What the reads of element `index` wait on: its process, for a process asked for by a
  // thread's id that thread's process, learnt first.
  static awaitable<std::int32_t> process_of(std::shared_ptr<ListReads> self, std::size_t index) {
    if (self->by_id_) co_await learn(self, {index});
    co_return self->group_of(index);
  }
  // Whose element `index`'s process is. Once learnt.
  std::string owner_of(std::size_t index) {
    std::lock_guard lock(mu_);
    return owners_[index].empty() ? std::string(kUnknownOwner) : owners_[index];
  }

  // The list as element `index`'s object holds it: once the last holder of that pointer goes, the
  // values read for the element are let go.
  static std::shared_ptr<ListReads> element(std::shared_ptr<ListReads> self, std::size_t index) {
    ListReads* list = self.get();
    return {list, [self = std::move(self), index](ListReads*) { self->forget(index); }};
  }

  static awaitable<CmdlineRead> cmdline(std::shared_ptr<ListReads> self, std::size_t index) {
    return take(std::move(self), &ListReads::cmdlines_, index, "cmdline",
                [](const Read& r) { return r.handle->cmdline(); });
  }
  static awaitable<IoRead> io(std::shared_ptr<ListReads> self, std::size_t index) {
    return take(std::move(self), &ListReads::ios_, index, "io",
                [](const Read& r) { return r.handle->io(); });
  }

 private:
  using Handle = std::shared_ptr<const ProcessHandle>;
  using Read = OwnedRead<Handle>;

  // One field's values, by element.
  template <typename T>
  struct Reads {
    Reads(std::size_t elements, std::size_t runs)
        : values(elements),
          read(elements, 0),
          run_locks(std::make_unique<common::sync::Mutex[]>(runs)) {}

    // Read and not let go yet.
    std::vector<std::optional<T>> values;
    // Read, or its object gone: never read again.
    std::vector<char> read;
    // One lock a run, held while that run's read is under way.
    std::unique_ptr<common::sync::Mutex[]> run_locks;
  };

  std::size_t runs() const { return (handles_.size() + kBatch - 1) / kBatch; }

  template <typename T, typename ReadFn>
  static awaitable<T> take(std::shared_ptr<ListReads> self, Reads<T> ListReads::* field,
                           std::size_t index, const char* name, ReadFn read) {
    Reads<T>& reads = self.get()->*field;
    if (auto kept = self->kept(reads, index)) co_return std::move(*kept);
    const std::size_t run = index / kBatch;
    auto held = co_await reads.run_locks[run].lock();
    // The read of this run that was under way may have brought this element's value.
    if (auto kept = self->kept(reads, index)) co_return std::move(*kept);
    std::vector<std::size_t> at;
    {
      std::lock_guard lock(self->mu_);
      const std::size_t last = std::min((run + 1) * kBatch, self->handles_.size());
      for (std::size_t i = index; i < last; ++i) {
        if (i != index && reads.read[i]) continue;
        at.push_back(i);
      }
    }
    co_await learn(self, at);
    std::vector<Read> batch;
    batch.reserve(at.size());
    {
      std::lock_guard lock(self->mu_);
      for (const std::size_t i : at) batch.push_back(Read{self->handles_[i], self->owners_[i]});
    }
    const auto process =
        self->by_id_ ? std::optional<std::int32_t>(self->group_of(index)) : std::nullopt;
    auto values = co_await self->readers_->read_run(self->request_, std::move(batch),
                                                    key_of<Handle>(name, process), std::move(read));
    std::lock_guard lock(self->mu_);
    for (std::size_t k = 1; k < at.size() && k < values.size(); ++k) {
      if (reads.read[at[k]]) continue;  // its object went meanwhile
      reads.values[at[k]] = std::move(values[k]);
      reads.read[at[k]] = 1;
    }
    reads.values[index] = values.front();
    reads.read[index] = 1;
    co_return std::move(values.front());
  }

  template <typename T>
  std::optional<T> kept(const Reads<T>& reads, std::size_t index) {
    std::lock_guard lock(mu_);
    return reads.values[index];
  }

  void forget(std::size_t index) {
    std::lock_guard lock(mu_);
    cmdlines_.values[index].reset();
    cmdlines_.read[index] = 1;
    ios_.values[index].reset();
    ios_.read[index] = 1;
  }

  const std::shared_ptr<const ReaderThreads> readers_;
  const std::shared_ptr<ReadRequest> request_;
  // The process of element `index`, once learnt.
  std::int32_t group_of(std::size_t index) {
    std::lock_guard lock(mu_);
    return by_id_ && group_ ? *group_ : handles_[index]->pid();
  }

  const std::vector<Handle> handles_;
  const bool by_id_;
  std::mutex mu_;
  std::optional<std::int32_t> group_;
  // By element: whose its process is (user_key), empty until learnt.
  std::vector<std::string> owners_;
  Reads<CmdlineRead> cmdlines_;
  Reads<IoRead> ios_;
};

// --- Stat ---------------------------------------------------------------------------------------

void register_stat(SchemaParts& parts) {
  const std::string description = fmt::format(
      "A struct representing Linux process statistics from `/proc/[pid]/stat`.\n\n"
      "This struct wraps `{0}` and exposes fields commonly found in\n`/proc/<pid>/stat`, which "
      "provides raw kernel data about running processes.\nNote: Not all fields are available on "
      "all kernels.\n\nThe source of the accompanying documentation comes from `{0}`",
      kStatRecordName);
  std::string sdl = sdl_string(description) + "\ntype Stat {\n";
  auto field = [&](const char* name, const char* type, const char* desc) {
    sdl += fmt::format("  {}\n  {}: {}\n", sdl_string(desc), name, type);
  };
  field("pid", "Int!", "The process ID (PID).");
  field("comm", "String!",
        "Filename of the executable (excluding parentheses).\n\nAlways visible, even if the "
        "executable is swapped out.\nIf invalid UTF-8 is present, it is replaced with U+FFFD.");
  field("state", "Char!",
        "Current state of the process as a single character.\n\nTypical values include:\n- R: "
        "running\n- S: sleeping\n- D: uninterruptible sleep\n- Z: zombie\n- T: traced/stopped");
  for (std::size_t i = 0; i < kStatValues; ++i) {
    const auto& f = kStatFields[i];
    field(f.name, i < kStatRequiredValues ? "Int!" : "Int", f.description);
    if (std::string_view(f.name) == "rss") {
      field("rss_bytes", "Int!", "RSS in bytes (derived from `rss` * page size).");
    }
  }
  sdl += "}";
  parts.add_type("Stat", std::move(sdl));
  parts.add_type(
      "Char",
      sdl_string("The `Char` scalar type represents a unicode char.\nThe input and output "
                 "values are a string, and there can only be one unicode\ncharacter in this "
                 "string.") +
          "\nscalar Char");

  parts.resolve_sync("Stat", "pid", [](const ResolveContext& ctx) {
    return Resolved::leaf(Json(ctx.parent_as<StatRecord>().pid));
  });
  parts.resolve_sync("Stat", "comm", [](const ResolveContext& ctx) {
    return Resolved::leaf(Json(ctx.parent_as<StatRecord>().comm));
  });
  parts.resolve_sync("Stat", "state", [](const ResolveContext& ctx) {
    return Resolved::leaf(Json(ctx.parent_as<StatRecord>().state));
  });
  for (std::size_t i = 0; i < kStatValues; ++i) {
    parts.resolve_sync("Stat", kStatFields[i].name, [i](const ResolveContext& ctx) {
      const auto& r = ctx.parent_as<StatRecord>();
      return i < r.present ? number(r.values[i]) : Resolved::null();
    });
  }
  parts.resolve_sync("Stat", "rss_bytes", [](const ResolveContext& ctx) {
    const auto& r = ctx.parent_as<StatRecord>();
    const auto rss = std::get<std::uint64_t>(*r.value("rss"));
    const long page = ::sysconf(_SC_PAGESIZE);
    std::uint64_t bytes = 0;
    // A count beyond what 64 bits hold in bytes answers the largest count, never a wrapped one.
    if (__builtin_mul_overflow(rss, static_cast<std::uint64_t>(page > 0 ? page : 0), &bytes)) {
      bytes = std::numeric_limits<std::uint64_t>::max();
    }
    return Resolved::leaf(Json(bytes));
  });
}

// --- Status, Io, Schedstat ----------------------------------------------------------------------

const char* status_type(const StatusFieldInfo& info) {
  switch (info.form) {
    case StatusForm::Text:
      return info.required ? "String!" : "String";
    case StatusForm::IdList:
    case StatusForm::SigQ:
    case StatusForm::MaskWords:
      return info.required ? "[Int!]!" : "[Int!]";
    case StatusForm::RangeList:
      return "[[Int!]!]";
    case StatusForm::Flag:
      return "Boolean";
    default:
      return info.required ? "Int!" : "Int";
  }
}

Resolved status_value(const StatusValue& v) {
  struct Visit {
    Resolved operator()(const std::monostate&) const { return Resolved::null(); }
    Resolved operator()(const std::string& s) const { return Resolved::leaf(Json(s)); }
    Resolved operator()(const Number& n) const { return number(n); }
    Resolved operator()(const std::vector<std::int64_t>& l) const { return int_list(l); }
    Resolved operator()(const std::vector<std::uint64_t>& l) const { return int_list(l); }
    Resolved operator()(const std::pair<std::uint64_t, std::uint64_t>& p) const {
      return int_list(std::vector<std::uint64_t>{p.first, p.second});
    }
    Resolved operator()(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges) const {
      std::vector<Resolved> out;
      for (const auto& [a, b] : ranges) out.push_back(int_list(std::vector<std::uint32_t>{a, b}));
      return Resolved::list(std::move(out));
    }
    Resolved operator()(bool b) const { return Resolved::leaf(Json(b)); }
  };
  return std::visit(Visit{}, v);
}

void register_records(SchemaParts& parts) {
  std::string sdl = "type Status {\n";
  for (const auto& info : kStatusFieldInfos)
    sdl += fmt::format("  {}: {}\n", info.name, status_type(info));
  parts.add_type("Status", sdl + "}");
  for (std::size_t i = 0; i < kStatusFields; ++i) {
    parts.resolve_sync("Status", kStatusFieldInfos[i].name, [i](const ResolveContext& ctx) {
      return status_value(ctx.parent_as<StatusRecord>().values[i]);
    });
  }

  sdl = "type Io {\n";
  for (const char* name : kIoFields) sdl += fmt::format("  {}: Int!\n", name);
  parts.add_type("Io", sdl + "}");
  for (std::size_t i = 0; i < kIoFields.size(); ++i) {
    parts.resolve_sync("Io", kIoFields[i], [i](const ResolveContext& ctx) {
      return Resolved::leaf(Json(ctx.parent_as<IoRecord>().values[i]));
    });
  }

  sdl = "type Schedstat {\n";
  for (const char* name : kSchedstatFields) sdl += fmt::format("  {}: Int!\n", name);
  parts.add_type("Schedstat", sdl + "}");
  for (std::size_t i = 0; i < kSchedstatFields.size(); ++i) {
    parts.resolve_sync("Schedstat", kSchedstatFields[i], [i](const ResolveContext& ctx) {
      return Resolved::leaf(Json(ctx.parent_as<SchedstatRecord>().values[i]));
    });
  }
}

// --- Task and Process ---------------------------------------------------------------------------

// The four record fields, over the directory handle a parent object holds.
template <typename Parent>
void register_record_fields(SchemaParts& parts, const char* type) {
  auto dir = [](const ResolveContext& ctx) -> const DirHandle& {
    return *ctx.parent_as<Parent>().handle;
  };
  parts.resolve_sync(type, "schedstat", [dir](const ResolveContext& ctx) {
    return record_or_null(dir(ctx).schedstat());
  });
  parts.resolve_sync(type, "stat",
                     [dir](const ResolveContext& ctx) { return record_or_null(dir(ctx).stat()); });
  // The io file waits on the process's exec lock, which an exec holds: on the reader threads,
  // like cmdline.
  parts.resolve(type, "io", [](const ResolveContext& ctx) -> awaitable<Resolved> {
    const auto& parent = ctx.parent_as<Parent>();
    if constexpr (std::is_same_v<Parent, ProcessObject>) {
      co_return record_or_null(co_await ListReads::io(parent.list, parent.index));
    } else {
      // Every thread's io file waits on its process's exec lock, as the process's own does, and
      // is that process's owner's.
      using Handle = std::shared_ptr<const TaskHandle>;
      co_await ListReads::learn(parent.list, {parent.index});
      co_return record_or_null(co_await graph_data(ctx).readers->read_one(
          parent.list->request(),
          OwnedRead<Handle>{parent.handle, parent.list->owner_of(parent.index)},
          key_of<Handle>("io", parent.process),
          [](const OwnedRead<Handle>& t) { return t.handle->io(); }));
    }
  });
  parts.resolve_sync(type, "status", [dir](const ResolveContext& ctx) {
    return record_or_null(dir(ctx).status());
  });
}

void register_task(SchemaParts& parts) {
  parts.add_type("Task",
                 "type Task {\n  pid: Int!\n  tid: Int!\n  schedstat: Schedstat\n  stat: Stat\n"
                 "  io: Io\n  status: Status\n}");
  parts.add_type("TasksBy", "input TasksBy @oneOf {\n  tids: [Int!]\n}");
  parts.resolve_sync("Task", "pid", [](const ResolveContext& ctx) {
    return Resolved::leaf(Json(ctx.parent_as<TaskObject>().handle->pid()));
  });
  parts.resolve_sync("Task", "tid", [](const ResolveContext& ctx) {
    return Resolved::leaf(Json(ctx.parent_as<TaskObject>().handle->tid()));
  });
  register_record_fields<TaskObject>(parts, "Task");
}

awaitable<Resolved> resolve_tasks(const ResolveContext& ctx) {
  const auto& process = ctx.parent_as<ProcessObject>();
  std::function<bool(std::int32_t)> keep;
  // Parsed once for the field by `read_tasks_by`, whatever the number of processes it is under.
  if (ctx.args_read) {
    keep = [by = std::static_pointer_cast<const TasksBy>(ctx.args_read)](std::int32_t tid) {
      return by->selects(tid);
    };
  }
  const auto pool_failed = [] {
    return Resolved::error(ProcfsError::unknown("the blocking pool failed").display());
  };
  auto handle = process.handle;
  auto tids =
      co_await off_runtime([handle, keep = std::move(keep)] { return handle->task_ids(keep); });
  if (!tids) co_return pool_failed();
  std::optional<std::expected<std::vector<TaskHandle>, ProcfsError>> tasks;
  Lease lease;
  if (*tids) {
    // The process's own lease is held meanwhile: the threads come from the inner pool.
    auto taken = shared_lease(co_await descriptors(ctx).take_nested((*tids)->size()));
    if (!taken) co_return std::move(taken.error());
    lease = std::move(*taken);
    tasks = co_await off_runtime(
        [lease, handle, ids = std::move(**tids)] { return handle->open_tasks(ids); });
    if (!tasks) co_return pool_failed();
  } else {
    tasks = std::unexpected(std::move((*tids).error()));
  }
  if (!*tasks) {
    // A process that ended after `procs` listed it has no threads left; any other failure (out of
    // descriptors, access refused) is no answer about its threads and fails the field.
    if (process.listed && (*tasks).error().is_not_found()) {
      co_return Resolved::list({});
    }
    co_return Resolved::error((*tasks).error().display());
  }
  const std::int32_t group = co_await ListReads::process_of(process.list, process.index);
  std::vector<Resolved> out;
  out.reserve((*tasks)->size());
  for (auto& t : **tasks) {
    out.push_back(object(TaskObject{lease, std::make_shared<const TaskHandle>(std::move(t)),
                                    process.list, process.index, group}));
  }
  co_return Resolved::list(std::move(out));
}

// The filter of `tasks`: none without `by`.
std::expected<std::shared_ptr<const void>, std::string> read_tasks_by(const Json& args) {
  const auto it = args.find("by");
  if (it == args.end() || it->is_null()) return nullptr;
  auto parsed = parse_tasks_by(*it);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::make_shared<const TasksBy>(std::move(*parsed));
}

void register_process(SchemaParts& parts) {
  parts.add_type("Process",
                 "type Process {\n  pid: Int!\n  uid: Int\n  root: String\n  cwd: String\n"
                 "  cmdline: [String!]!\n  exe: String\n  schedstat: Schedstat\n  stat: Stat\n"
                 "  io: Io\n  status: Status\n  tasks(by: TasksBy): [Task!]!\n}");
  auto handle = [](const ResolveContext& ctx) -> const ProcessHandle& {
    return *ctx.parent_as<ProcessObject>().handle;
  };
  parts.resolve_sync("Process", "pid", [handle](const ResolveContext& ctx) {
    return Resolved::leaf(Json(handle(ctx).pid()));
  });
  parts.resolve_sync("Process", "uid", [handle](const ResolveContext& ctx) {
    auto uid = handle(ctx).uid();
    return uid ? Resolved::leaf(Json(*uid)) : Resolved::null();
  });
  for (const char* link : {"root", "cwd", "exe"}) {
    parts.resolve_sync("Process", link, [handle, link](const ResolveContext& ctx) {
      auto target = handle(ctx).link(link);
      return target ? Resolved::leaf(Json(std::move(*target))) : Resolved::null();
    });
  }
  // Reading another process's command line takes its memory lock, which a thread of it waiting
  // for a page may hold for as long as that page takes: on the reader threads, with a deadline.
  parts.resolve("Process", "cmdline", [](const ResolveContext& ctx) -> awaitable<Resolved> {
    const auto& process = ctx.parent_as<ProcessObject>();
    CmdlineRead args = co_await ListReads::cmdline(process.list, process.index);
    if (!args && no_answer(args.error())) co_return Resolved::error(args.error().display());
    std::vector<Resolved> out;
    if (args) {
      for (auto& a : *args) out.push_back(Resolved::leaf(Json(std::move(a))));
    }
    co_return Resolved::list(std::move(out));
  });
  register_record_fields<ProcessObject>(parts, "Process");
  parts.resolve("Process", "tasks", resolve_tasks);
  parts.read_args("Process", "tasks", read_tasks_by);
}

// --- roots --------------------------------------------------------------------------------------

awaitable<Resolved> all_processes(std::string root, Budget budget,
                                  std::shared_ptr<const ReaderThreads> readers,
                                  std::shared_ptr<ReadRequest> request) {
  const auto pool_failed = [] {
    return Resolved::error(ProcfsError::unknown("the blocking pool failed").display());
  };
  // Listed first and opened once the budget has room for all of them: processes that start
  // between the two are not in this list, those that end are left out.
  auto pids = co_await off_runtime([root] { return list_process_ids(root); });
  if (!pids) co_return pool_failed();
  if (!*pids) co_return Resolved::error((*pids).error().display());
  auto taken = shared_lease(co_await budget->take((*pids)->size()));
  if (!taken) co_return std::move(taken.error());
  Lease lease = std::move(*taken);
  auto list = co_await off_runtime(
      [root, lease, pids = std::move(**pids)] { return open_processes(root, pids); });
  if (!list) co_return pool_failed();
  if (!*list) co_return Resolved::error((*list).error().display());
  std::vector<std::shared_ptr<const ProcessHandle>> handles;
  handles.reserve((*list)->size());
  for (auto& h : **list) handles.push_back(std::make_shared<const ProcessHandle>(std::move(h)));
  auto reads = std::make_shared<ListReads>(std::move(readers), std::move(request), handles);
  std::vector<Resolved> out;
  out.reserve(handles.size());
  for (std::size_t i = 0; i < handles.size(); ++i) {
    out.push_back(
        object(ProcessObject{lease, std::move(handles[i]), ListReads::element(reads, i), i, true}));
  }
  co_return Resolved::list(std::move(out));
}

awaitable<Resolved> one_process(std::string root, Budget budget,
                                std::shared_ptr<const ReaderThreads> readers,
                                std::shared_ptr<ReadRequest> request, std::int32_t pid) {
  auto lease = shared_lease(co_await budget->take(1));
  if (!lease) co_return std::move(lease.error());
  auto h = open_process(root, pid);
  if (!h) co_return Resolved::error(h.error().display());
  auto handle = std::make_shared<const ProcessHandle>(std::move(*h));
  // A list of one, so that its command line and io, too, are read once however many selections
  // ask for them.
  auto reads = std::make_shared<ListReads>(std::move(readers), std::move(request),
                                           std::vector{handle}, true);
  co_return object(ProcessObject{std::move(*lease), std::move(handle),
                                 ListReads::element(std::move(reads), 0), 0, false});
}

std::expected<std::int32_t, std::string> pid_argument(const ResolveContext& ctx) {
  const auto it = ctx.args.find("pid");
  return parse_int32(it == ctx.args.end() ? Json() : *it);
}

std::string proc_root(const ResolveContext& ctx) { return graph_data(ctx).paths.proc.string(); }

void register_roots(SchemaParts& parts) {
  parts.query_field(QueryField::Procs, "procs: [Process!]!", [](const ResolveContext& ctx) {
    return all_processes(proc_root(ctx), graph_data(ctx).descriptors, graph_data(ctx).readers,
                         request_reads(ctx));
  });
  parts.query_field(QueryField::Proc, "proc(pid: Int!): Process!",
                    [](const ResolveContext& ctx) -> awaitable<Resolved> {
                      auto pid = pid_argument(ctx);
                      if (!pid) co_return Resolved::error(pid.error());
                      co_return co_await one_process(proc_root(ctx), graph_data(ctx).descriptors,
                                                     graph_data(ctx).readers, request_reads(ctx),
                                                     *pid);
                    });

  parts.subscription_field(SubscriptionField::Procs, "procs(interval_ms: Int! = 1000): [Process!]!",
                           interval_stream([](const ResolveContext& ctx) -> StepStart {
                             // Each tick is a request of its own, with its own deadline.
                             TickStep step = [root = proc_root(ctx),
                                              budget = graph_data(ctx).descriptors,
                                              readers = graph_data(ctx).readers]() {
                               return all_processes(root, budget, readers, readers->request());
                             };
                             return step;
                           }));
  parts.subscription_field(
      SubscriptionField::Proc, "proc(pid: Int!, interval_ms: Int! = 1000): Process!",
      interval_stream([](const ResolveContext& ctx) -> StepStart {
        auto pid = pid_argument(ctx);
        if (!pid) return std::unexpected(pid.error());
        TickStep step = [root = proc_root(ctx), budget = graph_data(ctx).descriptors,
                         readers = graph_data(ctx).readers, pid = *pid]() {
          return one_process(root, budget, readers, readers->request(), pid);
        };
        return step;
      }));
  for (const char* name : {"procs", "proc"}) {
    parts.argument_width("Subscription", name, "interval_ms", graphql::IntWidth::U64);
  }
}

}  // namespace

awaitable<graphql::Resolved> process_object(const graphql::ResolveContext& ctx, std::int32_t pid,
                                            std::shared_ptr<ReadRequest> request) {
  return one_process(proc_root(ctx), graph_data(ctx).descriptors, graph_data(ctx).readers,
                     std::move(request), pid);
}

void register_proc_objects(SchemaParts& parts) {
  register_stat(parts);
  register_records(parts);
  register_task(parts);
  register_process(parts);
  register_roots(parts);
}

}  // namespace zelkd::core::sys_graph::objects::proc
