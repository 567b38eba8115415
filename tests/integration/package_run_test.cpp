// A package's whole life through the real daemon, as a user drives it with `zelk`: add, start,
// records decoded from the kernel's ring buffer in the daemon's dump, pins on the BPF filesystem,
// stop and removal; broken packages that fail to start; a shutdown with a package running. The
// test process works in a private mount namespace with its own bpffs (and tracefs when the machine
// has none), which the daemon inherits, so nothing it mounts or pins is seen outside or outlives
// it.
#include <bpf/bpf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/bpf.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/support/daemon_process.hpp"
#include "tests/integration/support/eventually.hpp"
#include "tests/integration/support/exec_true.hpp"
#include "tests/integration/support/private_mounts.hpp"
#include "tests/integration/support/program_run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using zelk::test::DaemonProcess;
using zelk::test::eventually;

struct Outcome {
  int status = -1;  // -1: still running at the limit, then killed
  std::string out;
  std::string err;
};

using zelk::test::slurp;

// Starts `program` with `args`, its standard output and error going to `<name>.out` and
// `<name>.err` below `scratch`.
pid_t spawn(const fs::path& program, const std::vector<std::string>& args, const fs::path& scratch,
            const std::string& name) {
  const fs::path out = scratch / (name + ".out");
  const fs::path err = scratch / (name + ".err");
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0) ::_exit(126);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    zelk::test::exec_program(program, args);
  }
  return pid;
}

// Waits for a process of `spawn`. One still running at `limit` is killed, so a client that hangs
// fails the test instead of stalling it.
Outcome finish(pid_t pid, const fs::path& scratch, const std::string& name,
               std::chrono::milliseconds limit = 60s) {
  int status = 0;
  const bool ended =
      eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit, 10ms);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  return Outcome{!ended              ? -1
                 : WIFEXITED(status) ? WEXITSTATUS(status)
                                     : 128 + WTERMSIG(status),
                 slurp(scratch / (name + ".out")), slurp(scratch / (name + ".err"))};
}

Outcome run_bounded(const fs::path& program, const std::vector<std::string>& args,
                    const fs::path& scratch) {
  return finish(spawn(program, args, scratch, "run"), scratch, "run");
}

// One GET on the daemon's user socket, answered as its JSON body (discarded when there is none).
// The client takes most of a second to start under the sanitizers; this takes milliseconds, fast
// enough to see a state that lasts a fraction of a second.
json get_now(const fs::path& socket, const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    timeval limit{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char chunk[4096];
      for (ssize_t n; (n = ::recv(fd, chunk, sizeof(chunk), 0)) > 0;)
        answer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  const auto body = answer.find("\r\n\r\n");
  if (body == std::string::npos) return json::value_t::discarded;
  return json::parse(answer.substr(body + 4), nullptr, false);
}

// Every decoded record of the daemon's JSON dump so far: each is one log entry whose JSON text
// stands between two marker lines. An entry still being written is left for the next read.
std::vector<ordered_json> dumped_records(const std::string& log) {
  static constexpr std::string_view kMarker = "=== DynObj ===";
  std::vector<ordered_json> records;
  std::size_t at = log.find(std::string(kMarker) + "\n");
  while (at != std::string::npos) {
    const std::size_t body = at + kMarker.size() + 1;
    const std::size_t end = log.find("\n" + std::string(kMarker), body);
    if (end == std::string::npos) break;
    auto record = ordered_json::parse(log.substr(body, end - body), nullptr, false);
    if (!record.is_discarded()) records.push_back(std::move(record));
    at = log.find(std::string(kMarker) + "\n", end + 1 + kMarker.size());
  }
  return records;
}

// Every file below `dir`, relative to it; nothing when `dir` does not exist.
std::set<std::string> files_below(const fs::path& dir) {
  std::set<std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory()) files.insert(fs::relative(it->path(), dir).string());
  }
  return files;
}

// True while the kernel still holds a BPF program or map of that id: `fd` is what opening it by
// its id gave.
bool kernel_holds(int fd) {
  const int error = errno;
  if (fd >= 0) ::close(fd);
  return fd >= 0 || error != ENOENT;
}
bool kernel_has_prog(std::uint32_t id) { return kernel_holds(::bpf_prog_get_fd_by_id(id)); }
bool kernel_has_map(std::uint32_t id) { return kernel_holds(::bpf_map_get_fd_by_id(id)); }

