// The /proc reader against real processes (a stopped child, so its files hold still; a child with
// several threads) and against fixture trees of hostile entries.

#include "daemon/core/sys_graph/objects/proc/reader.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "daemon/core/sys_graph/objects/proc/test_child.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkd::core::sys_graph::objects::proc {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <typename T>
std::optional<std::string> error_text(const std::expected<T, ProcfsError>& r) {
  if (r) return std::nullopt;
  return r.error().display();
}

std::string number_text(const Number& n) {
  return std::visit([](auto v) { return std::to_string(v); }, n);
}

TEST(ProcReader, StoppedChildMatchesItsFiles) {
  test::Child child(0);
  child.stop();
  const std::string dir = "/proc/" + std::to_string(child.pid());
  auto h = open_process(kDefaultProcRoot, child.pid());
  ASSERT_TRUE(h) << h.error().display();
  EXPECT_EQ(h->pid(), child.pid());

  // stat: every value against the file's own tokens after the last ")".
  auto stat = h->stat();
  ASSERT_TRUE(stat);
  const std::string line = slurp(dir + "/stat");
  EXPECT_EQ(stat->pid, child.pid());
  EXPECT_EQ(stat->state, "T");
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::vector<std::string> tokens{std::istream_iterator<std::string>(rest), {}};
  ASSERT_EQ(tokens.size(), 1 + stat->present);
  for (std::size_t i = 0; i < stat->present; ++i) {
    EXPECT_EQ(number_text(stat->values[i]), tokens[i + 1]) << kStatFields[i].name;
  }

  // status: every numeric single value against the first number of its line.
  auto status = h->status();
  ASSERT_TRUE(status);
  std::map<std::string, std::string> lines;
  std::istringstream sf(slurp(dir + "/status"));
  for (std::string l; std::getline(sf, l);) {
    const auto colon = l.find(':');
    std::istringstream v(l.substr(colon + 1));
    std::string first;
    v >> first;
    lines[l.substr(0, colon)] = first;
  }
  int compared = 0;
  for (std::size_t i = 0; i < kStatusFields; ++i) {
    const auto& info = kStatusFieldInfos[i];
    const bool plain = info.form == StatusForm::I32 || info.form == StatusForm::U32 ||
                       info.form == StatusForm::U64 || info.form == StatusForm::Kib ||
                       (info.form == StatusForm::UidGid && info.item == 0);
    if (!plain || !lines.contains(info.key)) continue;
    ASSERT_TRUE(std::holds_alternative<Number>(status->values[i])) << info.name;
    EXPECT_EQ(number_text(std::get<Number>(status->values[i])), lines[info.key]) << info.name;
    ++compared;
  }
  EXPECT_GE(compared, 20);
  EXPECT_EQ(std::get<std::string>(*status->value("state")), "T (stopped)");

  auto io = h->io();
  ASSERT_TRUE(io);
  const auto io_file = parse_io(slurp(dir + "/io"));
  ASSERT_TRUE(io_file);
  std::istringstream iof(slurp(dir + "/io"));
  for (std::size_t i = 0; i < kIoFields.size(); ++i) {
    std::string key, value;
    iof >> key >> value;
    EXPECT_EQ(key, std::string(kIoFields[i]) + ":");
    EXPECT_EQ(std::to_string(io->values[i]), value) << kIoFields[i];
  }

  auto sched = h->schedstat();
  ASSERT_TRUE(sched);
  std::istringstream ssf(slurp(dir + "/schedstat"));
  for (auto v : sched->values) {
    std::string t;
    ssf >> t;
    EXPECT_EQ(std::to_string(v), t);
  }

  // Owner, links and command line: the child is a fork of this test program.
  EXPECT_EQ(h->uid(), ::getuid());
  EXPECT_EQ(h->link("cwd"), std::filesystem::current_path().string());
  EXPECT_EQ(h->link("root"), "/");
  EXPECT_EQ(h->link("exe"), std::filesystem::read_symlink("/proc/self/exe").string());
  std::vector<std::string> argv;
  for (const auto& a : ::testing::internal::GetArgvs()) {
    if (!a.empty()) argv.push_back(a);
  }
  EXPECT_EQ(h->cmdline(), argv);
}

