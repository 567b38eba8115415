// Starts a program under the isolation that a service unit's lines ask systemd for, as far as a
// process can set it up without systemd: a UTS namespace of its own, paths made inaccessible in a
// mount namespace of its own, a locked-memory limit, system call filters and a closed device list,
// then execs the program (which keeps the process). Each option is one mechanism; which unit line
// asks for which is the test's table (tests/integration/unit_isolation_test.cpp).
//
//   zelk_unit_sandbox [OPTION...] -- PROGRAM [ARG...]
//     --uts                a UTS namespace of its own, holding the host name as it is now
//     --hide PATH          PATH replaced, in a mount namespace of its own, by an empty node of its
//                          type that nothing can open (a missing PATH is left as it is)
//     --memlock N          RLIMIT_MEMLOCK, soft and hard, in bytes or "infinity"
//     --deny GROUP         a system call filter: native (no foreign architecture or ABI),
//                          namespaces, personality, realtime, suid-sgid, modules, kernel-log,
//                          clock, hostname
//     --device-cgroup DIR  joins DIR, an empty cgroup (v2) directory, after attaching to it a
//                          device program that lets through only the --allow-device entries
//     --allow-device SPEC  "PATH ACCESS" (the device node's type and numbers) or "char-NAME ACCESS"
//                          (every character device major that /proc/devices names NAME); ACCESS
//                          of r, w, m
// A failure to set something up is one line on standard error and exit status 125, before the
// program runs.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/support/mount_guard.hpp"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what, int error = 0) {
  std::fprintf(stderr, "zelk_unit_sandbox: %s%s%s\n", what.c_str(), error ? ": " : "",
               error ? std::strerror(error) : "");
  std::exit(125);
}

// --- system call filters ---------------------------------------------------------------------

// One condition on one argument's low 32 bits (flags, modes and policies all fit in them).
struct Condition {
  enum class Kind : std::uint8_t { AnyBit, OneOf, NoneOf, Above };
  unsigned arg;
  Kind kind;
  std::vector<std::uint32_t> values;  // the mask for AnyBit, the bound for Above
};

// A call refused with `errno_value` when every condition holds.
struct Rule {
  long nr;
  std::vector<Condition> conditions;
  int errno_value = EPERM;
};

constexpr std::uint32_t kSetId = S_ISUID | S_ISGID;
// The namespace kinds a unit can name; the time namespace's flag is the exit signal's bits in
// clone's flags, so it is not filtered there.
constexpr std::uint32_t kNamespaces = CLONE_NEWCGROUP | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWNS |
                                      CLONE_NEWPID | CLONE_NEWUSER | CLONE_NEWUTS;

Condition any_bit(unsigned arg, std::uint32_t mask) {
  return {arg, Condition::Kind::AnyBit, {mask}};
}

#if defined(__x86_64__)
constexpr std::uint32_t kNative = AUDIT_ARCH_X86_64;
constexpr std::uint32_t kForeignAbi = 0x40000000;  // x32's calls: x86-64 numbers with this bit

