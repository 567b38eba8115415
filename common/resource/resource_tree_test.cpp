/*
 * Drives ResourceTree with fake resources that write their mounts and unmounts to a shared
 * journal, so a test can compare the exact order of events with the shape of the tree. The fixture
 * supplies a runtime with several workers, and test bodies are coroutines run to completion on it.
 * Early tests cover order, failure, retry, attach and detach one step at a time; later ones run
 * two operations against the same tree at once and check that both finish and nothing is unmounted
 * twice. Node ids are checked at the end.
 */
#include "common/resource/resource_tree.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/timer.hpp"

namespace common::resource {

// Reaches the private parent_ through the friend declaration in ResourceTreeNode. It has to stay
// outside the unnamed namespace below, or it would be a different type from the one befriended.
struct ResourceTreeNodeTestPeer {
  template <typename T>
  static bool has_parent(const ResourceTreeNode<T>& node) {
    return !node.parent_.expired();
  }
};

namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// What the resources did, in order, across threads.
class Journal {
 public:
  void add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  // Hands over the events and leaves the journal empty, so each check sees just what happened
  // since the previous take.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

// A mountable resource with scripted behaviour. The setters return a reference so they can be
// chained on a temporary; passing that result by value copies the probe, and the copy shares the
// journal and the failure counter with its source.
class Probe {
 public:
  using Error = std::error_code;

  Probe(std::string name, std::shared_ptr<Journal> journal)
      : name_(std::move(name)), journal_(std::move(journal)) {}
  Probe& fail_mount() {
    fail_mount_ = true;
    return *this;
  }
  // The next n unmounts fail, after which they succeed; this is what lets a retry go through.
  Probe& fail_unmounts(int n) {
    *unmount_failures_ = n;
    return *this;
  }
  Probe& slow(std::chrono::milliseconds delay) {
    delay_ = delay;
    return *this;
  }

  const std::string& name() const { return name_; }

  awaitable<std::expected<void, Error>> mount() {
    // Written before the failure check, so an attempt that fails is in the journal too.
    journal_->add("mount " + name_);
    if (fail_mount_) co_return std::unexpected(std::make_error_code(std::errc::permission_denied));
    co_return std::expected<void, Error>{};
  }
  awaitable<std::expected<void, Error>> unmount() {
    // The delay comes before the journal entry, so a slow probe appears at the moment its unmount
    // ends, while the tree holds its locks throughout the wait.
    if (delay_.count() > 0) co_await common::sync::sleep(delay_);
    journal_->add("unmount " + name_);
    if (*unmount_failures_ > 0) {
      --*unmount_failures_;
      co_return std::unexpected(std::make_error_code(std::errc::device_or_resource_busy));
    }
    co_return std::expected<void, Error>{};
  }

 private:
  std::string name_;
  std::shared_ptr<Journal> journal_;
  bool fail_mount_ = false;
  std::shared_ptr<int> unmount_failures_ = std::make_shared<int>(0);
  std::chrono::milliseconds delay_{0};
};

// A second resource type, to show type checks.
struct Other {
  using Error = std::error_code;
  awaitable<std::expected<void, Error>> mount() { co_return std::expected<void, Error>{}; }
  awaitable<std::expected<void, Error>> unmount() { co_return std::expected<void, Error>{}; }
};

using Tree = ResourceTree<AnyMountableBox>;
using Events = std::vector<std::string>;

class ResourceTreeTest : public ::testing::Test {
 protected:
  // The coroutine lambda's captures live in the closure, not in the coroutine frame. Holding the
  // closure as a parameter keeps them alive until block_on returns.
  template <typename F>
  void run(F body) {
    runtime_.block_on(body());
  }

  // Takes the handle by reference because mounting on an empty one stores the new top in it.
  // Checks in coroutines use EXPECT, since the ASSERT macros contain a plain return, which a
  // coroutine may not have.
  awaitable<Tree> mount(Tree& at, Probe probe) {
    auto r = co_await at.mount(std::move(probe));
    EXPECT_TRUE(r.has_value());
    co_return r ? *r : Tree();
  }

