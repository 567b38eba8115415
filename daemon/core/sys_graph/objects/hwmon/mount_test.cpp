// The hardware monitors as the graph program sees them on the product's own path: a fixture tree
// bind-mounted over /sys/class/hwmon in a private mount namespace of a child process (the machine's
// own mounts are left alone), and this machine's real /sys/class/hwmon, whatever it holds.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/temp_dir.hpp"

namespace zelkd::core::sys_graph::objects::hwmon {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Bind target in the child and listed directory in the parent; one constant keeps the mount and
// the check that it stayed private on the same path.
constexpr const char* kClassHwmon = "/sys/class/hwmon";

// The parent fills this in after the child has been reaped. If fork or waitpid fails it keeps its
// defaults, so asserting status 0 first also protects a later lines[0].
struct GraphRun {
  int status = -1;
  std::vector<std::string> lines;  // standard output, one answer per line
  std::string err;
};

// A file that cannot be opened yields an empty string, not an error. A child that exits before
// creating its output files therefore shows up through its status, not through its text.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the graph program on `document`; with `tree`, in a child that first mounts `tree` over
// /sys/class/hwmon privately (over a private tmpfs on /sys/class when the machine has no such
// directory to mount on).
GraphRun run_graph(const zelk::test::TempDir& scratch, const std::string& document,
                   const std::optional<fs::path>& tree, int events = 1) {
  // All strings are built before the fork, so the child only makes system calls on finished
  // buffers. After a fork in a process with several threads, allocating could block on a lock held
  // by a thread that no longer exists.
  const fs::path in = scratch.write("document", document);
  const fs::path out = scratch / "out";
  const fs::path err = scratch / "err";
  const std::string program = SYSGRAPH_RUN;
  const std::string count = std::to_string(events);
  const std::string source = tree ? tree->string() : std::string();
  const bool has_mount_point = ::access(kClassHwmon, F_OK) == 0;
  const pid_t child = ::fork();
  if (child == 0) {
    if (tree) {
      // Each setup step has its own exit code from 120 to 126, which comes back in the run's
      // status and tells which step stopped the child. _exit skips the exit handlers and stream
      // buffers inherited from the test process. Creating a mount namespace needs the privilege to
      // do so.
      if (::unshare(CLONE_NEWNS) != 0) ::_exit(120);
      // A new namespace inherits the propagation mode of its mounts. Where / is shared, the mounts
      // below would spread back to the machine without this recursive switch to private, so it has
      // to come before them.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(121);
      if (!has_mount_point) {
        // sysfs does not let a process create directories, so a tmpfs supplies a writable parent
        // for the mkdir that follows. It hides the rest of /sys/class, in this namespace alone.
        if (::mount("tmpfs", "/sys/class", "tmpfs", 0, "mode=0755") != 0) ::_exit(122);
        if (::mkdir(kClassHwmon, 0755) != 0) ::_exit(123);
      }
      // The bind covers the class directory itself; its links still lead to the fixture's device
      // directories at their ordinary place outside the mount.
      if (::mount(source.c_str(), kClassHwmon, nullptr, MS_BIND, nullptr) != 0) ::_exit(124);
    }
    const int fd_in = ::open(in.c_str(), O_RDONLY);
    // Truncation matters because tests call run_graph twice with one scratch directory; without
    // it, the tail of a longer first answer could survive into the second run.
    const int fd_out = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int fd_err = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd_in < 0 || fd_out < 0 || fd_err < 0) ::_exit(125);
    ::dup2(fd_in, 0);
    ::dup2(fd_out, 1);
    ::dup2(fd_err, 2);
    // The list must end in a null pointer for execv. execv returns only on failure, and the child
    // then exits with 126.
    const char* argv[] = {program.c_str(), "--events", count.c_str(), nullptr};
    ::execv(program.c_str(), const_cast<char* const*>(argv));
    ::_exit(126);
  }
  GraphRun run;
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return run;
  // A child killed by a signal reports 128 plus the signal number, as shells do: SIGKILL, 9, gives
  // 137 and cannot be mistaken for a normal exit with 0.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::istringstream lines(slurp(out));
  // A final newline adds no empty element, and empty output leaves the vector empty, so the size
  // equals the number of answers.
  for (std::string line; std::getline(lines, line);) run.lines.push_back(line);
  run.err = slurp(err);
  return run;
}