// The calls each group refuses, as systemd's filter of the same name does (x86-64 numbers).
std::vector<Rule> rules_of(const std::string& group) {
  using K = Condition::Kind;
  if (group == "namespaces")
    // clone3's flags sit in memory a filter cannot read: it is refused as unknown, so that threads
    // fall back to clone, whose flags it can.
    return {{SYS_clone3, {}, ENOSYS},
            {SYS_setns, {}},
            {SYS_unshare, {any_bit(0, kNamespaces)}},
            {SYS_clone, {any_bit(0, kNamespaces)}}};
  if (group == "personality")
    // Any but the default execution domain, PER_LINUX.
    return {{SYS_personality, {{0, K::NoneOf, {0}}}}};
  if (group == "realtime")
    // Every policy but SCHED_OTHER, SCHED_BATCH and SCHED_IDLE.
    return {{SYS_sched_setscheduler, {{1, K::OneOf, {SCHED_FIFO, SCHED_RR, 4}}}},
            {SYS_sched_setscheduler, {{1, K::Above, {SCHED_IDLE}}}}};
  if (group == "suid-sgid")
    return {{SYS_chmod, {any_bit(1, kSetId)}},
            {SYS_fchmod, {any_bit(1, kSetId)}},
            {SYS_fchmodat, {any_bit(2, kSetId)}},
            {SYS_mkdir, {any_bit(1, kSetId)}},
            {SYS_mkdirat, {any_bit(2, kSetId)}},
            {SYS_mknod, {any_bit(1, kSetId)}},
            {SYS_mknodat, {any_bit(2, kSetId)}},
            {SYS_open, {any_bit(1, O_CREAT), any_bit(2, kSetId)}},
            {SYS_openat, {any_bit(2, O_CREAT), any_bit(3, kSetId)}},
            {SYS_creat, {any_bit(1, kSetId)}},
            // openat2's flags and mode sit in memory too: refused as unknown, so that callers
            // fall back to openat.
            {SYS_openat2, {}, ENOSYS}};
  if (group == "modules")
    return {{SYS_init_module, {}}, {SYS_finit_module, {}}, {SYS_delete_module, {}}};
  if (group == "kernel-log") return {{SYS_syslog, {}}};
  if (group == "clock")
    return {{SYS_clock_settime, {}},
            {SYS_clock_adjtime, {}},
            {SYS_adjtimex, {}},
            {SYS_settimeofday, {}}};
  if (group == "hostname") return {{SYS_sethostname, {}}, {SYS_setdomainname, {}}};
  fail("no system call group " + group);
}
#else
constexpr std::uint32_t kNative = 0;
constexpr std::uint32_t kForeignAbi = 0;
std::vector<Rule> rules_of(const std::string&) {
  fail("the system call filters are written for x86-64");
}
#endif

sock_filter statement(std::uint16_t code, std::uint32_t k) { return BPF_STMT(code, k); }
sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
  return BPF_JUMP(code, k, jt, jf);
}

constexpr std::uint32_t kNrAt = offsetof(seccomp_data, nr);
constexpr std::uint32_t arg_at(unsigned arg) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * arg);  // low half
}

// One rule: the call's number, then its conditions, each jumping past the refusal when it fails.
void append_rule(std::vector<sock_filter>& program, const Rule& rule) {
  std::vector<sock_filter> block;
  std::vector<std::size_t> to_end_true;   // jumps whose true branch skips the refusal
  std::vector<std::size_t> to_end_false;  // jumps whose false branch does
  block.push_back(statement(BPF_LD | BPF_W | BPF_ABS, kNrAt));
  to_end_false.push_back(block.size());
  block.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(rule.nr), 0, 0));
  for (const auto& c : rule.conditions) {
    block.push_back(statement(BPF_LD | BPF_W | BPF_ABS, arg_at(c.arg)));
    switch (c.kind) {
      case Condition::Kind::AnyBit:
        to_end_false.push_back(block.size());
        block.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, c.values[0], 0, 0));
        break;
      case Condition::Kind::Above:
        to_end_false.push_back(block.size());
        block.push_back(jump(BPF_JMP | BPF_JGT | BPF_K, c.values[0], 0, 0));
        break;
      case Condition::Kind::NoneOf:
        for (const auto v : c.values) {
          to_end_true.push_back(block.size());
          block.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, v, 0, 0));
        }
        break;
      case Condition::Kind::OneOf:
        // A match jumps to the next condition; the last value's miss skips the refusal.
        for (std::size_t i = 0; i < c.values.size(); ++i) {
          const bool last = i + 1 == c.values.size();
          if (last) to_end_false.push_back(block.size());
          block.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, c.values[i],
                               static_cast<std::uint8_t>(c.values.size() - 1 - i), 0));
        }
        break;
    }
  }
  block.push_back(statement(
      BPF_RET | BPF_K,
      SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(rule.errno_value) & SECCOMP_RET_DATA)));
  const std::size_t end = block.size();
  for (const auto at : to_end_true) block[at].jt = static_cast<std::uint8_t>(end - at - 1);
  for (const auto at : to_end_false) block[at].jf = static_cast<std::uint8_t>(end - at - 1);
  program.insert(program.end(), block.begin(), block.end());
}