// The descriptors of BPF objects (programs, maps, links, BTF) that process `pid` holds.
std::vector<std::string> bpf_descriptors(pid_t pid) {
  std::vector<std::string> held;
  std::error_code ec;
  for (const auto& entry :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (target.starts_with("anon_inode:bpf") || target == "anon_inode:btf")
      held.push_back(entry.path().filename().string() + " -> " + target);
  }
  return held;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  return all;
}

class PackageRunTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Once per process, before anything could start a thread; the daemons inherit it.
    namespace_error_ = zelk::test::enter_private_mount_namespace();
    if (namespace_error_.empty()) namespace_error_ = zelk::test::mount_tracefs();
  }

  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "zelkd runs as root";
    ASSERT_EQ(namespace_error_, "");
    ASSERT_EQ(zelk::test::mount_bpffs(bpffs()), "");
    mounted_ = true;
    // A fresh bpffs may already show the kernel's own iterator files.
    bpffs_at_mount_ = files_below(bpffs());
    daemon_.start({"--bpf-fs", bpffs().string(), "--disable-transponder", "--dump-dyn-obj-json"});
    ASSERT_TRUE(daemon_.wait_for_log("Starting the service.")) << daemon_.log();
    ASSERT_TRUE(eventually([&] { return zelk({"status"}).status == 0; })) << daemon_.log();
  }

  void TearDown() override {
    if (daemon_.running()) {
      daemon_.signal(SIGTERM);
      const auto status = daemon_.wait_exit(30s);
      EXPECT_EQ(status, 0) << daemon_.log();
      if (!status) {
        daemon_.signal(SIGKILL);
        daemon_.wait_exit();
      }
    }
    // The daemon is gone: detaching the bpffs releases whatever it left pinned.
    if (mounted_) EXPECT_EQ(::umount2(bpffs().c_str(), MNT_DETACH), 0) << std::strerror(errno);
  }

  fs::path bpffs() const { return daemon_.dir() / "bpffs"; }

  std::vector<std::string> client_args(std::vector<std::string> args) const {
    std::vector<std::string> all = {"--socket",      daemon_.socket().string(),
                                    "--user-socket", daemon_.user_socket().string(),
                                    "--config",      daemon_.config().string()};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  Outcome zelk(std::vector<std::string> args) const {
    return run_bounded(ZELK_BINARY, client_args(std::move(args)), daemon_.dir().path());
  }

  // The BLOB as `zelk get` shows it, or null when the daemon knows no such key.
  json blob(const std::string& key) const {
    const Outcome run = zelk({"get", key});
    if (run.status != 0 || !run.out.starts_with("{")) return nullptr;
    return json::parse(run.out, nullptr, false);
  }

  // Adds and starts the example package and answers it as `zelk get` shows it once Started, with
  // the id of its one program.
  std::pair<json, std::uint32_t> start_example() const {
    EXPECT_EQ(zelk({"add", ZELK_EXAMPLE_PACKAGE}).status, 0);
    EXPECT_EQ(zelk({"start", "exec_events"}).status, 0);
    json running = blob("exec_events");
    if (!running.is_object() || running.value("status", "") != "STARTED" ||
        running.at("progs").size() != 1) {
      ADD_FAILURE() << "example package not started: " << running.dump(2) << daemon_.log();
      return {nullptr, 0};
    }
    const auto prog = static_cast<std::uint32_t>(std::stoul(running.at("progs").begin().key()));
    return {std::move(running), prog};
  }

  // A package directory holding `object` (copied, or written when `bytes`) and its ZELK file.
  fs::path package(const std::string& name, const std::string& zelk_file, const fs::path& object,
                   const std::optional<std::string>& bytes = std::nullopt) const {
    const fs::path dir = daemon_.dir() / "pkgs" / name;
    fs::create_directories(dir);
    if (bytes)
      daemon_.dir().write(fs::path("pkgs") / name / object.filename(), *bytes);
    else
      fs::copy_file(object, dir / object.filename(), fs::copy_options::overwrite_existing);
    daemon_.dir().write(fs::path("pkgs") / name / "ZELK", zelk_file);
    return dir;
  }

  static inline std::string namespace_error_;
  DaemonProcess daemon_{ZELKD_BINARY};
  bool mounted_ = false;
  std::set<std::string> bpffs_at_mount_;
};