// What /sys/class/hwmon looks like from this process, to check that the mounts stayed private.
std::string class_hwmon_listing() {
  // Entries are joined in directory order, unsorted, which is enough for comparing two listings of
  // an unchanged directory. The marker for a missing directory keeps it distinct from an empty
  // one, which gives an empty string.
  std::error_code ec;
  if (!fs::exists(kClassHwmon, ec)) return "<absent>";
  std::string out;
  for (const auto& e : fs::directory_iterator(kClassHwmon, ec)) out += e.path().string() + "\n";
  return out;
}

// A tree like the kernel's: class entries linking to monitor directories with `device` links, and
// entries that are no monitors (a plain file named hwmon3, a dangling link).
struct Tree {
  // Must stay declared before cls, whose initializer uses it.
  zelk::test::TempDir dir;
  fs::path cls = dir / "class";

  Tree() {
    // The trailing slash lets file names be appended as plain text.
    const std::string cpu = "devices/platform/coretemp.0/hwmon/hwmon0/";
    dir.write(cpu + "name", "coretemp\n");
    dir.write(cpu + "temp1_input", "45000\n");
    dir.write(cpu + "temp1_label", "Package id 0\n");
    dir.write(cpu + "temp1_crit_alarm", "0\n");
    dir.write(cpu + "temp2_input", "47000\n");
    // The fault flag stands beside a plausible reading of 47000, so the expected null input shows
    // that a faulty sensor's value is withheld.
    dir.write(cpu + "temp2_fault", "1\n");
    fs::create_symlink(dir / "devices/platform/coretemp.0", dir / cpu / "device");
    fs::create_directories(cls);
    fs::create_symlink(dir / cpu, cls / "hwmon0");
    const std::string nvme = "devices/pci0000:00/nvme/nvme0/hwmon2/";
    dir.write(nvme + "name", "nvme\n");
    dir.write(nvme + "label", "Composite\n");
    dir.write(nvme + "temp1_input", "30850\n");
    fs::create_symlink(dir / "devices/pci0000:00/nvme/nvme0", dir / nvme / "device");
    fs::create_symlink(dir / nvme, cls / "hwmon2");
    dir.write("class/hwmon3", "no monitor");
    // The target is never created, which makes the link dangle.
    fs::create_symlink(dir / "gone", cls / "hwmon4");
  }
  // Resolved because the temporary directory may itself be reached through a link, while the graph
  // answers with resolved device paths.
  std::string device(const std::string& rel) const { return fs::canonical(dir / rel).string(); }
};

TEST(HwmonMountTest, GraphProgramReadsAFixtureMountedOverSysClassHwmon) {
  // Taken before any run, so the comparison at the end covers both of them.
  const std::string before = class_hwmon_listing();
  Tree tree;
  zelk::test::TempDir scratch;
  const GraphRun all = run_graph(scratch,
                                 "{ hwmons { name label path device_path "
                                 "temps { name input faulty crit_alarm } } }",
                                 tree.cls);
  ASSERT_EQ(all.status, 0) << all.err;
  ASSERT_EQ(all.lines.size(), 1u);
  // In nlohmann's brace syntax, a list made up of pairs that start with a string becomes an
  // object, and other lists become arrays. Object key order does not affect the comparison, but
  // the order of monitors and temperatures does.
  const json want = {
      {"data",
       {{"hwmons",
         {{{"name", "coretemp"},
           {"label", nullptr},
           {"path", "/sys/class/hwmon/hwmon0"},
           {"device_path", tree.device("devices/platform/coretemp.0")},
           {"temps",
            {{{"name", "Package id 0"},
              {"input", 45000},
              {"faulty", nullptr},
              {"crit_alarm", false}},
             {{"name", "temp2"}, {"input", nullptr}, {"faulty", true}, {"crit_alarm", nullptr}}}}},
          {{"name", "nvme"},
           {"label", "Composite"},
           {"path", "/sys/class/hwmon/hwmon2"},
           {"device_path", tree.device("devices/pci0000:00/nvme/nvme0")},
           {"temps",
            {{{"name", "temp1"},
              {"input", 30850},
              {"faulty", nullptr},
              {"crit_alarm", nullptr}}}}}}}}}};
  EXPECT_EQ(json::parse(all.lines[0]), want);

  // By device path with a trailing separator, as a subscription of two ticks.
  const GraphRun sub = run_graph(scratch,
                                 "subscription { hwmons(by: {devicePath: \"" +
                                     tree.device("devices/pci0000:00/nvme/nvme0") +
                                     "/\"}, interval_ms: 5) { path temps { input } } }",
                                 tree.cls, 2);
  ASSERT_EQ(sub.status, 0) << sub.err;
  ASSERT_EQ(sub.lines.size(), 2u);
  for (const auto& line : sub.lines) {
    // The fixture does not change between ticks, so both answers must be equal.
    EXPECT_EQ(json::parse(line),
              json::parse(R"({"data":{"hwmons":[{"path":"/sys/class/hwmon/hwmon2",
                "temps":[{"input":30850}]}]}})"));
  }
  EXPECT_EQ(class_hwmon_listing(), before);
}

