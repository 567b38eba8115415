/*
 * Hides an error's type behind a small virtual interface: the constructor wraps the error in a
 * Model, and the public calls are forwarded to it through one owning pointer. How the texts are
 * made is chosen at compile time inside Model, so code holding a box needs to know nothing of the
 * type.
 */
#pragma once
// One error type for type-erased boundaries: a resource's own error moved onto the heap, with its
// texts and a checked way back to the concrete type (`downcast<std::error_code>()`). Component
// errors offer `display()` and `debug()` (common/traits); system error codes and exceptions are
// boxed as they are.

#include <concepts>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <typeinfo>

#include "common/traits/error.hpp"

namespace common::resource {

template <typename E>
concept DisplayableError = traits::ErrorText<E> || std::same_as<E, std::error_code> ||
                           std::derived_from<E, std::exception> || requires(const E& e) {
                             { to_string(e) } -> std::convertible_to<std::string>;
                           };

class BoxedError {
 public:
  // The constraint keeps a box from being wrapped in another box, which would hide the inner type
  // from downcast.
  template <DisplayableError E>
    requires(!std::same_as<std::decay_t<E>, BoxedError>)
  explicit BoxedError(E error) : inner_(std::make_unique<Model<E>>(std::move(error))) {}

  std::string display() const { return inner_->display(); }
  std::string debug() const { return inner_->debug(); }
  const std::type_info& type() const { return inner_->type(); }

  template <typename E>
  const E* downcast() const {
    // The match is exact, not by inheritance: a boxed std::runtime_error asked for as
    // std::exception gives null. Equal types also make the static_cast valid. The pointer lives no
    // longer than the box.
    if (inner_->type() != typeid(E)) return nullptr;
    return &static_cast<const Model<E>&>(*inner_).value;
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual std::string display() const = 0;
    virtual std::string debug() const = 0;
    virtual const std::type_info& type() const = 0;
  };

  template <typename E>
  struct Model final : Concept {
    explicit Model(E e) : value(std::move(e)) {}
    std::string display() const override {
      if constexpr (traits::ErrorText<E>) {
        return std::string(value.display());
      } else if constexpr (std::same_as<E, std::error_code>) {
        return value.message();
      } else if constexpr (std::derived_from<E, std::exception>) {
        return value.what();
      } else if constexpr (std::convertible_to<const E&, std::string_view>) {
        // Types reaching this branch or the next were admitted by the concept's to_string
        // alternative; a direct string view is preferred.
        return std::string(std::string_view(value));
      } else {
        return std::string(to_string(value));
      }
    }
    std::string debug() const override {
      if constexpr (traits::ErrorText<E>) {
        return std::string(value.debug());
      } else if constexpr (std::same_as<E, std::error_code>) {
        // Category and number, such as "generic:16" for a busy device on Linux.
        return std::string(value.category().name()) + ":" + std::to_string(value.value());
      } else {
        return display();
      }
    }
    const std::type_info& type() const override { return typeid(E); }
    E value;
  };

  // Makes the box move-only. A moved-from box holds null, so its accessors must not be called.
  std::unique_ptr<Concept> inner_;
};

}  // namespace common::resource