void install_filter(const std::vector<std::string>& groups) {
  if (kNative == 0) fail("the system call filters are written for x86-64");
  bool native_only = false;
  std::vector<Rule> rules;
  for (const auto& group : groups) {
    if (group == "native") {
      native_only = true;
      continue;
    }
    const auto more = rules_of(group);
    rules.insert(rules.end(), more.begin(), more.end());
  }
  const std::uint32_t foreign = native_only ? SECCOMP_RET_KILL_PROCESS : SECCOMP_RET_ALLOW;
  std::vector<sock_filter> program = {
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      jump(BPF_JMP | BPF_JEQ | BPF_K, kNative, 1, 0),
      statement(BPF_RET | BPF_K, foreign),
      statement(BPF_LD | BPF_W | BPF_ABS, kNrAt),
      jump(BPF_JMP | BPF_JSET | BPF_K, kForeignAbi, 0, 1),
      statement(BPF_RET | BPF_K, foreign),
  };
  for (const auto& rule : rules) append_rule(program, rule);
  program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) != 0)
    fail("installing the system call filter", errno);
}

// --- inaccessible paths ----------------------------------------------------------------------

// Binds over each path an empty node of its type with mode 0 (a character device 0:0, which no
// driver serves), read-only, in a mount namespace of this process's own.
void hide(const std::vector<fs::path>& paths) {
  if (::unshare(CLONE_NEWNS) != 0) fail("unshare(CLONE_NEWNS)", errno);
  // Mounts made by the parent's namespace still reach this one; none made here goes back.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)
    fail("making / a slave", errno);
  std::string dir_template = (fs::temp_directory_path() / "zelk-unit-sandbox.XXXXXX").string();
  if (::mkdtemp(dir_template.data()) == nullptr) fail("mkdtemp", errno);
  const fs::path nodes(dir_template);
  for (const auto& path : paths) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (auto refused = zelk::test::mount_would_hide(path); !refused.empty()) fail(refused);
    const fs::path node = nodes / std::to_string(&path - paths.data());
    int made_node = 0;
    if (S_ISDIR(st.st_mode)) {
      made_node = ::mkdir(node.c_str(), 0);
    } else if (S_ISCHR(st.st_mode)) {
      made_node = ::mknod(node.c_str(), S_IFCHR, ::makedev(0, 0));
    } else {
      made_node = ::mknod(node.c_str(), S_IFREG, 0);
    }
    if (made_node != 0) fail("making the empty node for " + path.string(), errno);
    if (::mount(node.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, path.c_str(), nullptr,
                MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
      fail("hiding " + path.string(), errno);
  }
  // The binds hold the nodes; their names go.
  std::error_code ec;
  fs::remove_all(nodes, ec);
}

// --- devices ---------------------------------------------------------------------------------

// One entry of the device program's list, as tests/bpf/closed_devices.bpf.c reads it.
struct DeviceRule {
  std::uint32_t type;  // BPF_DEVCG_DEV_BLOCK or BPF_DEVCG_DEV_CHAR; 0 ends the list
  std::uint32_t major;
  std::uint32_t minor;  // ~0: every minor
  std::uint32_t access;
};
constexpr std::uint32_t kEveryMinor = ~std::uint32_t{0};
constexpr std::uint32_t kMaxDeviceRules = 32;

std::uint32_t access_of(const std::string& letters) {
  std::uint32_t access = 0;
  for (const char c : letters) {
    if (c == 'r')
      access |= BPF_DEVCG_ACC_READ;
    else if (c == 'w')
      access |= BPF_DEVCG_ACC_WRITE;
    else if (c == 'm')
      access |= BPF_DEVCG_ACC_MKNOD;
    else
      fail("no device access " + letters);
  }
  return access;
}

// The majors that /proc/devices lists as character devices named `name`.
std::vector<std::uint32_t> char_majors(const std::string& name) {
  std::ifstream devices("/proc/devices");
  std::vector<std::uint32_t> majors;
  bool in_char = false;
  for (std::string line; std::getline(devices, line);) {
    if (line == "Character devices:")
      in_char = true;
    else if (line == "Block devices:")
      in_char = false;
    std::istringstream fields(line);
    std::uint32_t major = 0;
    std::string device;
    if (in_char && fields >> major >> device && device == name) majors.push_back(major);
  }
  return majors;
}

std::vector<DeviceRule> device_rules(const std::vector<std::string>& specs) {
  std::vector<DeviceRule> rules;
  for (const auto& spec : specs) {
    std::istringstream fields(spec);
    std::string what, letters;
    if (!(fields >> what >> letters)) fail("no device entry " + spec);
    const std::uint32_t access = access_of(letters);
    if (what.starts_with("char-")) {
      for (const auto major : char_majors(what.substr(5)))
        rules.push_back({BPF_DEVCG_DEV_CHAR, major, kEveryMinor, access});
      continue;
    }
    struct stat st{};
    if (::stat(what.c_str(), &st) != 0) continue;  // a device this machine does not have
    if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) fail(what + " is not a device");
    rules.push_back({S_ISCHR(st.st_mode) ? BPF_DEVCG_DEV_CHAR : BPF_DEVCG_DEV_BLOCK,
                     ::major(st.st_rdev), ::minor(st.st_rdev), access});
  }
  if (rules.size() > kMaxDeviceRules) fail("more device entries than the program holds");
  return rules;
}