  // top with children A, B, C (in that order); B has the child D.
  struct Fixture {
    Tree top, a, b, c, d;
  };
  awaitable<Fixture> build(Probe d_probe) {
    Fixture f;
    co_await mount(f.top, Probe("top", journal_));
    f.a = co_await mount(f.top, Probe("A", journal_));
    f.b = co_await mount(f.top, Probe("B", journal_));
    f.c = co_await mount(f.top, Probe("C", journal_));
    f.d = co_await mount(f.b, std::move(d_probe));
    // Drops the mount events so that tests start from an empty journal.
    journal_->take();
    co_return f;
  }

  static awaitable<std::vector<std::string>> child_names(const Tree& tree) {
    std::vector<std::string> names;
    // children() returns copied handles and has released the parent's lock by the time each
    // child's read lock is taken.
    for (const auto& child : co_await tree.children()) {
      auto probe = co_await child.downcast_ref<Probe>();
      names.push_back(probe ? (*probe)->name() : "?");
    }
    co_return names;
  }

  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  // Several workers let spawned operations really overlap in the concurrent tests.
  common::sync::Runtime runtime_{common::sync::RuntimeOptions{.worker_threads = 4}};
};

TEST_F(ResourceTreeTest, UnmountGoesChildrenFirstLastAttachedFirst) {
  run([&]() -> awaitable<void> {
    auto f = co_await build(Probe("D", journal_));
    // A second handle to B's node keeps it alive after the teardown, so its cleared parent link
    // can be examined.
    Tree b_copy = f.b;
    auto r = co_await f.top.unmount();
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(journal_->take(),
              (Events{"unmount C", "unmount D", "unmount B", "unmount A", "unmount top"}));
    EXPECT_TRUE(f.top.is_empty());
    auto top_resource = co_await f.top.downcast_ref<Probe>();
    EXPECT_FALSE(top_resource);
    auto b_parent = co_await b_copy.parent();
    EXPECT_TRUE(b_parent.is_empty());
    // Nothing is left to unmount a second time.
    auto second_unmount = co_await f.top.unmount();
    EXPECT_TRUE(second_unmount.has_value());
    EXPECT_TRUE(journal_->take().empty());
  });
}

// C goes first and succeeds, then D fails once, so B, A and top are never asked. D is removed from
// B only after success and is therefore still there for the retry.
TEST_F(ResourceTreeTest, FailureStopsTheTeardownAndARetryNeverUnmountsTwice) {
  run([&]() -> awaitable<void> {
    auto f = co_await build(Probe("D", journal_).fail_unmounts(1));
    auto r = co_await f.top.unmount();
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().display(),
                std::make_error_code(std::errc::device_or_resource_busy).message());
      const auto* code = r.error().downcast<std::error_code>();
      EXPECT_TRUE(code && *code == std::errc::device_or_resource_busy);
      // The box holds a std::error_code, so asking for another type must give null rather than a
      // wrong cast.
      EXPECT_EQ(r.error().downcast<std::string>(), nullptr);
    }
    EXPECT_EQ(journal_->take(), (Events{"unmount C", "unmount D"}));
    EXPECT_FALSE(f.top.is_empty());
    auto b_children = co_await child_names(f.b);
    EXPECT_EQ(b_children, (std::vector<std::string>{"D"}));
    // C did unmount, so it has already left the tree; A and B stay.
    auto top_children = co_await child_names(f.top);
    EXPECT_EQ(top_children, (std::vector<std::string>{"A", "B"}));
    auto c_parent = co_await f.c.parent();
    EXPECT_TRUE(c_parent.is_empty());

    auto retry = co_await f.top.unmount();
    EXPECT_TRUE(retry.has_value());
    EXPECT_EQ(journal_->take(), (Events{"unmount D", "unmount B", "unmount A", "unmount top"}));
    EXPECT_TRUE(f.top.is_empty());
  });
}

