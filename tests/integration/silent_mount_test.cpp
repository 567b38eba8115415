// zelkd with one package on a mount whose server stops answering (a FUSE file system the test
// serves itself): reads of that package wait in the kernel for as long as the mount stays silent.
// Five lists from a user who is not root, then a list and an add of a package on the local disk by
// the client, each answer within a bound that the silent read never meets (it never returns while
// the test runs): the silent package's entry as a failed re-read, every other entry as it is. The
// removal of a package on the local disk goes on; a start of the silent one is refused at once,
// saying why, and its removal takes the record and keeps its files, saying where. The mount is let
// go at the end whatever happens, and the daemon then stops as usual. The test process works in a
// private mount namespace, which the daemon inherits.
#include "tests/support/silent_mount.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/integration/support/daemon_beside_mount.hpp"
#include "tests/integration/support/daemon_process.hpp"
#include "tests/integration/support/private_mounts.hpp"
#include "tests/integration/support/program_run.hpp"
#include "tests/peers/https_peer.hpp"
#include "tests/peers/registry_peer.hpp"
#include "tests/support/package_archive.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;
// What a call that needs nothing held answers within while something is: far past a package read's
// deadline (5 s) and a use's wait for a removal under way (2 s), on a loaded machine too, and far
// short of for ever, which is how long a call that waits on what is held takes.
constexpr auto kHeldBound = 60s;
// How long a call may take to reach what is held on the mount, or to end without needing it: the
// rows wait for one or the other, never a fixed time, so that on a loaded machine no row goes on
// before its call is held and checks the local calls beside nothing.
constexpr auto kReachBound = 120s;

std::string zelk_file(const std::string& name) {
  return "[info]\nname = \"" + name + "\"\nobject = \"prog.o\"\n";
}

class SilentMountTest : public zelk::test::DaemonBesideAMountTest {
 protected:
  void release_mounts() override { mount_.release(); }

  // GET /blobs on the user socket, by curl as user `uid`.
  std::future<zelk::test::Run> list_as(uid_t uid) const {
    return std::async(std::launch::async, [this, uid] {
      return zelk::test::run_program("/usr/bin/curl",
                                     {"-sS", "--max-time", "90", "--unix-socket",
                                      daemon_.user_socket().string(), "http://localhost/blobs"},
                                     "/", uid);
    });
  }

  fs::path local_package(const std::string& name) const {
    daemon_.dir().write("pkgs/" + name + "/prog.o", "object");
    daemon_.dir().write("pkgs/" + name + "/ZELK", zelk_file(name));
    return daemon_.dir() / "pkgs" / name;
  }

  // A list as nobody, the add of `other`, a start of "near" and the removal of `going` (added
  // already), all on the local disk and side by side: each answers within the bound while
  // something on the mount is held, and `going`'s files go with it.
  void expect_local_calls_answer(const fs::path& other, const fs::path& going) {
    auto list = list_as(kNobody);
    auto add = zelk_async({"add", "--cascade-delete", other.string()});
    auto start = zelk_async({"start", "near"});
    auto remove = zelk_async({"remove", going.filename().string()});
    const auto listed = within_bound(list, kHeldBound);
    const auto added = within_bound(add, kHeldBound);
    const auto started = within_bound(start, kHeldBound);
    const auto removed = within_bound(remove, kHeldBound);
    EXPECT_TRUE(listed && listed->status == 0) << "list\n" << daemon_.log();
    EXPECT_TRUE(added && added->status == 0)
        << "add\n"
        << (added ? added->out + added->err : "") << daemon_.log();
    // The local package's object is no program: its start fails, but it answers.
    EXPECT_TRUE(started.has_value()) << "start";
    EXPECT_TRUE(removed && removed->status == 0) << "remove\n"
                                                 << (removed ? removed->out + removed->err : "");
    EXPECT_FALSE(fs::exists(going));
  }

  // "far" on the mount and "near" on the local disk, each added with its cascade.
  void add_far_and_near() {
    ASSERT_EQ(mount_.error(), "");
    far = fs::canonical(mount_.point() / "far");
    near = fs::canonical(local_package("near"));
    for (const auto& package : {far, near}) {
      const auto added = zelk({"add", "--cascade-delete", package.string()});
      ASSERT_EQ(added.status, 0) << added.err << daemon_.log();
    }
  }