// The records of the execs by `pid`, as the example package reports them: one member named after
// the record's struct.
std::vector<ordered_json> records_of(const std::vector<ordered_json>& records, pid_t pid) {
  std::vector<ordered_json> found;
  for (const auto& record : records) {
    const auto event = record.find("exec_event");
    if (event != record.end() && event->is_object() && event->value("pid", -1) == pid)
      found.push_back(*event);
  }
  return found;
}

TEST_F(PackageRunTest, ExamplePackageDecodesExecsAndStopsWithoutTrace) {
  const Outcome added = zelk({"add", ZELK_EXAMPLE_PACKAGE});
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  EXPECT_EQ(added.out, "\nStatus: Ok.\n\n");

  const Outcome started = zelk({"start", "exec_events"});
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  const json running = blob("exec_events");
  ASSERT_TRUE(running.is_object()) << daemon_.log();
  ASSERT_EQ(running.at("status"), "STARTED") << running.dump(2);
  EXPECT_TRUE(running.at("message").is_null()) << running.dump(2);
  const std::string id = running.at("id");

  // The pins are the kernel's objects of this BLOB: the program and map ids the daemon reports.
  const fs::path root = bpffs() / id;
  EXPECT_EQ(files_below(root),
            (std::set<std::string>{"progs/on_exec", "maps/events", "links/on_exec"}));
  ASSERT_EQ(running.at("progs").size(), 1u) << running.dump(2);
  const auto prog_id = static_cast<std::uint32_t>(std::stoul(running.at("progs").begin().key()));
  // The ring buffer and the object's .bss section, which keeps the record type in its BTF.
  std::vector<std::uint32_t> map_ids;
  std::uint32_t map_id = 0;
  for (const auto& [key, map] : running.at("maps").items()) {
    map_ids.push_back(static_cast<std::uint32_t>(std::stoul(key)));
    if (map.at("name") == "events") map_id = map_ids.back();
  }
  ASSERT_NE(map_id, 0u) << running.dump(2);
  struct PinCase {
    const char* path;
    std::uint32_t id;  // the program id, for the program and its link; the map id for the map
  };
  for (const PinCase c : {PinCase{"progs/on_exec", prog_id}, PinCase{"links/on_exec", prog_id},
                          PinCase{"maps/events", map_id}}) {
    SCOPED_TRACE(c.path);
    const int fd = ::bpf_obj_get((root / c.path).c_str());
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::uint32_t seen = 0;
    if (std::string_view(c.path).starts_with("progs")) {
      bpf_prog_info info{};
      std::uint32_t size = sizeof(info);
      ASSERT_EQ(::bpf_prog_get_info_by_fd(fd, &info, &size), 0);
      seen = info.id;
      EXPECT_EQ(info.type, BPF_PROG_TYPE_TRACEPOINT);
    } else if (std::string_view(c.path).starts_with("links")) {
      bpf_link_info info{};
      std::uint32_t size = sizeof(info);
      ASSERT_EQ(::bpf_link_get_info_by_fd(fd, &info, &size), 0);
      seen = info.prog_id;
    } else {
      bpf_map_info info{};
      std::uint32_t size = sizeof(info);
      ASSERT_EQ(::bpf_map_get_info_by_fd(fd, &info, &size), 0);
      seen = info.id;
      EXPECT_EQ(info.type, BPF_MAP_TYPE_RINGBUF);
    }
    ::close(fd);
    EXPECT_EQ(seen, c.id);
  }

  EXPECT_FALSE(bpf_descriptors(daemon_.pid()).empty());

  // Every exec on the machine is reported; the test looks for the ones it made itself.
  std::vector<pid_t> children;
  std::vector<ordered_json> seen;
  ASSERT_TRUE(eventually(
      [&] {
        if (const pid_t child = zelk::test::exec_true(); child > 0) children.push_back(child);
        const auto records = dumped_records(daemon_.log());
        for (const pid_t child : children) {
          if (!(seen = records_of(records, child)).empty()) return true;
        }
        return false;
      },
      30s, 200ms))
      << daemon_.log().substr(0, 20000);
  // One exec, one record, its members in the struct's order with the values the kernel saw.
  ASSERT_EQ(seen.size(), 1u);
  const ordered_json& event = seen.front();
  std::vector<std::string> members;
  for (const auto& [key, value] : event.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"pid", "ppid", "uid", "comm"})) << event.dump();
  EXPECT_EQ(event.value("ppid", -1), ::getpid()) << event.dump();
  EXPECT_EQ(event.value("uid", -1), 0) << event.dump();
  EXPECT_EQ(event.value("comm", ""), "true") << event.dump();

  const Outcome stopped = zelk({"stop", "exec_events"});
  ASSERT_EQ(stopped.status, 0) << stopped.out << stopped.err;
  const json after = blob(id);
  ASSERT_TRUE(after.is_object());
  EXPECT_EQ(after.at("status"), "STOPPED");
  EXPECT_TRUE(after.at("progs").empty() && after.at("maps").empty()) << after.dump(2);
  EXPECT_FALSE(fs::exists(root)) << "pins left behind";
  EXPECT_EQ(files_below(bpffs()), bpffs_at_mount_);
  // Nothing holds the program or the ring buffer any more: detached and released.
  EXPECT_TRUE(eventually([&] {
    return !kernel_has_prog(prog_id) &&
           std::none_of(map_ids.begin(), map_ids.end(), kernel_has_map);
  }));
  EXPECT_TRUE(eventually([&] { return bpf_descriptors(daemon_.pid()).empty(); }))
      << joined(bpf_descriptors(daemon_.pid()));

  // A second start of the same BLOB comes up again on fresh kernel objects.
  ASSERT_EQ(zelk({"start", id}).status, 0);
  const json again = blob(id);
  ASSERT_TRUE(again.is_object());
  EXPECT_EQ(again.at("status"), "STARTED") << again.dump(2);
  EXPECT_EQ(files_below(root),
            (std::set<std::string>{"progs/on_exec", "maps/events", "links/on_exec"}));
  ASSERT_EQ(zelk({"stop", id}).status, 0);
  EXPECT_FALSE(fs::exists(root));

  const Outcome removed = zelk({"rm", id});
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_TRUE(blob(id).is_null());
  EXPECT_TRUE(fs::exists(fs::path(ZELK_EXAMPLE_PACKAGE) / "ZELK")) << "the package stays";
}

