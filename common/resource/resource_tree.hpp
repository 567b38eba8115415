#pragma once
// A tree of resources that is torn down children first, parent last, and siblings in the opposite
// order to the one they were attached in. A running BLOB keeps one: its BPF-filesystem directory at
// the top, its programs and map reader tasks below. Each node sits behind its own async read-write
// lock, always taken from the top down.
//
//   ResourceTree<AnyMountableBox> tree;
//   auto top = co_await tree.mount(std::move(sentinel));  // mounts, then attaches as the top
//   auto prog = co_await top->mount(std::move(program));
//   if (auto r = co_await tree.unmount(); !r) log(r.error().display());
//
// A resource that unmounted successfully leaves its parent's children at once and is never
// unmounted again, so a teardown that stopped at an error can simply be retried.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/resource/mountable.hpp"
#include "common/resource/node_id.hpp"
#include "common/sync/rw_lock.hpp"

namespace common::resource {

template <typename T>
class ResourceTree;
template <typename T>
struct LockedNode;

template <typename T>
class ResourceTreeNode {
 public:
  ResourceTreeNode(NodeId id, T resource, std::weak_ptr<LockedNode<T>> parent)
      : id_(id), resource_(std::move(resource)), parent_(std::move(parent)) {}

  const NodeId& id() const { return id_; }
  const T& resource() const { return resource_; }
  T& resource() { return resource_; }
  // In the order of attachment.
  const std::vector<std::pair<NodeId, ResourceTree<T>>>& children() const { return children_; }

  // Takes the parent reference out, leaving none; answers the parent if it still exists.
  std::shared_ptr<LockedNode<T>> orphan() { return std::exchange(parent_, {}).lock(); }

 private:
  friend struct ResourceTreeNodeTestPeer;
  friend class ResourceTree<T>;

  NodeId id_;
  T resource_;
  std::weak_ptr<LockedNode<T>> parent_;
  std::vector<std::pair<NodeId, ResourceTree<T>>> children_;
  // Set once the node's own resource has unmounted successfully.
  bool unmounted_ = false;
};

template <typename T>
struct LockedNode {
  LockedNode(NodeId id, T resource, std::weak_ptr<LockedNode<T>> parent)
      : id(id), node(id, std::move(resource), std::move(parent)) {}

  const NodeId id;  // also readable without the lock
  common::sync::RwLock lock;
  ResourceTreeNode<T> node;
};

// Read access to a node's resource as its concrete type; holds the node's read lock while it lives.
template <typename R>
class ResourceRef {
 public:
  ResourceRef(common::sync::RwLockReadGuard guard, std::shared_ptr<const void> keep_alive,
              const R* resource)
      : guard_(std::move(guard)), keep_alive_(std::move(keep_alive)), resource_(resource) {}

  const R& operator*() const { return *resource_; }
  const R* operator->() const { return resource_; }

 private:
  common::sync::RwLockReadGuard guard_;
  std::shared_ptr<const void> keep_alive_;
  const R* resource_;
};

template <typename T>
class ResourceTree {
 public:
  using Locked = LockedNode<T>;
  static constexpr bool kMountable = std::is_same_v<T, AnyMountableBox>;

  ResourceTree() = default;
  explicit ResourceTree(std::shared_ptr<Locked> node) : node_(std::move(node)) {}

  bool is_empty() const { return node_ == nullptr; }
  std::optional<NodeId> id() const {
    return node_ ? std::optional<NodeId>(node_->id) : std::nullopt;
  }
  // The node itself, for callers that lock it on their own.
  const std::shared_ptr<Locked>& node() const { return node_; }

  // On an empty handle the new node becomes the top and is stored in this handle; otherwise it
  // becomes the last child of this handle's node. Mounts nothing.
  boost::asio::awaitable<ResourceTree> attach(T resource) {
    auto child = std::make_shared<Locked>(NodeId::random(), std::move(resource),
                                          std::weak_ptr<Locked>(node_));
    if (!node_) {
      node_ = child;
      co_return *this;
    }
    auto guard = co_await node_->lock.write();
    node_->node.children_.emplace_back(child->id, ResourceTree(child));
    co_return ResourceTree(std::move(child));
  }

