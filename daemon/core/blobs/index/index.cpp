/*
 * Keeps BLOBs findable by id, by name or by a unique id prefix, and finds the BLOB that owns a
 * program. A push writes the id map, the trie and the name map; a removal takes the BLOB out of
 * them again and waits for its read lock just to learn its current name. Owner lookups alone fill
 * the program cache, and a hit is checked against the BLOB's programs before it is believed.
 */
#include "daemon/core/blobs/index/index.hpp"

#include <utility>

#include "common/log/logger.hpp"
#include "common/text/utf8.hpp"

namespace zelkd::core::blobs::index {

using boost::asio::awaitable;
using common::objects::blob::Blob;

namespace {

// The Unicode scalar values of a valid UTF-8 text; none for anything else.
std::optional<std::u32string> decode(std::string_view text) {
  if (!common::text::is_valid_utf8(text)) return std::nullopt;
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length, and the validity check above guarantees that the
    // continuation bytes exist. C3 A9 has length 2 and gives (0x03 << 6) | 0x29 = 0xE9.
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::string encode(const std::u32string& text) {
  std::string out;
  for (const char32_t cp : text) common::text::append_utf8(out, cp);
  return out;
}

}  // namespace

// ----- trie

void TrieNode::insert(std::string_view word) {
  auto chars = decode(word);
  // A word that is not UTF-8 is stored in its lossy form; removal converts the same way and so
  // walks the same path.
  if (!chars) chars = decode(common::text::to_lossy_utf8(word));
  TrieNode* node = this;
  for (const char32_t c : *chars) node = &node->children_[c];
  node->end_ = true;
}

std::vector<std::string> TrieNode::search(std::string_view prefix) const {
  std::vector<std::string> out;
  // Without this, an empty prefix would collect every stored word.
  if (prefix.empty()) return out;
  auto chars = decode(prefix);
  if (!chars) return out;
  const TrieNode* node = this;
  for (const char32_t c : *chars) {
    auto it = node->children_.find(c);
    if (it == node->children_.end()) return out;
    node = &it->second;
  }
  collect(*node, *chars, out);
  return out;
}

void TrieNode::collect(const TrieNode& node, std::u32string& prefix,
                       std::vector<std::string>& out) {
  // A node's own word goes out before its children's, so "brave_otter" precedes "brave_otter_2".
  if (node.end_) out.push_back(encode(prefix));
  for (const auto& [c, child] : node.children_) {
    prefix.push_back(c);
    collect(child, prefix, out);
    prefix.pop_back();
  }
}

bool TrieNode::remove(std::string_view word) {
  auto chars = decode(word);
  if (!chars) chars = decode(common::text::to_lossy_utf8(word));
  return remove_recursive(*chars, 0);
}

bool TrieNode::remove_recursive(std::u32string_view word, std::size_t depth) {
  if (depth == word.size()) {
    if (!end_) return false;
    end_ = false;
    return true;
  }
  auto it = children_.find(word[depth]);
  if (it == children_.end()) return false;
  if (!it->second.remove_recursive(word, depth + 1)) return false;
  // Pruning runs on the way back up: losing a leaf can leave its parent childless, and the
  // caller's frame then drops that one too. A node that ends another word stays.
  if (it->second.children_.empty() && !it->second.end_) children_.erase(it);
  return true;
}

// ----- index

SharedBlob BlobIndex::push(Blob blob) {
  // Both keys are copied first because the BLOB is moved into its lock next.
  std::string id = blob.id;
  std::string name = blob.name;
  auto shared = std::make_shared<LockedBlob>(std::move(blob));
  ids_.insert_or_assign(id, BlobIndexSlot{shared, std::nullopt});
  trie_.insert(id);
  names_.insert_or_assign(std::move(name), std::move(id));
  return shared;
}

std::optional<std::string> BlobIndex::lookup_blob_id(std::string_view key) const {
  const std::string k(key);
  if (ids_.contains(k)) return k;
  if (auto it = names_.find(k); it != names_.end()) return it->second;
  // The limit counts bytes, not characters: "quiet_" (6) stops here, "quiet_h" (7) is searched.
  if (key.size() <= 6) return std::nullopt;
  auto hits = trie_.search(key);
  if (hits.size() == 1) return std::move(hits.front());
  if (hits.size() > 1) {
    std::string list = "[";
    for (std::size_t i = 0; i < hits.size(); ++i) {
      if (i > 0) list += ", ";
      list += "\"" + hits[i] + "\"";
    }
    list += "]";
    common::log::get(kIndexLogTarget)
        ->warn("BLOB ID lookup using key: {} returned an ambiguous result: {}",
               common::text::to_lossy_utf8(key), list);
  }
  return std::nullopt;
}

void BlobIndex::rename(const std::string& id, const std::string& from, const std::string& to) {
  // A later push may have given the name to another BLOB, whose entry must survive.
  if (auto it = names_.find(from); it != names_.end() && it->second == id) names_.erase(it);
  names_.insert_or_assign(to, id);
}

BlobIndexSlot* BlobIndex::find(std::string_view id) {
  auto it = ids_.find(std::string(id));
  return it == ids_.end() ? nullptr : &it->second;
}

awaitable<std::optional<BlobIndexSlot>> BlobIndex::remove_blob_slot_by_id(std::string id) {
  // The slot leaves the map before the first suspension, so no lookup finds it while this waits
  // for the BLOB's lock.
  auto node = ids_.extract(id);
  if (node.empty()) co_return std::nullopt;
  trie_.remove(id);
  BlobIndexSlot slot = std::move(node.mapped());
  {
    auto guard = co_await slot.blob->lock.read();
    names_.erase(slot.blob->blob.name);
  }
  co_return slot;
}

awaitable<const BlobIndexSlot*> BlobIndex::get_blob_slot_by_prog_id(std::uint32_t prog_id) {
  {
    // The cache stays read-locked while the cached owner is checked.
    auto cache = co_await owners_lock_.read();
    if (auto it = owners_.find(prog_id); it != owners_.end()) {
      auto slot = ids_.find(it->second);
      if (slot == ids_.end()) co_return nullptr;
      bool owns = false;
      {
        auto guard = co_await slot->second.blob->lock.read();
        owns = slot->second.blob->blob.has_prog(prog_id);
      }
      if (owns) co_return &slot->second;
      // The read hold must end before the write lock is awaited, or this coroutine would wait for
      // itself. The stale entry is dropped and the next call scans.
      cache.unlock();
      auto write = co_await owners_lock_.write();
      owners_.erase(prog_id);
      co_return nullptr;
    }
  }
  for (auto& [id, slot] : ids_) {
    bool owns = false;
    {
      auto guard = co_await slot.blob->lock.read();
      owns = slot.blob->blob.has_prog(prog_id);
    }
    // The BLOB's lock is released before the cache's is taken: a cached lookup holds the cache
    // while it waits for a BLOB.
    if (owns) {
      auto write = co_await owners_lock_.write();
      owners_.insert_or_assign(prog_id, id);
      // The pointer leads into the id map: a rehash keeps it valid, erasing the slot does not.
      co_return &slot;
    }
  }
  co_return nullptr;
}

}  // namespace zelkd::core::blobs::index
