#pragma once
// Resources that are brought into effect and released asynchronously (a BLOB's BPF-filesystem
// directory, its programs, its map reader tasks). `Mountable` is the compile-time form;
// `AnyMountable` lets resources of different types sit side by side in one ResourceTree, with their
// errors boxed, and `as_any` gives checked access back to the concrete type.
//
//   struct Pin {
//     using Error = std::error_code;
//     boost::asio::awaitable<std::expected<void, Error>> mount();
//     boost::asio::awaitable<std::expected<void, Error>> unmount();
//   };
//   AnyMountableBox box = AnyMountableBox::from(Pin{...});

#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <expected>
#include <memory>
#include <typeinfo>

#include "common/resource/boxed_error.hpp"

namespace common::resource {

template <typename R>
concept Mountable = std::movable<R> && DisplayableError<typename R::Error> && requires(R& r) {
  { r.mount() } -> std::same_as<boost::asio::awaitable<std::expected<void, typename R::Error>>>;
  { r.unmount() } -> std::same_as<boost::asio::awaitable<std::expected<void, typename R::Error>>>;
};

// Read access to a value of a type known only at run time.
class AnyRef {
 public:
  AnyRef(const std::type_info& type, const void* value) : type_(&type), value_(value) {}
  const std::type_info& type() const { return *type_; }
  template <typename T>
  const T* downcast() const {
    return *type_ == typeid(T) ? static_cast<const T*>(value_) : nullptr;
  }

 private:
  const std::type_info* type_;
  const void* value_;
};

// Write access to a value of a type known only at run time.
class AnyMut {
 public:
  AnyMut(const std::type_info& type, void* value) : type_(&type), value_(value) {}
  const std::type_info& type() const { return *type_; }
  template <typename T>
  T* downcast() const {
    return *type_ == typeid(T) ? static_cast<T*>(value_) : nullptr;
  }

 private:
  const std::type_info* type_;
  void* value_;
};

class AnyMountable {
 public:
  virtual ~AnyMountable() = default;
  virtual boost::asio::awaitable<std::expected<void, BoxedError>> mount() = 0;
  virtual boost::asio::awaitable<std::expected<void, BoxedError>> unmount() = 0;
  virtual AnyRef as_any() const = 0;
  virtual AnyMut as_any_mut() = 0;
};

namespace detail {

template <Mountable R>
class MountableModel final : public AnyMountable {
 public:
  explicit MountableModel(R resource) : resource_(std::move(resource)) {}

  boost::asio::awaitable<std::expected<void, BoxedError>> mount() override {
    auto result = co_await resource_.mount();
    if (!result) co_return std::unexpected(BoxedError(std::move(result.error())));
    co_return std::expected<void, BoxedError>{};
  }
  boost::asio::awaitable<std::expected<void, BoxedError>> unmount() override {
    auto result = co_await resource_.unmount();
    if (!result) co_return std::unexpected(BoxedError(std::move(result.error())));
    co_return std::expected<void, BoxedError>{};
  }
  AnyRef as_any() const override { return AnyRef(typeid(R), &resource_); }
  AnyMut as_any_mut() override { return AnyMut(typeid(R), &resource_); }

 private:
  R resource_;
};

}  // namespace detail

// One resource of any Mountable type, owned on the heap.
class AnyMountableBox {
 public:
  template <Mountable R>
  static AnyMountableBox from(R resource) {
    return AnyMountableBox(std::make_unique<detail::MountableModel<R>>(std::move(resource)));
  }

  boost::asio::awaitable<std::expected<void, BoxedError>> mount() { return inner_->mount(); }
  boost::asio::awaitable<std::expected<void, BoxedError>> unmount() { return inner_->unmount(); }
  AnyRef as_any() const { return inner_->as_any(); }
  AnyMut as_any_mut() { return inner_->as_any_mut(); }

 private:
  explicit AnyMountableBox(std::unique_ptr<AnyMountable> inner) : inner_(std::move(inner)) {}

  std::unique_ptr<AnyMountable> inner_;
};

}  // namespace common::resource