TEST_F(PackageRunTest, BrokenPackagesFailToStartAndLeaveNothingBehind) {
  const std::string ring = "[[bind]]\nname = \"events\"\nkind = \"ring_buf\"\n";
  struct Case {
    std::string name;
    fs::path object;
    std::optional<std::string> bytes;  // written as the object instead of copying `object`
    std::string binding;
    std::string message;  // the BLOB's message starts with it
  };
  const std::vector<Case> cases = {
      {"not_elf", "prog.bpf.o", "this is not an ELF file\n", "", "Missing BPF object."},
      {"no_btf", ZELK_NOBTF_BPF_OBJECT, std::nullopt, ring + "opts = { btf_struct = \"x\" }\n",
       "Missing BPF object."},
      {"unknown_struct", ZELK_EXAMPLE_OBJECT, std::nullopt,
       ring + "opts = { btf_struct = \"nosuch\" }\n",
       "Failed to bind BPF map: No bind descriptor was built for map: events on BLOB: "},
      {"unknown_map", ZELK_EXAMPLE_OBJECT, std::nullopt,
       "[[bind]]\nname = \"nosuch\"\nkind = \"ring_buf\"\nopts = { btf_struct = \"exec_event\" }\n",
       "Failed to bind BPF map: Binding for map: nosuch on BLOB: "},
      // Fails after its ring buffer was pinned and its tracepoint program attached.
      {"half_attach", ZELK_HALF_ATTACH_BPF_OBJECT, std::nullopt,
       "[[bind]]\nname = \"ticks\"\nkind = \"ring_buf\"\nopts = { btf_struct = \"tick\" }\n",
       "Failed to mount BPF program resource: libbpf: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = package(c.name,
                                 "[info]\nname = \"" + c.name + "\"\nobject = \"" +
                                     c.object.filename().string() + "\"\n" + c.binding,
                                 c.object, c.bytes);
    ASSERT_EQ(zelk({"add", dir.string()}).status, 0);

    const Outcome start = zelk({"start", c.name});
    ASSERT_NE(start.status, -1) << "the start did not come back";
    const json failed = blob(c.name);
    ASSERT_TRUE(failed.is_object()) << daemon_.log();
    const std::string id = failed.at("id");
    EXPECT_EQ(failed.at("status"), "FAILURE") << failed.dump(2);
    ASSERT_TRUE(failed.at("message").is_string()) << failed.dump(2);
    EXPECT_TRUE(failed.at("message").get<std::string>().starts_with(c.message))
        << failed.at("message");
    EXPECT_TRUE(failed.at("progs").empty() && failed.at("maps").empty()) << failed.dump(2);
    EXPECT_FALSE(fs::exists(bpffs() / id)) << "pins left behind";
    EXPECT_EQ(files_below(bpffs()), bpffs_at_mount_);
    EXPECT_NE(daemon_.log().find("Cleaning up resources. BLOB: " + id + "."), std::string::npos);
    // With its pins gone, the daemon's descriptors were the last holders of the programs.
    EXPECT_TRUE(eventually([&] { return bpf_descriptors(daemon_.pid()).empty(); }))
        << joined(bpf_descriptors(daemon_.pid()));

    // The daemon keeps answering, and the failed BLOB can be stopped and removed.
    const Outcome stop = zelk({"stop", id});
    EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
    EXPECT_EQ(blob(id).value("status", ""), "STOPPED");
    EXPECT_EQ(zelk({"rm", id}).status, 0);
  }
  EXPECT_TRUE(daemon_.running());
}