  // Until `call` waits on the mount (more requests unanswered than `held_before`) or has ended
  // without needing what is held: whether either came within the bound.
  bool reached_or_ended(std::future<zelk::test::Run>& call, std::size_t held_before) const {
    const auto until = std::chrono::steady_clock::now() + kReachBound;
    while (mount_.unanswered() == held_before && call.wait_for(0s) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() >= until) return false;
      ::usleep(20'000);
    }
    return true;
  }

  const zelk::test::TempDir scratch_{"zelk-silent-mount-it"};
  zelk::test::SilentMount mount_{scratch_ / "mnt",
                                 {{"far/ZELK", zelk_file("far")}, {"far/prog.o", "object"}}};
  fs::path far;
  fs::path near;
};

TEST_F(SilentMountTest, APackageWhoseMountStopsAnsweringHoldsUpNothingElse) {
  ASSERT_NO_FATAL_FAILURE(add_far_and_near());
  mount_.stop_answering();

  // Five lists side by side, from a user who is not root: each answers every entry, the silent
  // package's as a failed re-read.
  std::vector<std::future<zelk::test::Run>> lists;
  for (int i = 0; i < 5; ++i) lists.push_back(list_as(kNobody));
  for (auto& list : lists) {
    const auto run = within_bound(list);
    ASSERT_TRUE(run) << "a list waited on the silent mount\n" << daemon_.log();
    ASSERT_EQ(run->status, 0) << run->err;
    const auto blobs = nlohmann::json::parse(run->out);
    ASSERT_EQ(blobs.size(), 2u) << run->out;
    std::map<std::string, std::string> names;
    for (const auto& blob : blobs) names[blob.at("path").get<std::string>()] = blob.at("name");
    EXPECT_EQ(names[far.string()], "(BROKEN)") << run->out;
    EXPECT_EQ(names[near.string()], "near") << run->out;
  }
  // The lists did look at the mount, and that look waits.
  EXPECT_GE(mount_.unanswered(), 1u);
  EXPECT_NE(daemon_.log().find("Read held up(" + far.string() + ")"), std::string::npos)
      << daemon_.log();

  struct Step {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> says;  // in its output, standard or error
  };
  const fs::path other = local_package("other");
  const std::vector<Step> steps = {
      {"a list by the client", {"list"}, 0, {"near", "(BROKEN)"}},
      {"an add of a package on the local disk",
       {"add", "--cascade-delete", other.string()},
       0,
       {"Status: Ok."}},
      {"the removal of a package on the local disk", {"remove", "other"}, 0, {}},
      {"a start of the silent package", {"start", "far"}, 1, {"did not answer", far.string()}},
      {"the removal of the silent package",
       {"remove", "far"},
       1,
       {"Package Kept", "did not answer", far.string()}},
      {"a list after it", {"list"}, 0, {"near"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto pending = zelk_async(step.args);
    const auto run = within_bound(pending);
    ASSERT_TRUE(run) << "it waited on the silent mount\n" << daemon_.log();
    EXPECT_EQ(run->status, step.status) << run->out << run->err;
    for (const auto& text : step.says)
      EXPECT_NE((run->out + run->err).find(text), std::string::npos) << text << "\n"
                                                                     << run->out << run->err;
  }
  // The local package's removal took its tree; nothing asked the silent mount to delete anything.
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(mount_.removals(), 0u);
  const auto listed = zelk({"list"});
  EXPECT_EQ(listed.out.find("(BROKEN)"), std::string::npos) << listed.out;
}

// A start while the mount is silent: the store's records, the package identities and the ZELK
// files are read with the same deadline, so the daemon comes up, lists the silent package's BLOB as
// one whose package could not be read and every other as it is, and adds a package on the local
// disk. On the old road the start read each package on the blocking pool and never came up.
TEST_F(SilentMountTest, AStartWhileAMountIsSilentComesUp) {
  ASSERT_NO_FATAL_FAILURE(add_far_and_near());
  daemon_.signal(SIGTERM);
  ASSERT_EQ(daemon_.wait_exit(), 0) << daemon_.log();
  mount_.stop_answering();
  daemon_.start();

  std::optional<zelk::test::Run> listed;
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < until) {
    auto pending = zelk_async({"list"});
    auto run = within_bound(pending);
    if (run && run->status == 0) {
      listed = std::move(run);
      break;
    }
    ::usleep(200'000);
  }
  ASSERT_TRUE(listed) << "the start waited on the silent mount\n" << daemon_.log();
  EXPECT_NE(listed->out.find("near"), std::string::npos) << listed->out;
  EXPECT_NE(listed->out.find("(BROKEN)"), std::string::npos) << listed->out;
  EXPECT_GE(mount_.unanswered(), 1u);

  const fs::path other = local_package("other");
  auto pending = zelk_async({"add", "--cascade-delete", other.string()});
  const auto added = within_bound(pending);
  ASSERT_TRUE(added) << "an add waited on the silent mount\n" << daemon_.log();
  EXPECT_EQ(added->status, 0) << added->out << added->err;
}

// The record of a cascade BLOB on the mount, whose link leads to `package`.
fs::path record_of(const fs::path& home, const fs::path& package) {
  for (const auto& entry : fs::directory_iterator(home / "blobs")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "link", ec) == package) return entry.path();
  }
  return {};
}

