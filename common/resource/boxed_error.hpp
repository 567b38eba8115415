#pragma once
// One error type for type-erased boundaries: a resource's own error moved onto the heap, with its
// display text and a checked way back to the concrete type (`downcast<std::error_code>()`).

#include <concepts>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <typeinfo>

namespace common::resource {

template <typename E>
concept DisplayableError = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
}
|| std::derived_from<E, std::exception> || requires(const E& e) {
  { to_string(e) } -> std::convertible_to<std::string>;
};

class BoxedError {
 public:
  template <DisplayableError E>
  requires(!std::same_as<std::decay_t<E>, BoxedError>) explicit BoxedError(E error)
      : inner_(std::make_unique<Model<E>>(std::move(error))) {}

  std::string message() const { return inner_->message(); }
  const std::type_info& type() const { return inner_->type(); }

  template <typename E>
  const E* downcast() const {
    if (inner_->type() != typeid(E)) return nullptr;
    return &static_cast<const Model<E>&>(*inner_).value;
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual std::string message() const = 0;
    virtual const std::type_info& type() const = 0;
  };

  template <typename E>
  struct Model final : Concept {
    explicit Model(E e) : value(std::move(e)) {}
    std::string message() const override {
      if constexpr (requires { value.message(); }) {
        return std::string(value.message());
      } else if constexpr (std::derived_from<E, std::exception>) {
        return value.what();
      } else if constexpr (std::convertible_to<const E&, std::string_view>) {
        return std::string(std::string_view(value));
      } else {
        return std::string(to_string(value));
      }
    }
    const std::type_info& type() const override { return typeid(E); }
    E value;
  };

  std::unique_ptr<Concept> inner_;
};

}  // namespace common::resource