TEST(ProcReader, ThreadsOfAChild) {
  test::Child child(3);
  auto h = open_process(kDefaultProcRoot, child.pid());
  ASSERT_TRUE(h);
  auto tasks = h->tasks();
  ASSERT_TRUE(tasks) << tasks.error().display();
  std::set<std::int32_t> listed;
  for (const auto& t : *tasks) {
    EXPECT_EQ(t.pid(), child.pid());
    listed.insert(t.tid());
    auto st = t.stat();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->pid, t.tid());
    auto status = t.status();
    ASSERT_TRUE(status);
    EXPECT_EQ(std::get<Number>(*status->value("tgid")), Number(std::int64_t{child.pid()}));
    EXPECT_EQ(std::get<Number>(*status->value("pid")), Number(std::int64_t{t.tid()}));
    EXPECT_TRUE(t.io());
    EXPECT_TRUE(t.schedstat());
  }
  std::set<std::int32_t> want;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(child.pid()) + "/task")) {
    want.insert(std::stoi(e.path().filename()));
  }
  EXPECT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed, want);
  EXPECT_TRUE(listed.contains(child.pid()));
}

TEST(ProcReader, EndedProcessFailsEveryReadButKeepsItsPid) {
  test::Child child(1);
  const pid_t pid = child.pid();
  auto h = open_process(kDefaultProcRoot, pid);
  ASSERT_TRUE(h);
  child.end();
  const std::string dir = "/proc/" + std::to_string(pid);
  EXPECT_EQ(h->pid(), pid);
  EXPECT_FALSE(h->stat());
  EXPECT_FALSE(h->status());
  EXPECT_FALSE(h->io());
  EXPECT_FALSE(h->schedstat());
  EXPECT_FALSE(h->cmdline());
  EXPECT_FALSE(h->link("exe"));
  EXPECT_FALSE(h->link("cwd"));
  // The directory's inode outlives the process; its owner must not read as root then.
  EXPECT_FALSE(h->uid());
  auto tasks = h->tasks();
  ASSERT_FALSE(tasks);
  EXPECT_EQ(tasks.error().display(), "File not found: " + dir + "/task");
  auto again = open_process(kDefaultProcRoot, pid);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "File not found: " + dir);
}

TEST(ProcReader, FixtureTree) {
  zelk::test::TempDir root("proc-fixture");
  root.write("12/stat",
             "12 (a) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 "
             "25 26 27 28 29 30 31 32 33 34\n");
  root.write("12/schedstat", "1 2\n");
  root.write("12/io", "rchar: 1\n");
  root.write("12/status", "Name:\tx\n");
  root.write("12/cmdline", std::string("a\0\xfe\0", 4));
  std::filesystem::create_directories(root / "12/task/13");
  std::filesystem::create_directories(root / "12/task/x");
  root.write("12/task/13/stat", "13 (a) S");
  root.write("7/stat", "");
  root.write("abc/stat", "");
  root.write("2147483648/stat", "");
  root.write("-1/stat", "");
  root.write("99", "a file, not a directory");
  root.write("7/task/21", "a file, not a directory");
  const std::string base = root.path().string();
  const std::string not_a_directory = "Not a directory (os error 20)";

  // Only a process that has ended (its directory gone since it was listed) is left out of a list;
  // any other failure to open one fails the list, which is never answered short.
  auto ids = list_process_ids(root.path());
  ASSERT_TRUE(ids);
  EXPECT_EQ(std::set<std::int32_t>(ids->begin(), ids->end()), (std::set<std::int32_t>{7, 12, 99}));
  auto refused = list_processes(root.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Unexpected IO error(" + base + "/99): " + not_a_directory);
  auto list = open_processes(root.path(), {12, 5, 7});
  ASSERT_TRUE(list);
  std::vector<std::int32_t> pids;
  for (const auto& p : *list) pids.push_back(p.pid());
  EXPECT_EQ(pids, (std::vector<std::int32_t>{12, 7}));
  auto seven = open_process(root.path(), 7);
  ASSERT_TRUE(seven);
  auto threads = seven->tasks();
  ASSERT_FALSE(threads);
  EXPECT_EQ(threads.error().display(),
            "Unexpected IO error(" + base + "/7/task/21): " + not_a_directory);

  auto h = open_process(root.path(), 12);
  ASSERT_TRUE(h);
  const std::string dir = root.path().string() + "/12";
  EXPECT_EQ(h->stat()->value("cnswap"), Number(std::uint64_t{34}));
  const struct {
    std::optional<std::string> got;
    std::string want;
  } failures[] = {
      {error_text(h->schedstat()), "Data incomplete: " + dir + "/schedstat"},
      {error_text(h->io()), "Data incomplete: " + dir + "/io"},
      {error_text(h->status()), "Data incomplete: " + dir + "/status"},
      {error_text(h->link("exe")), "File not found: " + dir + "/exe"},
  };
  for (const auto& f : failures) EXPECT_EQ(f.got, f.want);
  EXPECT_EQ(h->cmdline(), (std::vector<std::string>{"a", "\xef\xbf\xbd"}));
  auto tasks = h->tasks();
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ((*tasks)[0].tid(), 13);
  EXPECT_EQ((*tasks)[0].stat().error().display(), "Data incomplete: " + dir + "/task/13/stat");
  // A thread that has ended since it was listed is left out.
  auto kept = h->open_tasks({14, 13});
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].tid(), 13);

  const struct {
    std::int32_t pid;
    const char* why;
    std::string want;
  } missing[] = {
      {99, "a file", "Unexpected IO error(" + base + "/99): " + not_a_directory},
      {5, "absent", "File not found: " + base + "/5"},
  };
  for (const auto& m : missing) {
    SCOPED_TRACE(m.why);
    auto e = open_process(root.path(), m.pid);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().display(), m.want);
  }
  auto gone = list_processes((root / "none").string());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "File not found: " + (root / "none").string());
}