// A removal that cannot prove its package is the record's (the record's identity is gone, and the
// directory answers EIO, not "not found") keeps the files and says where, never plain success.
TEST_F(SilentMountTest, ARemovalThatCannotProveItsPackageSaysItKeepsTheFiles) {
  ASSERT_NO_FATAL_FAILURE(add_far_and_near());
  const fs::path record = record_of(daemon_.home(), far);
  ASSERT_FALSE(record.empty()) << daemon_.log();
  ASSERT_TRUE(fs::remove(record / "package"));
  mount_.fail(zelk::test::SilentMount::Op::Lookup, EIO);

  auto pending = zelk_async({"remove", "far"});
  const auto run = within_bound(pending, kHeldBound);
  ASSERT_TRUE(run) << daemon_.log();
  EXPECT_EQ(run->status, 1) << run->out << run->err;
  const std::string said = run->out + run->err;
  EXPECT_NE(said.find("Package Kept"), std::string::npos) << said;
  EXPECT_NE(said.find(far.string()), std::string::npos) << said;
  mount_.answer_again();
  EXPECT_TRUE(mount_.holds("far/ZELK"));
  EXPECT_EQ(mount_.removals(), 0u);
  EXPECT_FALSE(fs::exists(record));
}

// A cascade whose walk stops answering at its second unlink answers, at its deadline, that its
// package did not answer; the second removal, as that answer advises, answers within the bound that
// the files are kept, and they are: once the mount answers again, the held work stops before its
// next deletion, and the BLOB and its record are gone. So it goes for a package outside the package
// index, and for one in the index on a mount that falls silent altogether after that answer (the
// removal then also clears what installs left beside the version, in the silent index).
TEST_F(SilentMountTest, ASecondRemovalWhileTheFirstOnesWorkIsHeldKeepsTheFilesItSaysItKeeps) {
  struct Case {
    const char* name;
    std::string package;  // on the mount
    bool index_on_the_mount;
  };
  const std::vector<Case> cases = {
      {"outside the index", "far", false},
      {"in the index, the whole mount then silent", "idx/v0/@acme/kept/1.0.0", true},
  };
  std::size_t held_ends = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mount_.answer_again();
    if (c.index_on_the_mount) {
      daemon_.signal(SIGTERM);
      ASSERT_EQ(daemon_.wait_exit(), 0) << daemon_.log();
      daemon_.start({"--package-index", (mount_.point() / "idx").string()});
      ASSERT_TRUE(serving()) << daemon_.log();
    }
    mount_.put({{c.package + "/ZELK", zelk_file("kept")},
                {c.package + "/prog.o", "object"},
                {c.package + "/data/1", "1"},
                {c.package + "/data/2", "2"},
                {c.package + "/data/3", "3"}});
    const std::vector<std::string> files = {"ZELK", "prog.o", "data/1", "data/2", "data/3"};
    const fs::path package = fs::canonical(mount_.point() / c.package);
    const auto added = zelk({"add", "--cascade-delete", package.string()});
    ASSERT_EQ(added.status, 0) << added.err << daemon_.log();
    const std::size_t removals_before = mount_.removals();
    mount_.hold(zelk::test::SilentMount::Op::Unlink, 1);

    auto first = zelk_async({"remove", "kept"});
    const auto stopped = within_bound(first);
    ASSERT_TRUE(stopped) << daemon_.log();
    EXPECT_EQ(stopped->status, 1);
    EXPECT_NE((stopped->out + stopped->err).find("Package Unanswered"), std::string::npos)
        << stopped->out << stopped->err;
    ASSERT_GE(mount_.unanswered(), 1u);
    if (c.index_on_the_mount) mount_.stop_answering();

    auto second = zelk_async({"remove", "kept"});
    const auto kept = within_bound(second, kHeldBound);
    ASSERT_TRUE(kept) << "the second removal waited on the held work\n" << daemon_.log();
    EXPECT_EQ(kept->status, 1);
    const std::string said = kept->out + kept->err;
    EXPECT_NE(said.find("Package Kept"), std::string::npos) << said;
    EXPECT_NE(said.find(package.string()), std::string::npos) << said;

    // The held unlink ends as the mount answers, and the held work with it, which says so;
    // nothing after it is deleted, whichever order the walk takes the files in.
    mount_.answer_again();
    ++held_ends;
    ASSERT_TRUE(daemon_.wait_for_log("is kept, as a removal does not reach it safely", held_ends,
                                     kHeldBound))
        << "the held work did not end\n"
        << daemon_.log();
    EXPECT_EQ(mount_.removals() - removals_before, 2u);
    const std::size_t left = std::ranges::count_if(
        files, [&](const std::string& f) { return mount_.holds(c.package + "/" + f); });
    EXPECT_EQ(left, files.size() - 2);
    const auto listed = zelk({"list"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out.find(package.string()), std::string::npos) << listed.out;
  }
}