void close_devices(const fs::path& cgroup, const std::vector<std::string>& specs) {
  const auto rules = device_rules(specs);
  bpf_object* object = bpf_object__open_file(ZELK_CLOSED_DEVICES_BPF_OBJECT, nullptr);
  if (object == nullptr) fail("opening the device program", errno);
  if (const int err = bpf_object__load(object); err != 0) fail("loading the device program", -err);
  const int list = bpf_map__fd(bpf_object__find_map_by_name(object, "allowed"));
  for (std::uint32_t i = 0; i < rules.size(); ++i)
    if (bpf_map_update_elem(list, &i, &rules[i], BPF_ANY) != 0)
      fail("filling the device list", errno);
  const int program = bpf_program__fd(bpf_object__find_program_by_name(object, "closed_devices"));
  const int dir = ::open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) fail("opening " + cgroup.string(), errno);
  if (bpf_prog_attach(program, dir, BPF_CGROUP_DEVICE, 0) != 0)
    fail("attaching the device program to " + cgroup.string(), errno);
  // The attachment keeps the program and its list; this process's handles close at exec.
  std::ofstream procs(cgroup / "cgroup.procs");
  procs << ::getpid() << '\n';
  procs.flush();
  if (!procs) fail("joining " + cgroup.string());
}

}  // namespace

int main(int argc, char** argv) {
  bool uts = false;
  std::vector<fs::path> hidden;
  std::vector<std::string> groups;
  std::vector<std::string> devices;
  fs::path device_cgroup;
  const char* memlock = nullptr;
  int at = 1;
  for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at) {
    const std::string option = argv[at];
    if (option == "--uts") {
      uts = true;
      continue;
    }
    if (at + 1 >= argc) fail(option + " needs a value");
    const char* value = argv[++at];
    if (option == "--hide")
      hidden.emplace_back(value);
    else if (option == "--memlock")
      memlock = value;
    else if (option == "--deny")
      groups.emplace_back(value);
    else if (option == "--device-cgroup")
      device_cgroup = value;
    else if (option == "--allow-device")
      devices.emplace_back(value);
    else
      fail("no option " + option);
  }
  if (at + 1 >= argc) fail("no program after --");
  if (!devices.empty() && device_cgroup.empty()) fail("--allow-device needs --device-cgroup");

  if (uts && ::unshare(CLONE_NEWUTS) != 0) fail("unshare(CLONE_NEWUTS)", errno);
  if (!hidden.empty()) hide(hidden);
  if (!device_cgroup.empty()) close_devices(device_cgroup, devices);
  if (memlock != nullptr) {
    const rlim_t limit = std::strcmp(memlock, "infinity") == 0
                             ? RLIM_INFINITY
                             : static_cast<rlim_t>(std::strtoull(memlock, nullptr, 10));
    const rlimit both{limit, limit};
    if (::setrlimit(RLIMIT_MEMLOCK, &both) != 0) fail("setting RLIMIT_MEMLOCK", errno);
  }
  // Last: the filters hold from here on, for this program and the one it runs.
  if (!groups.empty()) install_filter(groups);
  ::execv(argv[at + 1], argv + at + 1);
  fail(std::string("exec ") + argv[at + 1], errno);
}