  // Mounts `resource`; only once that succeeded is it attached (as `attach` does). A failed mount
  // leaves the tree unchanged and drops the resource.
  template <Mountable R>
    requires kMountable
  boost::asio::awaitable<std::expected<ResourceTree, BoxedError>> mount(R resource) {
    auto mounted = co_await resource.mount();
    if (!mounted) co_return std::unexpected(BoxedError(std::move(mounted.error())));
    auto boxed = AnyMountableBox::from(std::move(resource));
    auto attached = attach(std::move(boxed));
    co_return co_await std::move(attached);
  }

  // Unmounts the subtree under this node, node included, children before parents and the last
  // attached child first. Stops at the first error and answers it; whatever unmounted before the
  // error has left the tree. On success the node leaves its parent (or this handle, for a top
  // node).
  boost::asio::awaitable<std::expected<void, BoxedError>> unmount()
    requires kMountable
  {
    auto result = co_await unmount_subtree(node_);
    if (!result) co_return result;
    co_await detach();
    co_return std::expected<void, BoxedError>{};
  }

  // Read access to the resource as R, or nothing for an empty handle or a resource of another type.
  template <typename R>
    requires kMountable
  boost::asio::awaitable<std::optional<ResourceRef<R>>> downcast_ref() const {
    if (!node_) co_return std::nullopt;
    auto guard = co_await node_->lock.read();
    const R* resource = node_->node.resource_.as_any().template downcast<R>();
    if (resource == nullptr) co_return std::nullopt;
    co_return ResourceRef<R>(std::move(guard), node_, resource);
  }

  // The parent's handle, or an empty one for a top node or a parent that no longer exists.
  boost::asio::awaitable<ResourceTree> parent() const {
    if (!node_) co_return ResourceTree();
    auto guard = co_await node_->lock.read();
    co_return ResourceTree(node_->node.parent_.lock());
  }

  // Takes the node out of its parent's children. A node without a living parent is taken out of
  // this handle instead, which is left empty. Locks are taken parent first, never while holding the
  // node's own, so a detach cannot deadlock with an unmount running above it.
  boost::asio::awaitable<void> detach() {
    if (!node_) co_return;
    ResourceTree parent_tree = co_await parent();
    const std::shared_ptr<Locked>& parent = parent_tree.node_;
    if (!parent) {
      node_.reset();
      co_return;
    }
    {
      auto parent_guard = co_await parent->lock.write();
      auto& siblings = parent->node.children_;
      const NodeId id = node_->id;
      siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                    [&](const auto& c) { return c.first == id; }),
                     siblings.end());
    }
    auto guard = co_await node_->lock.write();
    if (node_->node.parent_.lock() == parent) node_->node.orphan();
  }

  // Inspection: handles to the node's children, in the order of attachment.
  boost::asio::awaitable<std::vector<ResourceTree>> children() const {
    std::vector<ResourceTree> out;
    if (!node_) co_return out;
    auto guard = co_await node_->lock.read();
    for (const auto& [_, child] : node_->node.children_) out.push_back(child);
    co_return out;
  }

 private:
  static boost::asio::awaitable<std::expected<void, BoxedError>> unmount_subtree(
      std::shared_ptr<Locked> locked)
    requires kMountable
  {
    if (!locked) co_return std::expected<void, BoxedError>{};
    auto guard = co_await locked->lock.write();
    auto& node = locked->node;
    while (!node.children_.empty()) {
      // Nobody else can change this node's children while its write lock is held.
      std::shared_ptr<Locked> child = node.children_.back().second.node_;
      auto result = co_await unmount_subtree(child);
      if (!result) co_return result;
      node.children_.pop_back();
      auto child_guard = co_await child->lock.write();
      child->node.orphan();
    }
    // A node unmounted on its own (through its own handle) while its parent waited for its lock.
    if (node.unmounted_) co_return std::expected<void, BoxedError>{};
    auto result = co_await node.resource_.unmount();
    if (result) node.unmounted_ = true;
    co_return result;
  }

  std::shared_ptr<Locked> node_;
};

}  // namespace common::resource