// A start whose launch reads the program's object from the mount, the read held: the start answers
// at the package threads' deadline, its launch failed, and a stop of a BLOB whose launch waits
// on that read waits for nothing; no list, add, start or removal of a package on the local disk
// waits behind either.
TEST_F(SilentMountTest, ALaunchWhoseObjectReadIsHeldHoldsUpNoOtherCall) {
  // A bpffs of the test's own, which the launch pins under before it reads the object.
  const fs::path bpffs = scratch_ / "bpffs";
  fs::create_directories(bpffs);
  ASSERT_EQ(zelk::test::mount_bpffs(bpffs), "");
  daemon_.signal(SIGTERM);
  ASSERT_EQ(daemon_.wait_exit(), 0) << daemon_.log();
  daemon_.start({"--bpf-fs", bpffs.string()});
  ASSERT_TRUE(serving()) << daemon_.log();
  ASSERT_NO_FATAL_FAILURE(add_far_and_near());

  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "and a stop of it" : "alone");
    const std::size_t held_before = mount_.unanswered();
    mount_.hold(zelk::test::SilentMount::Op::Read, 0, "prog.o");
    auto start = zelk_async({"start", "far"});
    ASSERT_TRUE(reached_or_ended(start, held_before)) << daemon_.log();
    ASSERT_GT(mount_.unanswered(), held_before) << "the launch never read its object\n"
                                                << daemon_.log();
    std::optional<std::future<zelk::test::Run>> stop;
    if (stopped) stop = zelk_async({"stop", "far"});
    ::usleep(500'000);

    const std::string round = stopped ? "2" : "1";
    const fs::path going = local_package("going" + round);
    auto add_going = zelk_async({"add", "--cascade-delete", going.string()});
    const auto added_going = within_bound(add_going, kHeldBound);
    ASSERT_TRUE(added_going && added_going->status == 0) << "add\n" << daemon_.log();
    expect_local_calls_answer(local_package("other" + round), going);
    // The start's own answer comes at the deadline, the read still held: its launch failed.
    const auto far_started = within_bound(start, kHeldBound);
    EXPECT_TRUE(far_started.has_value()) << "start far\n" << daemon_.log();
    if (stop) EXPECT_TRUE(within_bound(*stop, kHeldBound)) << "stop far";
    mount_.answer_again();
    (void)zelk({"stop", "near"});
  }
}

