#pragma once
// The answers that the subscription streams of one request share on a field whose items are
// snapshots (`FieldDef::snapshot_items`): the streams of one request text, operation and variables
// that are handed the same item resolve it once between them. Internal to the engine.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/hash/keyed_hash.hpp"
#include "graphql/execution.hpp"

namespace graphql::internal {

class SnapshotAnswers {
 public:
  // The latest answer of one request's field, shared by its streams.
  class Slot {
   public:
    // The answer last stored for `item` (the same object), if it is the latest.
    std::shared_ptr<const Response> find(const std::shared_ptr<const void>& item) const {
      std::lock_guard lock(mutex_);
      return item_ == item ? response_ : nullptr;
    }
    // Lets go of the answer kept for an item other than `item`, and answers it: its caller lets go
    // of it where a large answer's freeing holds no thread others wait for.
    [[nodiscard]] std::shared_ptr<const Response> forget_other(
        const std::shared_ptr<const void>& item) {
      std::shared_ptr<const void> old_item;
      std::shared_ptr<const Response> old_response;
      {
        std::lock_guard lock(mutex_);
        if (item_ == item) return nullptr;
        old_item = std::move(item_);
        old_response = std::move(response_);
      }
      return old_response;
    }
    void store(std::shared_ptr<const void> item, std::shared_ptr<const Response> response) {
      std::lock_guard lock(mutex_);
      item_ = std::move(item);
      response_ = std::move(response);
    }

   private:
    mutable std::mutex mutex_;
    // Held, so that no other item can take its address while its answer is kept.
    std::shared_ptr<const void> item_;
    std::shared_ptr<const Response> response_;
  };

  // The slots of one request's fields (its text, operation and variables), by response key: held
  // by the request's streams, and shared by those of every request alike while one of them runs.
  class Request {
   public:
    // The slot of the field answered under `key`, made by the first stream to ask.
    std::shared_ptr<Slot> slot(const std::string& key) {
      std::lock_guard lock(mutex_);
      auto& slot = slots_[key];
      if (!slot) slot = std::make_shared<Slot>();
      return slot;
    }

    // Takes the answers its slots keep, for the last of its streams to let go where it chooses.
    std::vector<std::shared_ptr<const Response>> forget_all() {
      std::vector<std::shared_ptr<const Response>> out;
      std::lock_guard lock(mutex_);
      for (auto& [key, slot] : slots_) {
        if (auto kept = slot->forget_other(nullptr)) out.push_back(std::move(kept));
      }
      return out;
    }

   private:
    std::mutex mutex_;
    common::hash::KeyedMap<std::shared_ptr<Slot>> slots_;
  };

  // The slots of the request `identity`, made by the first stream to ask and kept for as long as
  // a stream holds them. The identity is kept once per request, however many streams it has.
  std::shared_ptr<Request> request(std::string identity) {
    std::lock_guard lock(mutex_);
    auto& weak = requests_[std::move(identity)];
    auto request = weak.lock();
    if (!request) {
      request = std::make_shared<Request>();
      weak = request;
    }
    // The requests whose streams have all gone leave their identities behind: swept whenever the
    // index has doubled since the last sweep, so it stays within twice the live requests.
    if (requests_.size() >= 2 * swept_size_) {
      std::erase_if(requests_, [](const auto& entry) { return entry.second.expired(); });
      swept_size_ = std::max<std::size_t>(requests_.size(), 8);
    }
    return request;
  }

 private:
  std::mutex mutex_;
  common::hash::KeyedMap<std::weak_ptr<Request>> requests_;
  std::size_t swept_size_ = 8;
};

}  // namespace graphql::internal
