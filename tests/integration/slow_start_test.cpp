// zelkd started while a mount it needs does not answer (a FUSE file system the test serves itself,
// silent from before the start): its package index, one scope of its package index, or one BLOB's
// package. The start waits on none of them: the daemon comes up while the mount stays silent (its
// status answers within a bound that a wait on the mount never meets), lists what lies elsewhere
// as it is and the silent package as one not read, adds and starts packages on the local disk.
// Once the mount answers again, the index's own work is done (what an install cut short left
// there is cleared, and said so), and the mark the start's late read left on a BLOB goes with the
// first read that answers, in `zelk list` and in GET /blobs alike, flag and status, a start
// included. The mount is let go at the end whatever happens, and the daemon then stops as usual.
// The test process works in a private mount namespace, which the daemon inherits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/integration/support/daemon_beside_mount.hpp"
#include "tests/integration/support/eventually.hpp"
#include "tests/integration/support/unix_exchange.hpp"
#include "tests/support/silent_mount.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// How long a start, a call or the repair once the mount answers may take: far past a package
// read's deadline (5 s), never met by a wait on the silent mount, which lasts until the test lets
// it go.
constexpr auto kAnswerBound = 60s;

std::string zelk_file(const std::string& name) {
  return "[info]\nname = \"" + name + "\"\nobject = \"prog.o\"\n";
}

std::vector<zelk::test::SilentMount::File> package_files(const std::string& dir,
                                                         const std::string& name) {
  return {{dir + "/ZELK", zelk_file(name)}, {dir + "/prog.o", "object"}};
}

// A BLOB as GET /blobs lists it.
struct Listed {
  std::string name;
  std::string status;
  std::string flags;
};

class SlowStartTest : public zelk::test::DaemonBesideAMountTest {
 protected:
  void release_mounts() override {
    if (mount_) mount_->release();
  }

  // The mount at `point`, serving `files`, taking writes.
  void mount_at(const fs::path& point, const std::vector<zelk::test::SilentMount::File>& files) {
    mount_.emplace(point, files);
    ASSERT_EQ(mount_->error(), "");
    mount_->accept_writes();
  }

  fs::path local_package(const std::string& name) const {
    daemon_.dir().write("pkgs/" + name + "/prog.o", "object");
    daemon_.dir().write("pkgs/" + name + "/ZELK", zelk_file(name));
    return fs::canonical(daemon_.dir() / "pkgs" / name);
  }

  void add(const fs::path& package) const {
    const auto added = zelk({"add", "--cascade-delete", package.string()});
    ASSERT_EQ(added.status, 0) << added.out << added.err << daemon_.log();
  }

  // The daemon stopped, its mount silenced, and started again with `args`.
  void restart_with_the_mount_silent(const std::vector<std::string>& args) {
    daemon_.signal(SIGTERM);
    ASSERT_EQ(daemon_.wait_exit(), 0) << daemon_.log();
    mount_->stop_answering();
    daemon_.start(args);
  }