// Each kind of operation on the mount held in turn, during each call that works on a package
// there (a list, an add, a start, a stop, a removal), from the call's first operation of that kind,
// from its second, or from its first on a ZELK file (a directory whose attributes still answer
// while what is in it does not): lists, adds, starts and removals of packages on the local disk
// answer within the bound meanwhile. One daemon serves a row, one row per kind of operation.
class HeldOperationTest : public SilentMountTest,
                          public testing::WithParamInterface<zelk::test::SilentMount::Op> {
 protected:
  // Every round waits out the deadline of a package read held up (a list that reads the held
  // package answers then): the 2 s of the slow mount's test, not the default 5 s, 15 rounds a
  // row. A mount that answers is never taken for a silent one however long its reads take.
  std::vector<std::string> daemon_options() const override {
    return {"--package-read-deadline-ms", "2000"};
  }
};

TEST_P(HeldOperationTest, CallsOnOtherFileSystemsAnswerWhileItIsHeld) {
  using Op = zelk::test::SilentMount::Op;
  const Op op = GetParam();
  const std::vector<zelk::test::SilentMount::File> far_files = {{"far/ZELK", zelk_file("far")},
                                                                {"far/prog.o", "object"},
                                                                {"far/data/1", "1"},
                                                                {"far/data/2", "2"}};
  mount_.put(far_files);
  mount_.put({{"fresh/ZELK", zelk_file("fresh")}, {"fresh/prog.o", "object"}});
  ASSERT_NO_FATAL_FAILURE(add_far_and_near());
  const fs::path fresh = mount_.point() / "fresh";

  struct Call {
    const char* name;
    std::vector<std::string> args;
  };
  // The removal last: it may take the package.
  const std::vector<Call> calls = {
      {"list", {"list"}},
      {"add", {"add", "--cascade-delete", fresh.string()}},
      {"start", {"start", "far"}},
      {"stop", {"stop", "far"}},
      {"remove", {"remove", "far"}},
  };
  struct Hold {
    std::size_t answered;
    std::string on;
  };
  int round = 0;
  for (const auto& [answered, on] : {Hold{0, ""}, Hold{1, ""}, Hold{0, "ZELK"}}) {
    // The last pass's removal, held, may have answered at the deadline and gone on once the mount
    // answered again: removing the package again waits for that work's end, so that none of the
    // files this pass puts back is deleted after it has put them.
    if (round > 0 && api("GET", "/blobs").find(far.string()) != std::string::npos) {
      const auto again = zelk({"remove", "far"});
      ASSERT_EQ(api("GET", "/blobs").find(far.string()), std::string::npos)
          << again.out << again.err << daemon_.log();
    }
    // The package on the mount as it was added, for this pass's removal.
    mount_.put(far_files);
    if (api("GET", "/blobs").find(far.string()) == std::string::npos) {
      ASSERT_TRUE(api_add(far)) << daemon_.log();
    }
    for (const auto& call : calls) {
      SCOPED_TRACE(std::string(zelk::test::SilentMount::name(op)) + (on.empty() ? "" : " of ") +
                   on + " held after " + std::to_string(answered) + " answered, during " +
                   call.name);
      ++round;
      const std::string local = "local" + std::to_string(round);
      const fs::path going = local_package("going" + std::to_string(round));
      ASSERT_TRUE(api_add(going)) << daemon_.log();

      const std::size_t held_before = mount_.unanswered();
      mount_.hold(op, answered, on);
      auto held_call = zelk_async(call.args);
      ASSERT_TRUE(reached_or_ended(held_call, held_before)) << daemon_.log();

      expect_local_calls_answer(local_package(local), going);

      mount_.answer_again();
      ASSERT_TRUE(within_bound(held_call)) << "the held call never ended\n" << daemon_.log();
      (void)api("POST", "/blobs/near/stop", R"({"options": {"idempotent": true}})");
      if (HasFailure()) return;
    }
  }
}