// A start that follows a failed one at once, as a script that fixes its package and retries
// would: the failed launch must have removed its pins before the BLOB shows Failure, or its
// clean-up removes the new launch's pins and the new start ends by itself.
TEST_F(PackageRunTest, FailureShowsOnlyOnceTheFailedLaunchIsCleanedUp) {
  const fs::path dir = package("flip",
                               "[info]\nname = \"flip\"\nobject = \"half_attach.bpf.o\"\n"
                               "[[bind]]\nname = \"ticks\"\nkind = \"ring_buf\"\n"
                               "opts = { btf_struct = \"tick\" }\n",
                               ZELK_HALF_ATTACH_BPF_OBJECT);
  fs::copy_file(ZELK_EXAMPLE_OBJECT, dir / "exec_events.bpf.o");
  ASSERT_EQ(zelk({"add", dir.string()}).status, 0);
  const std::string id = blob("flip").value("id", "");
  ASSERT_FALSE(id.empty());

  const fs::path scratch = daemon_.dir().path();
  const pid_t first = spawn(ZELK_BINARY, client_args({"start", "flip"}), scratch, "first");
  std::string seen;  // the last status seen, and whether the pins were there then
  ASSERT_TRUE(eventually(
      [&] {
        const json now = get_now(daemon_.user_socket(), "/blobs/flip");
        if (!now.is_object()) return false;
        const std::string status = now.value("status", "");
        seen = status + (fs::exists(bpffs() / id) ? " pinned" : "");
        return status == "FAILURE";
      },
      30s, 1ms));
  EXPECT_EQ(seen, "FAILURE") << "the BLOB showed Failure while its pins were still there";
  const Outcome first_start = finish(first, scratch, "first");
  EXPECT_NE(first_start.status, -1) << "the first start did not come back";

  // The package is fixed and started again at once.
  daemon_.dir().write("pkgs/flip/ZELK",
                      "[info]\nname = \"flip\"\nobject = \"exec_events.bpf.o\"\n"
                      "[[bind]]\nname = \"events\"\nkind = \"ring_buf\"\n"
                      "opts = { btf_struct = \"exec_event\" }\n");
  const Outcome second = zelk({"start", "flip"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  const json running = blob("flip");
  ASSERT_TRUE(running.is_object());
  EXPECT_EQ(running.at("status"), "STARTED") << running.dump(2);
  EXPECT_EQ(files_below(bpffs() / id),
            (std::set<std::string>{"progs/on_exec", "maps/events", "links/on_exec"}));
  ASSERT_EQ(zelk({"stop", "flip"}).status, 0);
  EXPECT_FALSE(fs::exists(bpffs() / id));
}

// Two packages of one object whose ring is pinned by name reach one kernel ring. libbpf pins it
// under the daemon's --bpf-fs, and the first BLOB's map shows that pin, with no pin of its own
// failing; the ring has one reader: the second BLOB is refused at its start, its message naming
// the ring and the BLOB that reads it, and leaves nothing behind. Every record written meanwhile,
// while the local API is kept busy, is published once by the first BLOB, none twice, none lost.
// Once the first stops, the second starts on the same pinned ring.
TEST_F(PackageRunTest, ARingPinnedByNameHasOneReader) {
  constexpr int kRecords = 20'000;
  const auto zelk_file = [](const std::string& name) {
    return "[info]\nname = \"" + name +
           "\"\nobject = \"pinned_ring.bpf.o\"\n[[bind]]\nname = \"shared_events\"\nkind = "
           "\"ring_buf\"\nopts = { btf_struct = \"pinned_record\" }\n";
  };
  for (const char* name : {"first_reader", "second_reader"}) {
    const fs::path dir = package(name, zelk_file(name), ZELK_PINNED_RING_BPF_OBJECT);
    ASSERT_EQ(zelk({"add", dir.string()}).status, 0);
  }
  const Outcome started = zelk({"start", "first_reader"});
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  const json first = blob("first_reader");
  ASSERT_TRUE(first.is_object()) << daemon_.log();
  ASSERT_EQ(first.at("status"), "STARTED") << first.dump(2);
  const std::string first_id = first.at("id");
  const fs::path pin = bpffs() / "shared_events";
  ASSERT_TRUE(fs::exists(pin)) << "not pinned by name under --bpf-fs";
  bool shown = false;
  for (const auto& [key, map] : first.at("maps").items()) {
    if (map.at("name") != "shared_events") continue;
    EXPECT_EQ(map.at("pinned_path"), pin.string()) << map.dump(2);
    shown = true;
  }
  EXPECT_TRUE(shown) << first.dump(2);
  EXPECT_EQ(daemon_.log().find("Unable to pin map"), std::string::npos) << daemon_.log();

  // Records come while the second start and the API calls run.
  std::atomic<bool> writing = true;
  std::thread writer([&] {
    for (int i = 0; i < kRecords; ++i) (void)::syscall(SYS_getppid);
    writing = false;
  });
  const Outcome refused = zelk({"start", "second_reader"});
  while (writing) (void)zelk({"status"});
  writer.join();
  EXPECT_NE(refused.status, -1) << "the second start did not come back";
  const json second = blob("second_reader");
  ASSERT_TRUE(second.is_object());
  EXPECT_EQ(second.at("status"), "FAILURE") << second.dump(2);
  const std::string message = second.value("message", "");
  EXPECT_NE(message.find("shared_events"), std::string::npos) << message;
  EXPECT_NE(message.find("read by BLOB: " + first_id), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(bpffs() / second.at("id").get<std::string>())) << "pins left behind";

  const pid_t self = ::getpid();
  std::vector<std::uint64_t> seqs;
  ASSERT_TRUE(eventually(
      [&] {
        seqs.clear();
        for (const auto& record : dumped_records(daemon_.log())) {
          const auto event = record.find("pinned_record");
          if (event != record.end() && event->value("tgid", -1) == self)
            seqs.push_back(event->value("seq", std::uint64_t{0}));
        }
        return seqs.size() >= static_cast<std::size_t>(kRecords);
      },
      60s, 500ms))
      << seqs.size() << " of " << kRecords << " records published";
  std::this_thread::sleep_for(500ms);
  seqs.clear();
  for (const auto& record : dumped_records(daemon_.log())) {
    const auto event = record.find("pinned_record");
    if (event != record.end() && event->value("tgid", -1) == self)
      seqs.push_back(event->value("seq", std::uint64_t{0}));
  }
  std::sort(seqs.begin(), seqs.end());
  EXPECT_EQ(seqs.size(), static_cast<std::size_t>(kRecords)) << "records published twice";
  EXPECT_EQ(std::adjacent_find(seqs.begin(), seqs.end()), seqs.end()) << "a record published twice";
  EXPECT_EQ(daemon_.log().find("positions corrupt"), std::string::npos);
  EXPECT_EQ(daemon_.log().find("another reader of the map wrote it"), std::string::npos);

  ASSERT_EQ(zelk({"stop", "first_reader"}).status, 0);
  EXPECT_TRUE(fs::exists(pin)) << "a pin by name outlives the BLOB";
  ASSERT_EQ(zelk({"stop", "second_reader"}).status, 0);
  const Outcome again = zelk({"start", "second_reader"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(blob("second_reader").value("status", ""), "STARTED") << daemon_.log();
  ASSERT_EQ(zelk({"stop", "second_reader"}).status, 0);
  // The test's own mount: the pin by name is removed with it.
  EXPECT_EQ(::unlink(pin.c_str()), 0) << std::strerror(errno);
}

TEST_F(PackageRunTest, ShutdownWithARunningPackageUnpinsAndDetaches) {
  const auto [running, prog_id] = start_example();
  ASSERT_TRUE(running.is_object());
  const std::string id = running.at("id");
  ASSERT_TRUE(kernel_has_prog(prog_id));
  ASSERT_TRUE(fs::exists(bpffs() / id / "links/on_exec"));

  daemon_.signal(SIGTERM);
  // The daemon allows its tasks 15 s to drain; past that it would not end with status 0.
  ASSERT_EQ(daemon_.wait_exit(30s), 0) << daemon_.log();
  const std::string log = daemon_.log();
  EXPECT_NE(log.find("Stopping spawned task. BLOB: " + id), std::string::npos) << log;
  EXPECT_NE(log.find("Cleaning up resources. BLOB: " + id + "."), std::string::npos) << log;
  EXPECT_NE(log.find("All spawned tasks shutdown gracefully."), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(bpffs() / id)) << "pins left behind";
  EXPECT_EQ(files_below(bpffs()), bpffs_at_mount_);
  EXPECT_TRUE(eventually([&] { return !kernel_has_prog(prog_id); })) << "still attached";
}

TEST_F(PackageRunTest, PinsOfAKilledDaemonAreClearedByTheNextStart) {
  const auto [running, old_prog] = start_example();
  ASSERT_TRUE(running.is_object());
  const std::string id = running.at("id");

  // No clean-up at all: the pinned link keeps the program attached after the daemon is gone.
  daemon_.signal(SIGKILL);
  ASSERT_EQ(daemon_.wait_exit(), 128 + SIGKILL);
  ASSERT_TRUE(fs::exists(bpffs() / id / "links/on_exec"));
  ASSERT_TRUE(kernel_has_prog(old_prog));

  daemon_.start({"--bpf-fs", bpffs().string(), "--disable-transponder"});
  ASSERT_TRUE(daemon_.wait_for_log("Starting the service.", 2)) << daemon_.log();
  ASSERT_TRUE(eventually([&] { return zelk({"status"}).status == 0; })) << daemon_.log();
  // The store kept the BLOB; the new daemon has not started it.
  const json reloaded = blob(id);
  ASSERT_TRUE(reloaded.is_object()) << daemon_.log();
  EXPECT_NE(reloaded.at("status"), "STARTED");
  // The start-up itself cleared the killed run's pins: the old program is gone before anyone
  // starts the BLOB again.
  EXPECT_FALSE(fs::exists(bpffs() / id)) << daemon_.log();
  EXPECT_NE(
      daemon_.log().find("Clearing the BPF filesystem tree left by an earlier run for BLOB: " + id),
      std::string::npos)
      << daemon_.log();
  EXPECT_TRUE(eventually([&] { return !kernel_has_prog(old_prog); }));

  ASSERT_EQ(zelk({"start", id}).status, 0);
  const json restarted = blob(id);
  ASSERT_TRUE(restarted.is_object());
  ASSERT_EQ(restarted.at("status"), "STARTED") << restarted.dump(2);
  const auto new_prog = static_cast<std::uint32_t>(std::stoul(restarted.at("progs").begin().key()));
  EXPECT_NE(new_prog, old_prog);
  EXPECT_EQ(files_below(bpffs() / id),
            (std::set<std::string>{"progs/on_exec", "maps/events", "links/on_exec"}));
  // Only the new program is attached.
  EXPECT_FALSE(kernel_has_prog(old_prog));
  EXPECT_TRUE(kernel_has_prog(new_prog));

  ASSERT_EQ(zelk({"stop", id}).status, 0);
  EXPECT_FALSE(fs::exists(bpffs() / id));
}

}  // namespace