// Here the children are gone before the top itself fails. The retry must find no children and ask
// only the top again.
TEST_F(ResourceTreeTest, FailingOwnUnmountKeepsTheNodeAndItsEmptiedChildren) {
  run([&]() -> awaitable<void> {
    Tree top;
    co_await mount(top, Probe("top", journal_).fail_unmounts(1));
    co_await mount(top, Probe("A", journal_));
    journal_->take();
    auto first_try = co_await top.unmount();
    EXPECT_FALSE(first_try.has_value());
    EXPECT_EQ(journal_->take(), (Events{"unmount A", "unmount top"}));
    auto children_left = co_await top.children();
    EXPECT_TRUE(children_left.empty());
    auto second_try = co_await top.unmount();
    EXPECT_TRUE(second_try.has_value());
    EXPECT_EQ(journal_->take(), (Events{"unmount top"}));
  });
}

TEST_F(ResourceTreeTest, MountAttachesOnlyWhatMounted) {
  run([&]() -> awaitable<void> {
    Tree top;
    co_await mount(top, Probe("top", journal_));
    // The probe's own error code has to survive the boxing, which the downcast below confirms.
    auto failed = co_await top.mount(Probe("bad", journal_).fail_mount());
    EXPECT_FALSE(failed.has_value());
    if (!failed) {
      const auto* code = failed.error().downcast<std::error_code>();
      EXPECT_TRUE(code && *code == std::errc::permission_denied);
    }
    auto children_after_failure = co_await top.children();
    EXPECT_TRUE(children_after_failure.empty());

    auto good = co_await top.mount(Probe("E", journal_));
    EXPECT_TRUE(good.has_value());
    EXPECT_EQ(journal_->take(), (Events{"mount top", "mount bad", "mount E"}));
    auto top_children = co_await child_names(top);
    EXPECT_EQ(top_children, (std::vector<std::string>{"E"}));
    auto as_probe = co_await good->downcast_ref<Probe>();
    EXPECT_TRUE(as_probe && (*as_probe)->name() == "E");
    // Gives up the read lock this reference holds on E's node before the node is asked for again.
    as_probe.reset();
    auto as_other = co_await good->downcast_ref<Other>();
    EXPECT_FALSE(as_other);
    Other other_resource;
    auto other = co_await top.mount(std::move(other_resource));
    EXPECT_TRUE(other.has_value());
    if (other) {
      auto as_other = co_await other->downcast_ref<Other>();
      // Runs while as_other still holds its read lock, so two readers share the node here.
      auto not_probe = co_await other->downcast_ref<Probe>();
      EXPECT_TRUE(as_other.has_value());
      EXPECT_FALSE(not_probe.has_value());
    }
  });
}

TEST_F(ResourceTreeTest, AttachOnAnEmptyHandleMakesTheTop) {
  run([&]() -> awaitable<void> {
    // With int as the resource type, mount, unmount and downcast_ref are constrained away; attach,
    // detach and the inspection calls remain.
    ResourceTree<int> tree;
    auto top = co_await tree.attach(1);
    EXPECT_FALSE(tree.is_empty());
    EXPECT_EQ(top.node(), tree.node());
    auto top_parent = co_await tree.parent();
    EXPECT_TRUE(top_parent.is_empty());
    auto first = co_await tree.attach(2);
    auto second = co_await tree.attach(3);
    auto kids = co_await tree.children();
    EXPECT_EQ(kids.size(), 2u);
    if (kids.size() == 2) {
      EXPECT_EQ(kids[0].node(), first.node());
      EXPECT_EQ(kids[1].node(), second.node());
    }
    auto second_parent = co_await second.parent();
    EXPECT_EQ(second_parent.node(), tree.node());
    EXPECT_NE(first.id(), second.id());
  });
}

