#pragma once
// The record schema's building blocks: named declarations, types given inline or by reference to a
// structure definition, and the primitive kinds (integers, booleans, arrays, structures, kernel
// process ids). Plain values with deep copies; readers of a schema need no BTF to understand them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace common::objects::schema {

// An owned, never-null value held through the heap so recursive records can contain themselves.
// Copies are deep; comparison compares the held values.
template <typename T>
class Box {
 public:
  Box() : ptr_(std::make_unique<T>()) {}
  Box(T value)
      : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT(google-explicit-constructor)
  Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  Box(Box&& other) noexcept : ptr_(std::make_unique<T>(std::move(*other.ptr_))) {}
  Box& operator=(const Box& other) {
    if (this != &other) *ptr_ = *other.ptr_;
    return *this;
  }
  Box& operator=(Box&& other) noexcept {
    if (this != &other) *ptr_ = std::move(*other.ptr_);
    return *this;
  }
  ~Box() = default;

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }

  friend bool operator==(const Box& a, const Box& b) { return *a.ptr_ == *b.ptr_; }

 private:
  std::unique_ptr<T> ptr_;
};

struct TypeDef;
struct TypeRef;
struct Declaration;
// A type given inline (a definition) or by the id of a structure definition in the schema's table.
struct Type;

// Primitives: the payloads of the kinds.
struct Void {
  bool operator==(const Void&) const = default;
};
struct Bool {
  bool operator==(const Bool&) const = default;
};
struct Int {
  bool is_signed = false;
  std::uint64_t size = 0;  // width in bytes
  bool operator==(const Int&) const = default;
};
struct Array {
  Box<Type> elements;
  std::optional<std::uint64_t> capacity;
  bool operator==(const Array&) const;
};
struct Struct {
  std::vector<Declaration> members;
  // Declared here, defined once Declaration is complete: the vector's members need the whole type.
  Struct();
  Struct(std::vector<Declaration> m);  // NOLINT(google-explicit-constructor)
  Struct(const Struct&);
  Struct(Struct&&) noexcept;
  Struct& operator=(const Struct&);
  Struct& operator=(Struct&&) noexcept;
  ~Struct();
  bool operator==(const Struct&) const;
};

// Kinds without a primitive of their own.
struct Unknown {
  bool operator==(const Unknown&) const = default;
};
// A kernel process id: an integer of that width and signedness.
struct KernelPid {
  Int value;
  bool operator==(const KernelPid&) const = default;
};

// What a type is. The alternative's index is the kind's tag: 0 Unknown, 1 Void, 2 Bool, 3 Int,
// 4 Array, 5 Struct, 6 KernelPid.
using Kind = std::variant<Unknown, Void, Bool, Int, Array, Struct, KernelPid>;

inline constexpr const char* kKindNames[] = {"Unknown", "Void",   "Bool",     "Int",
                                             "Array",   "Struct", "KernelPid"};

struct TypeDef {
  std::optional<std::string> name;
  Kind kind;
  bool operator==(const TypeDef&) const = default;
};

struct TypeRef {
  std::uint32_t id = 0;
  bool operator==(const TypeRef&) const = default;
};

struct Type {
  std::variant<TypeRef, TypeDef> value;

  Type() = default;
  Type(TypeRef r) : value(r) {}             // NOLINT(google-explicit-constructor)
  Type(TypeDef d) : value(std::move(d)) {}  // NOLINT(google-explicit-constructor)

  bool is_ref() const { return std::holds_alternative<TypeRef>(value); }
  const TypeRef* ref() const { return std::get_if<TypeRef>(&value); }
  const TypeDef* def() const { return std::get_if<TypeDef>(&value); }
  bool operator==(const Type&) const = default;
};

struct Declaration {
  std::string name;
  Type ty;
  bool operator==(const Declaration&) const = default;
};

inline bool Array::operator==(const Array& o) const {
  return elements == o.elements && capacity == o.capacity;
}
inline Struct::Struct() = default;
inline Struct::Struct(std::vector<Declaration> m) : members(std::move(m)) {}
inline Struct::Struct(const Struct&) = default;
inline Struct::Struct(Struct&&) noexcept = default;
inline Struct& Struct::operator=(const Struct&) = default;
inline Struct& Struct::operator=(Struct&&) noexcept = default;
inline Struct::~Struct() = default;
inline bool Struct::operator==(const Struct& o) const { return members == o.members; }

// The kind's variant name ("Int", "KernelPid", ...).
const char* kind_name(const Kind& kind);

// Diagnostic text forms for log lines; the layout is not a contract.
std::string to_string(const Kind& kind);
std::string to_string(const TypeDef& def);
std::string to_string(const Type& type);
std::string to_string(const Declaration& decl);

}  // namespace common::objects::schema