// The same holds during `zelk install` of a package whose package index is on the mount (the
// install's own steps there, then the daemon's registration of what it placed): the install may
// wait or fail while its index is held, but lists, adds, starts and removals of packages on the
// local disk answer within the bound meanwhile, and the install ends once the mount answers again.
// One daemon serves a row, its index on the mount, its identity stored, the registry a loopback
// stand-in.
TEST_P(HeldOperationTest, CallsOnOtherFileSystemsAnswerWhileAnInstallIntoItIsHeld) {
  const auto op = GetParam();
  const zelk::test::HttpsPeer peer;
  setenv("SSL_CERT_FILE", peer.ca_file().c_str(), 1);
  const std::string archive = zelk::test::zstd_compress(zelk::test::TarBuilder()
                                                            .dir("probe")
                                                            .file("probe/ZELK", zelk_file("probe"))
                                                            .file("probe/prog.o", "object")
                                                            .finish());
  const std::string url = peer.http_url("/a/probe.tar.zst");
  namespace registry = zelk::test::registry;
  peer.script({{"POST /zelks/download",
                registry::created(registry::info("probe", "acme", "1.2.0",
                                                 registry::Value::array({registry::artifact(
                                                     "v0", url, registry::blake3_hex(archive))})))},
               {"GET /a/probe.tar.zst", registry::artifact_answer(archive)}});

  ASSERT_EQ(mount_.error(), "");
  mount_.accept_writes();
  const fs::path index = mount_.point() / "idx";
  fs::create_directory(index);
  daemon_.signal(SIGTERM);
  ASSERT_EQ(daemon_.wait_exit(), 0) << daemon_.log();
  zelk::test::write_identity(daemon_, "it", "at-1");
  auto options = daemon_options();
  options.insert(options.end(), {"--package-index", index.string(), "--api-base-url",
                                 peer.https_url("/"), "--disable-transponder"});
  daemon_.start(options);
  ASSERT_TRUE(serving()) << daemon_.log();
  near = fs::canonical(local_package("near"));
  ASSERT_TRUE(api_add(near)) << daemon_.log();
  const std::vector<std::string> install = {"--api-url",    peer.https_url("/"), "--package-index",
                                            index.string(), "install",           "@acme/probe"};
  // Unheld, the install takes its place in the index on the mount, and its BLOB is listed.
  const auto first = zelk(install);
  ASSERT_EQ(first.status, 0) << first.out << first.err << daemon_.log();
  ASSERT_TRUE(mount_.holds("idx/v0/@acme/probe/1.2.0/ZELK"));
  ASSERT_EQ(zelk({"remove", "probe"}).status, 0) << daemon_.log();
  ASSERT_FALSE(mount_.holds("idx/v0/@acme/probe/1.2.0"));

  struct Hold {
    std::size_t answered;
    std::string on;
    bool daemons;  // only the daemon's requests held: the client's share of the install goes on
  };
  int round = 0;
  for (const auto& [answered, on, daemons] :
       {Hold{0, "", false}, Hold{0, "", true}, Hold{1, "", true}, Hold{0, "ZELK", true}}) {
    SCOPED_TRACE(std::string(zelk::test::SilentMount::name(op)) + (on.empty() ? "" : " of ") + on +
                 (daemons ? " by the daemon" : "") + " held after " + std::to_string(answered) +
                 " answered, during an install");
    ++round;
    const fs::path going = local_package("going" + std::to_string(round));
    ASSERT_TRUE(api_add(going)) << daemon_.log();

    const std::size_t held_before = mount_.unanswered();
    mount_.hold(op, answered, on, daemons ? std::optional(daemon_.pid()) : std::nullopt);
    auto held_call = zelk_async(install);
    // The install downloads first: it may take a while to reach the mount.
    ASSERT_TRUE(reached_or_ended(held_call, held_before)) << daemon_.log();

    expect_local_calls_answer(local_package("local" + std::to_string(round)), going);
    // An add after the removal has answered: nothing the removal did holds up the local disk's
    // later reads.
    auto later = zelk_async(
        {"add", "--cascade-delete", local_package("later" + std::to_string(round)).string()});
    const auto added_later = within_bound(later, kHeldBound);
    EXPECT_TRUE(added_later && added_later->status == 0)
        << "later add\n"
        << (added_later ? added_later->out + added_later->err : "") << daemon_.log();

    mount_.answer_again();
    const auto installed = within_bound(held_call);
    ASSERT_TRUE(installed) << "the held install never ended\n" << daemon_.log();
    (void)api("POST", "/blobs/near/stop", R"({"options": {"idempotent": true}})");
    // The next pass installs into an index without the version, whatever this one left.
    if (zelk({"list"}).out.find("probe") != std::string::npos) {
      const auto gone = zelk({"remove", "probe"});
      EXPECT_EQ(gone.status, 0) << gone.out << gone.err << installed->out << installed->err;
    }
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(EachKind, HeldOperationTest,
                         testing::ValuesIn(zelk::test::SilentMount::kOps), [](const auto& info) {
                           return std::string(zelk::test::SilentMount::name(info.param));
                         });

}  // namespace