TEST(HwmonMountTest, ABrokenEntryEmptiesTheListAndIsLogged) {
  Tree tree;
  // Being a directory is what makes this entry break the read: the plain file hwmon3 in the same
  // tree is skipped. One such entry costs the whole list, including the two good monitors.
  fs::create_directories(tree.cls / "hwmonX");
  zelk::test::TempDir scratch;
  const GraphRun q = run_graph(scratch, "{ hwmons { name } }", tree.cls);
  ASSERT_EQ(q.status, 0) << q.err;
  ASSERT_EQ(q.lines.size(), 1u);
  EXPECT_EQ(json::parse(q.lines[0]), json::parse(R"({"data":{"hwmons":[]}})"));
  EXPECT_NE(q.err.find("The hwmons context provider failed to parse the corresponding sysfs "
                       "entries. Received error: Invalid hwmon entry hwmonX"),
            std::string::npos)
      << q.err;
  // The subscription ends without an answer.
  const GraphRun s = run_graph(scratch, "subscription { hwmons { name } }", tree.cls, 3);
  // Three events are requested, yet the program must end by itself with status 0.
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_TRUE(s.lines.empty());
}

// This machine's own monitors, read here independently of the graph's reader.
TEST(HwmonMountTest, ThisMachinesMonitors) {
  // Explicitly an array, because a default json value is null and would not equal the empty list
  // of a machine without monitors.
  json want = json::array();
  std::error_code ec;
  // Integer keys give numeric order, so hwmon10 comes after hwmon2.
  std::map<int, json> found;
  bool readable = true;
  fs::directory_iterator it(kClassHwmon, ec);
  if (ec) readable = false;
  // On an error, increment turns the iterator into the end iterator, which finishes the loop.
  for (; readable && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    // is_directory follows links, as it must, since class entries are normally links.
    if (!fs::is_directory(it->path(), ec) || !entry.starts_with("hwmon")) continue;
    const std::string digits = entry.substr(5);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
      readable = false;
      break;
    }
    std::ifstream name_file(it->path() / "name");
    std::string name;
    if (!std::getline(name_file, name)) {
      readable = false;
      break;
    }
    found[std::stoi(digits)] = {{"name", name}, {"path", it->path().string()}};
  }
  // One unreadable entry discards everything found so far, matching the empty list the graph gives
  // for a broken entry.
  if (readable) {
    for (auto& [index, monitor] : found) want.push_back(monitor);
  }
  zelk::test::TempDir scratch;
  const GraphRun run = run_graph(scratch, "{ hwmons { name path } }", std::nullopt);
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.lines.size(), 1u);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(json::parse(run.lines[0]), (json{{"data", {{"hwmons", want}}}}))
      << "this machine's " << kClassHwmon << ": " << class_hwmon_listing();
}

}  // namespace
}  // namespace zelkd::core::sys_graph::objects::hwmon