// Whose a process is: the user it runs as on the host; in a user namespace, whatever uid of it the
// process runs as (each a subordinate uid on the host, a directory owner of its own), the user who
// made the outermost namespace below the host's, however deep it sits. Two users' namespaces,
// walked by one ProcessOwners, keep their own owners.
TEST(ProcessOwners, AProcessInAUserNamespaceIsItsOwners) {
  constexpr uid_t kFirst = 4242;
  constexpr uid_t kSecond = 4343;
  test::UserNamespace first(kFirst, 200000, {0, 1, 7, 1000});
  test::UserNamespace second(kSecond, 300000, {5});
  ASSERT_EQ(first.members().size(), 4u);
  ASSERT_EQ(second.members().size(), 1u);
  const struct {
    const char* name;
    pid_t pid;
    // Its directory's owner, and whose it is.
    uid_t runs_as;
    uid_t owner;
  } cases[] = {
      {"the test itself", ::getpid(), ::getuid(), ::getuid()},
      {"the namespace's maker", first.holder(), kFirst, kFirst},
      {"its root", first.members()[0], 200000, kFirst},
      {"its uid 1", first.members()[1], 200001, kFirst},
      {"its uid 7", first.members()[2], 200007, kFirst},
      {"its uid 1000", first.members()[3], 201000, kFirst},
      {"a nested namespace", first.nested(), 200000, kFirst},
      {"another user's namespace", second.members()[0], 300005, kSecond},
      {"its nested namespace", second.nested(), 300000, kSecond},
  };
  ProcessOwners owners;
  for (int round = 0; round < 2; ++round) {  // the second from what the first walk kept
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      auto h = open_process(kDefaultProcRoot, c.pid);
      ASSERT_TRUE(h) << h.error().display();
      const auto uid = h->uid();
      ASSERT_TRUE(uid) << uid.error().display();
      EXPECT_EQ(*uid, c.runs_as);
      const auto owner = owners.of(*h);
      ASSERT_TRUE(owner) << owner.error().display();
      EXPECT_EQ(*owner, c.owner);
      // A walk of its own agrees.
      const auto alone = ProcessOwners().of(*h);
      ASSERT_TRUE(alone);
      EXPECT_EQ(*alone, c.owner);
    }
  }
  // A process that has ended has no owner, as it has no uid.
  test::Child child(0);
  auto h = open_process(kDefaultProcRoot, child.pid());
  ASSERT_TRUE(h);
  child.end();
  EXPECT_FALSE(owners.of(*h));
}

TEST(EntryId, Cases) {
  const struct {
    const char* name;
    std::optional<std::int32_t> want;
  } cases[] = {{"1", 1},
               {"2147483647", 2147483647},
               {"2147483648", std::nullopt},
               {"", std::nullopt},
               {"-1", std::nullopt},
               {"12a", std::nullopt},
               {".", std::nullopt},
               {"+5", std::nullopt},
               {"99999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(entry_id(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace zelkd::core::sys_graph::objects::proc
