#pragma once
// The in-memory table of every known BLOB: id → slot (the locked BLOB and, once started, its
// schedule handle), name → id, and a trie of ids so a BLOB can be named by a unique id prefix of 7
// bytes or more. The BLOB manager owns it behind its own read-write lock and is its only user; the
// program owner cache, which lets the statistics collector find a program's BLOB, has a lock of
// its own.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/sync/rw_lock.hpp"
#include "daemon/core/blobs/index/schedule.hpp"

namespace zelkd::core::blobs::index {

inline constexpr std::string_view kIndexLogTarget = "zelkd::core::blobs::index";

// A character trie of words; children are kept sorted so prefix hits come in a stable order.
class TrieNode {
 public:
  void insert(std::string_view word);
  // Stored words that start with `prefix`; none for an empty prefix.
  std::vector<std::string> search(std::string_view prefix) const;
  // True when the word was stored; nodes that served only it are deleted.
  bool remove(std::string_view word);

  bool end() const { return end_; }

 private:
  friend struct TrieNodeTestPeer;
  static void collect(const TrieNode& node, std::u32string& prefix, std::vector<std::string>& out);
  bool remove_recursive(std::u32string_view word, std::size_t depth);

  std::map<char32_t, TrieNode> children_;
  bool end_ = false;
};

struct BlobIndexSlot {
  SharedBlob blob;
  std::optional<ScheduledBlobHandle> schedule;
};

class BlobIndex {
 public:
  using IdMap = std::unordered_map<std::string, BlobIndexSlot>;

  // Indexes the BLOB (replacing a slot of the same id) and returns its shared lock.
  SharedBlob push(common::objects::blob::Blob blob);
  // The id a key names: an id, else a name, else (7 bytes or more) a unique id prefix.
  std::optional<std::string> lookup_blob_id(std::string_view key) const;
  // The BLOB `id`, indexed under the name `from`, is named `to` now (its ZELK file read again).
  void rename(const std::string& id, const std::string& from, const std::string& to);
  // Removes the id's slot, its trie word and the name entry of the BLOB's current name.
  boost::asio::awaitable<std::optional<BlobIndexSlot>> remove_blob_slot_by_id(std::string id);
  // The slot of the BLOB that owns the program (cached by program id), or none. The caller holds
  // the index for reading.
  boost::asio::awaitable<const BlobIndexSlot*> get_blob_slot_by_prog_id(std::uint32_t prog_id);

  IdMap& slots() { return ids_; }
  const IdMap& slots() const { return ids_; }
  BlobIndexSlot* find(std::string_view id);
  const TrieNode& trie() const { return trie_; }

 private:
  IdMap ids_;
  TrieNode trie_;
  std::unordered_map<std::string, std::string> names_;
  common::sync::RwLock owners_lock_;
  std::unordered_map<std::uint32_t, std::string> owners_;
};

}  // namespace zelkd::core::blobs::index