  // Whether the daemon answers `zelk status` within the bound, the mount silent all along.
  bool comes_up() const {
    const auto until = std::chrono::steady_clock::now() + kAnswerBound;
    while (std::chrono::steady_clock::now() < until) {
      const auto run = bounded({"status"}, kAnswerBound);
      if (run && run->status == 0) return true;
      ::usleep(200'000);
    }
    return false;
  }

  // GET /blobs on the user socket, by path, as the local API answers it; none when it does not
  // answer within the bound.
  std::optional<std::map<std::string, Listed>> blobs_listed() const {
    const std::string answer = zelk::test::unix_exchange(
        daemon_.user_socket(),
        "GET /blobs HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", true, kAnswerBound);
    const auto body = answer.find("\r\n\r\n");
    if (answer.find(" 200 ") == std::string::npos || body == std::string::npos) return std::nullopt;
    const auto parsed = json::parse(answer.substr(body + 4), nullptr, false);
    if (!parsed.is_array()) return std::nullopt;
    std::map<std::string, Listed> out;
    for (const auto& blob : parsed) {
      out[blob.at("path").get<std::string>()] =
          Listed{.name = blob.at("name"), .status = blob.at("status"), .flags = blob.at("flags")};
    }
    return out;
  }

  // While the mount stays silent: a list by the client and GET /blobs answer, each package on
  // the local disk as it is and `silent` as a package not read; an add of a package on the local
  // disk and a start of one answer.
  void expect_the_rest_served(const fs::path& silent, const fs::path& near) {
    const auto listed = bounded({"list"}, kAnswerBound);
    ASSERT_TRUE(listed) << "a list waited on the silent mount\n" << daemon_.log();
    EXPECT_EQ(listed->status, 0) << listed->out << listed->err;
    EXPECT_NE(listed->out.find("near"), std::string::npos) << listed->out;
    EXPECT_NE(listed->out.find("(BROKEN)"), std::string::npos) << listed->out;
    const auto blobs = blobs_listed();
    ASSERT_TRUE(blobs) << "GET /blobs did not answer\n" << daemon_.log();
    EXPECT_EQ(blobs->at(near.string()).name, "near");
    EXPECT_EQ(blobs->at(silent.string()).name, "(BROKEN)");

    const auto added =
        bounded({"add", "--cascade-delete", local_package("other").string()}, kAnswerBound);
    ASSERT_TRUE(added) << "an add waited on the silent mount\n" << daemon_.log();
    EXPECT_EQ(added->status, 0) << added->out << added->err;
    // The local package's object is no program: its start is refused or fails, with an answer.
    const auto started = bounded({"start", "near"}, kAnswerBound);
    EXPECT_TRUE(started.has_value()) << "a start waited on the silent mount\n" << daemon_.log();
    EXPECT_GE(mount_->unanswered(), 1u) << "the start never asked the mount";
  }

  // Once the mount answers: the package's BLOB is listed as its package reads, by the first read
  // that answers, in the client's list (name and status) and in GET /blobs (flag and status too);
  // once it is started, its flag stays gone.
  void expect_the_mark_gone(const fs::path& package, const std::string& name) {
    std::optional<Listed> seen;
    const bool unmarked = zelk::test::eventually(
        [&] {
          const auto blobs = blobs_listed();
          if (!blobs || !blobs->contains(package.string())) return false;
          seen = blobs->at(package.string());
          return seen->flags.find("BROKEN") == std::string::npos && seen->status == "STOPPED" &&
                 seen->name == name;
        },
        kAnswerBound, 500ms);
    EXPECT_TRUE(unmarked) << (seen ? seen->name + " " + seen->status + " " + seen->flags : "")
                          << "\n"
                          << daemon_.log();
    // The client's table: the package's row (by its object, read from the package) is no failure.
    const auto listed = zelk({"list"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out.find("(BROKEN)"), std::string::npos) << listed.out;
    const auto object = listed.out.find((package / "prog.o").string());
    ASSERT_NE(object, std::string::npos) << listed.out;
    const auto row_begin = listed.out.rfind('\n', object) + 1;
    const std::string row = listed.out.substr(row_begin, listed.out.find('\n', object) - row_begin);
    EXPECT_NE(row.find("| " + name + " "), std::string::npos) << row;
    EXPECT_NE(row.find("Stopped"), std::string::npos) << row;

    // Its object is no program: the launch fails, and says so, but the BLOB is not broken.
    (void)zelk({"start", name});
    const auto after = blobs_listed();
    ASSERT_TRUE(after && after->contains(package.string()));
    EXPECT_EQ(after->at(package.string()).flags.find("BROKEN"), std::string::npos)
        << after->at(package.string()).flags;
  }

  const zelk::test::TempDir scratch_{"zelk-slow-start-it"};
  std::optional<zelk::test::SilentMount> mount_;
};

// The package index on the mount, with a BLOB of a version installed there and an extraction that
// an install cut short left beside it. The start's walk of the index waits on nothing: the daemon
// comes up and serves the local disk. Once the mount answers, the extraction goes (the repair says
// so, and is done), and the BLOB is listed as its package reads. On the old road the start walked
// the index on the blocking pool without a deadline and never came up.
TEST_F(SlowStartTest, AStartWithItsPackageIndexOnASilentMountComesUp) {
  const std::string version = "idx/v0/@acme/probe/1.2.0";
  ASSERT_NO_FATAL_FAILURE(mount_at(scratch_ / "mnt", package_files(version, "probe")));
  const fs::path index = mount_->point() / "idx";
  daemon_.signal(SIGTERM);
  ASSERT_EQ(daemon_.wait_exit(), 0) << daemon_.log();
  daemon_.start({"--package-index", index.string()});
  ASSERT_TRUE(comes_up()) << daemon_.log();
  const fs::path probe = fs::canonical(mount_->point() / version);
  const fs::path near = local_package("near");
  ASSERT_NO_FATAL_FAILURE(add(probe));
  ASSERT_NO_FATAL_FAILURE(add(near));
  const std::string cut = "idx/v0/@acme/probe/.zelk-new-cut";
  mount_->put({{cut + "/ZELK", zelk_file("probe")}});

  ASSERT_NO_FATAL_FAILURE(restart_with_the_mount_silent({"--package-index", index.string()}));
  ASSERT_TRUE(comes_up()) << "the start waited on the silent package index\n" << daemon_.log();
  ASSERT_NO_FATAL_FAILURE(expect_the_rest_served(probe, near));
  EXPECT_TRUE(mount_->holds(cut));

  mount_->answer_again();
  EXPECT_TRUE(daemon_.wait_for_log(
      "Every directory of the package index at: " + index.string() + " answers again", 1,
      kAnswerBound))
      << daemon_.log();
  EXPECT_FALSE(mount_->holds(cut));
  EXPECT_NE(daemon_.log().find("Removed what an interrupted install left in the package index: " +
                               (mount_->point() / cut).string()),
            std::string::npos)
      << daemon_.log();
  expect_the_mark_gone(probe, "probe");
}

// One scope of the package index (v0/@far) on the mount, the rest of the index and a package on
// the local disk. The start's walk waits on the silent scope alone: the daemon comes up and serves
// the rest, and the scope's repair is done once it answers. On the old road the walk of the index
// entered the silent scope on the blocking pool, without a deadline, and the start never ended.
TEST_F(SlowStartTest, AStartWithOnePackageOnASilentMountComesUp) {
  const fs::path index = daemon_.package_index();
  ASSERT_NO_FATAL_FAILURE(mount_at(index / "v0" / "@far", package_files("far/1.0.0", "far")));
  const fs::path far = fs::canonical(mount_->point() / "far/1.0.0");
  const fs::path near = local_package("near");
  ASSERT_NO_FATAL_FAILURE(add(far));
  ASSERT_NO_FATAL_FAILURE(add(near));

  ASSERT_NO_FATAL_FAILURE(restart_with_the_mount_silent({}));
  ASSERT_TRUE(comes_up()) << "the start waited on the silent package\n" << daemon_.log();
  ASSERT_NO_FATAL_FAILURE(expect_the_rest_served(far, near));

  mount_->answer_again();
  EXPECT_TRUE(daemon_.wait_for_log(
      "Every directory of the package index at: " + index.string() + " answers again", 1,
      kAnswerBound))
      << daemon_.log();
  expect_the_mark_gone(far, "far");
}

// A BLOB whose package lies on the mount, outside the package index: the start marks it broken
// (its read gave no answer in time), and the mark goes with the first read that answers once the
// mount does. On the old road the BLOB kept the BROKEN flag and the Failure status, started or not.
TEST_F(SlowStartTest, AMarkTheSilentMountLeftGoesWithTheFirstReadThatAnswers) {
  ASSERT_NO_FATAL_FAILURE(mount_at(scratch_ / "mnt", package_files("far", "far")));
  const fs::path far = fs::canonical(mount_->point() / "far");
  const fs::path near = local_package("near");
  ASSERT_NO_FATAL_FAILURE(add(far));
  ASSERT_NO_FATAL_FAILURE(add(near));

  ASSERT_NO_FATAL_FAILURE(restart_with_the_mount_silent({}));
  ASSERT_TRUE(comes_up()) << daemon_.log();
  const auto marked = blobs_listed();
  ASSERT_TRUE(marked && marked->contains(far.string())) << daemon_.log();
  EXPECT_EQ(marked->at(far.string()).status, "FAILURE");
  EXPECT_EQ(marked->at(far.string()).flags, "BROKEN");

  mount_->answer_again();
  expect_the_mark_gone(far, "far");
}

}  // namespace