TEST_F(ResourceTreeTest, DetachTakesANodeOutOfItsParentOrItsHandle) {
  run([&]() -> awaitable<void> {
    auto f = co_await build(Probe("D", journal_));
    // B leaves the middle of the list, and A and C keep their relative order.
    co_await f.b.detach();
    auto top_children = co_await child_names(f.top);
    EXPECT_EQ(top_children, (std::vector<std::string>{"A", "C"}));
    auto b_parent = co_await f.b.parent();
    EXPECT_TRUE(b_parent.is_empty());
    EXPECT_FALSE(f.b.is_empty());
    auto b_children = co_await child_names(f.b);
    EXPECT_EQ(b_children, (std::vector<std::string>{"D"}));  // the subtree goes with it
    // Unmounting the top no longer touches the detached subtree.
    auto top_unmounted = co_await f.top.unmount();
    EXPECT_TRUE(top_unmounted.has_value());
    EXPECT_EQ(journal_->take(), (Events{"unmount C", "unmount A", "unmount top"}));
    // Detached and parentless: detach empties the handle.
    co_await f.b.detach();
    EXPECT_TRUE(f.b.is_empty());

    // A parent that no longer exists counts as none.
    ResourceTree<int> top;
    auto child = co_await top.attach(1);
    // The first attach filled the empty handle and became the top; this one creates its child.
    // Overwriting top then drops the last owner of the parent, as the child refers to it only
    // weakly.
    child = co_await top.attach(2);
    top = ResourceTree<int>();
    auto child_parent = co_await child.parent();
    EXPECT_TRUE(child_parent.is_empty());
    // With the parent expired, detach takes the same path as for a top node and empties the
    // handle.
    co_await child.detach();
    EXPECT_TRUE(child.is_empty());
  });
}

// Unmounting through an inner handle works on that subtree and then detaches it, so the later
// unmount of the top does not meet B or D again.
TEST_F(ResourceTreeTest, UnmountingAnInnerNodeLeavesItsParent) {
  run([&]() -> awaitable<void> {
    auto f = co_await build(Probe("D", journal_));
    auto b_unmounted = co_await f.b.unmount();
    EXPECT_TRUE(b_unmounted.has_value());
    EXPECT_EQ(journal_->take(), (Events{"unmount D", "unmount B"}));
    auto top_children = co_await child_names(f.top);
    EXPECT_EQ(top_children, (std::vector<std::string>{"A", "C"}));
    auto top_unmounted = co_await f.top.unmount();
    EXPECT_TRUE(top_unmounted.has_value());
    EXPECT_EQ(journal_->take(), (Events{"unmount C", "unmount A", "unmount top"}));
  });
}

TEST_F(ResourceTreeTest, OrphanOfAReleasedParentAnswersNothing) {
  auto parent =
      std::make_shared<LockedNode<int>>(NodeId::random(), 1, std::weak_ptr<LockedNode<int>>());
  ResourceTreeNode<int> kept(NodeId::random(), 2, parent);
  ResourceTreeNode<int> orphaned(NodeId::random(), 3, parent);
  // The returned owner is a temporary that ends with this statement, so the reset below really
  // destroys the parent.
  EXPECT_EQ(kept.orphan(), parent);
  EXPECT_FALSE(ResourceTreeNodeTestPeer::has_parent(kept));
  parent.reset();
  EXPECT_EQ(orphaned.orphan(), nullptr);
  EXPECT_FALSE(ResourceTreeNodeTestPeer::has_parent(orphaned));
}

