#include "daemon/core/blobs/index/index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log/logger.hpp"
#include "common/sync/runtime.hpp"

namespace zelkd::core::blobs::index {

struct TrieNodeTestPeer {
  static const std::map<char32_t, TrieNode>& children(const TrieNode& node) {
    return node.children_;
  }
};

namespace {

using common::objects::blob::Blob;

Blob blob(std::string id, std::string name) {
  Blob b;
  b.id = std::move(id);
  b.name = std::move(name);
  return b;
}

class IndexTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime_ = std::make_unique<common::sync::Runtime>(
        common::sync::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  }
  static void TearDownTestSuite() { runtime_.reset(); }

  template <typename T>
  T run(boost::asio::awaitable<T> work) {
    return runtime_->block_on(std::move(work));
  }

  static std::unique_ptr<common::sync::Runtime> runtime_;
  BlobIndex index_;
};

std::unique_ptr<common::sync::Runtime> IndexTest::runtime_;

TEST_F(IndexTest, KeysResolveByIdThenNameThenUniquePrefix) {
  index_.push(blob("brave_otter", "probe"));
  index_.push(blob("brave_otter_2", "brave_otter_2x"));
  index_.push(blob("lumpy_plant", "brave_otter"));  // a name that is another BLOB's id
  index_.push(blob("quiet_heron", "tracer"));

  struct Case {
    std::string key;
    std::optional<std::string> id;
    bool ambiguous_warning;
  };
  const std::vector<Case> cases = {
      {"brave_otter", "brave_otter", false},     // exact id wins over a name
      {"brave_otter_", "brave_otter_2", false},  // one hit
      {"brave_ot", std::nullopt, true},          // 8 bytes, two hits
      {"brave_o", std::nullopt, true},           // 7 bytes, two hits
      {"brave", std::nullopt, false},            // too short for a prefix
      {"quiet_h", "quiet_heron", false},         // 7 bytes, one hit
      {"quiet_", std::nullopt, false},           // 6 bytes: no prefix search
      {"zzzzzzz", std::nullopt, false},          // 7 bytes, no hit
      {"tracer", "quiet_heron", false},          // name
      {"probe", "brave_otter", false},           // name
      {"", std::nullopt, false},
      {"\xff\xfe\xfd\xfc\xfb\xfa\xf9", std::nullopt, false},  // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    common::log::CaptureSink logs;
    EXPECT_EQ(index_.lookup_blob_id(c.key), c.id);
    EXPECT_EQ(logs.contains("returned an ambiguous result"), c.ambiguous_warning);
  }
  common::log::CaptureSink logs;
  index_.lookup_blob_id("brave_o");
  EXPECT_TRUE(logs.contains(
      "BLOB ID lookup using key: brave_o returned an ambiguous result: [\"brave_otter\", "
      "\"brave_otter_2\"]"));
}

TEST_F(IndexTest, NamesFollowPushesAndRemovalsNotLaterRenames) {
  index_.push(blob("first_blob", "shared"));
  index_.push(blob("second_blob", "shared"));
  EXPECT_EQ(index_.lookup_blob_id("shared"), "second_blob");

  // A rename after the push: the old name keeps resolving, the new one does not.
  SharedBlob renamed = index_.push(blob("third_blob", "old_name"));
  renamed->blob.name = "new_name";
  EXPECT_EQ(index_.lookup_blob_id("old_name"), "third_blob");
  EXPECT_EQ(index_.lookup_blob_id("new_name"), std::nullopt);

  auto removed = run(index_.remove_blob_slot_by_id("first_blob"));
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->blob->blob.id, "first_blob");
  // Removing either BLOB of a shared name deletes the name.
  EXPECT_EQ(index_.lookup_blob_id("shared"), std::nullopt);
  EXPECT_EQ(index_.lookup_blob_id("second_blob"), "second_blob");
  EXPECT_EQ(index_.lookup_blob_id("first_blob"), std::nullopt);
  EXPECT_EQ(index_.lookup_blob_id("first_b"), std::nullopt);
  // The renamed BLOB's removal deletes its current name, which the map never had.
  ASSERT_TRUE(run(index_.remove_blob_slot_by_id("third_blob")).has_value());
  EXPECT_EQ(index_.lookup_blob_id("old_name"), "third_blob");
  EXPECT_FALSE(run(index_.remove_blob_slot_by_id("third_blob")).has_value());
}

TEST_F(IndexTest, PushOfAnIndexedIdReplacesItsSlot) {
  SharedBlob first = index_.push(blob("same_id", "a"));
  SharedBlob second = index_.push(blob("same_id", "b"));
  EXPECT_NE(first, second);
  ASSERT_NE(index_.find("same_id"), nullptr);
  EXPECT_EQ(index_.find("same_id")->blob, second);
  EXPECT_EQ(index_.slots().size(), 1u);
}

TEST(Trie, RemovalPrunesOnlyNodesNoOtherWordUses) {
  TrieNode root;
  root.insert("brave_otter");
  root.insert("brave_otter_2");
  EXPECT_TRUE(root.search("").empty());
  EXPECT_EQ(root.search("brave"), (std::vector<std::string>{"brave_otter", "brave_otter_2"}));

  EXPECT_TRUE(root.remove("brave_otter"));
  EXPECT_FALSE(root.remove("brave_otter"));
  EXPECT_EQ(root.search("brave"), (std::vector<std::string>{"brave_otter_2"}));
  EXPECT_TRUE(root.remove("brave_otter_2"));
  EXPECT_TRUE(TrieNodeTestPeer::children(root).empty());
  EXPECT_FALSE(root.remove("never_stored"));

  root.insert("h\xc3\xa9ron");
  EXPECT_EQ(root.search("h\xc3\xa9"), (std::vector<std::string>{"h\xc3\xa9ron"}));
  EXPECT_EQ(TrieNodeTestPeer::children(TrieNodeTestPeer::children(root).begin()->second).size(),
            1u);  // é is one node
}

TEST_F(IndexTest, ProgramOwnerCacheFollowsTheBlobsPrograms) {
  SharedBlob a = index_.push(blob("owner_a", "a"));
  SharedBlob b = index_.push(blob("owner_b", "b"));
  a->blob.progs[7].id = 7;

  auto owner = [&](std::uint32_t prog) -> std::string {
    const BlobIndexSlot* slot = run(index_.get_blob_slot_by_prog_id(prog));
    return slot == nullptr ? "" : slot->blob->blob.id;
  };
  EXPECT_EQ(owner(7), "owner_a");
  EXPECT_EQ(owner(7), "owner_a");  // from the cache
  EXPECT_EQ(owner(8), "");         // nobody's program
  // The cached owner dropped it: the first lookup forgets the entry, the next one scans again.
  a->blob.progs.erase(7);
  b->blob.progs[7].id = 7;
  EXPECT_EQ(owner(7), "");
  EXPECT_EQ(owner(7), "owner_b");
  // A cached owner that left the index: no owner, and the entry stays.
  ASSERT_TRUE(run(index_.remove_blob_slot_by_id("owner_b")).has_value());
  EXPECT_EQ(owner(7), "");
}

}  // namespace
}  // namespace zelkd::core::blobs::index