// A detach below an unmount in progress must not deadlock with it, and no resource may be
// unmounted twice whichever wins. The unmount holds the top's lock while it works on C (attached
// last, slow); the detach of B starts meanwhile.
TEST_F(ResourceTreeTest, DetachDuringAnUnmountAboveFinishesAndUnmountsAtMostOnce) {
  // C's unmount sleeps 5 ms, so the shorter head starts tend to land while the top is locked and 6
  // ms tends to land after C is done. Scheduling may shift this, so the checks accept either
  // winner.
  for (auto head_start : {0ms, 1ms, 3ms, 6ms}) {
    run([&]() -> awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      Tree top;
      co_await mount(top, Probe("top", journal_));
      auto b = co_await mount(top, Probe("B", journal_));
      co_await mount(b, Probe("D", journal_));
      co_await mount(top, Probe("C", journal_).slow(5ms));
      journal_->take();
      // The handle is passed as a parameter, which is copied into the coroutine frame. A capture
      // would dangle, because the lambda object is destroyed at the end of this statement.
      auto unmounting = common::sync::spawn(
          ex, [](Tree t) -> awaitable<bool> { co_return (co_await t.unmount()).has_value(); }(top));
      co_await common::sync::sleep(head_start);
      auto detaching =
          common::sync::spawn(ex, [](Tree t) -> awaitable<void> { co_await t.detach(); }(b));
      // The time limit turns a deadlock into a failed check instead of a test that hangs.
      auto u = co_await common::sync::timeout(30s, unmounting.join());
      auto d = co_await common::sync::timeout(30s, detaching.join());
      EXPECT_TRUE(u.has_value() && d.has_value())
          << "deadlock after a head start of " << head_start.count() << " ms";
      if (u && *u) {
        EXPECT_TRUE(**u);
      }
      std::map<std::string, int> counts;
      for (const auto& e : journal_->take()) ++counts[e];
      // Has to run before the lookups below: operator[] inserts a zero for a missing event, and
      // this loop would then reject it.
      for (const auto& [e, n] : counts) EXPECT_EQ(n, 1) << e;
      EXPECT_EQ(counts["unmount top"], 1);
      EXPECT_EQ(counts["unmount C"], 1);
      EXPECT_EQ(counts["unmount B"],
                counts["unmount D"]);  // a detached B takes D along, unmounted or not
    });
  }
}

// Whichever unmount locks B first handles D and B. The other then finds B without children and
// marked as unmounted, and reports success without touching it, so both results are true and each
// event occurs once.
TEST_F(ResourceTreeTest, ParentAndChildUnmountedTogetherUnmountEachOnce) {
  for (int round = 0; round < 20; ++round) {
    run([&]() -> awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      // The delay on D lengthens the time B stays locked, which makes the two unmounts more likely
      // to collide.
      auto f = co_await build(Probe("D", journal_).slow(1ms));
      auto whole = common::sync::spawn(ex, [](Tree t) -> awaitable<bool> {
        co_return (co_await t.unmount()).has_value();
      }(f.top));
      auto part = common::sync::spawn(
          ex, [](Tree t) -> awaitable<bool> { co_return (co_await t.unmount()).has_value(); }(f.b));
      auto w = co_await common::sync::timeout(30s, whole.join());
      auto p = co_await common::sync::timeout(30s, part.join());
      EXPECT_TRUE(w && *w && **w);
      EXPECT_TRUE(p && *p && **p);
      std::map<std::string, int> counts;
      for (const auto& e : journal_->take()) ++counts[e];
      EXPECT_EQ(counts, (std::map<std::string, int>{{"unmount A", 1},
                                                    {"unmount B", 1},
                                                    {"unmount C", 1},
                                                    {"unmount D", 1},
                                                    {"unmount top", 1}}));
    });
  }
}

TEST(NodeId, RandomVersionFourUuids) {
  // The third group must begin with 4, the version. The fourth begins with 8, 9, a or b, the four
  // nibbles whose top bits are 10.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto text = NodeId::random().to_string();
    EXPECT_TRUE(std::regex_match(text, form)) << text;
    seen.insert(text);
  }
  // The version and variant fix 6 of the 128 bits; with 122 random ones left, a repeat among 200
  // ids would point to a broken source.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace common::resource
