#pragma once
// What an object a resolver makes for one answer holds in the heap, so that the answer counts it
// while the engine holds the object (`graphql::Resolved::object`'s bytes): its own block, as
// make_shared allocates it, and the room its texts and containers allocate, to their capacity,
// counted as the engine counts an answer's values. What it points to through a shared_ptr (a
// handle, a lease, the reads of its list, a record or snapshot other answers read too) is not
// its own: letting the object go would not free it, so it is not counted.
//   return sys_graph::objects::owned_object(PortBinding{key, ip, port});

#include <array>
#include <boost/pfr/core.hpp>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "graphql/answer_bytes.hpp"
#include "graphql/schema.hpp"

namespace zelkd::core::sys_graph::objects {

namespace held_detail {

template <typename T, template <typename...> class Of>
inline constexpr bool is_a = false;
template <template <typename...> class Of, typename... A>
inline constexpr bool is_a<Of<A...>, Of> = true;

template <typename T>
inline constexpr bool is_std_array = false;
template <typename T, std::size_t N>
inline constexpr bool is_std_array<std::array<T, N>> = true;

// A node of a tree container: the value and the tree's three links and colour.
template <typename V>
constexpr std::size_t tree_node() {
  return graphql::internal::answer_bytes::block(sizeof(V) + 4 * sizeof(void*));
}

}  // namespace held_detail

// What `v` allocates past its own bytes (which its holder's block counts).
template <typename T>
std::size_t held_inside(const T& v) {
  namespace bytes = graphql::internal::answer_bytes;
  using namespace held_detail;
  if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_pointer_v<T>) {
    return 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return bytes::text(v);
  } else if constexpr (std::is_same_v<T, graphql::Json>) {
    return bytes::value(v);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return bytes::text(v.native());
  } else if constexpr (is_a<T, std::shared_ptr> || is_a<T, std::weak_ptr>) {
    return 0;  // shared: not this object's own
  } else if constexpr (is_a<T, std::optional>) {
    return v ? held_inside(*v) : 0;
  } else if constexpr (is_a<T, std::variant>) {
    return std::visit([](const auto& alt) { return held_inside(alt); }, v);
  } else if constexpr (is_a<T, std::pair>) {
    return held_inside(v.first) + held_inside(v.second);
  } else if constexpr (is_a<T, std::vector>) {
    std::size_t n = bytes::block(v.capacity() * sizeof(typename T::value_type));
    for (const auto& item : v) n += held_inside(item);
    return n;
  } else if constexpr (is_a<T, std::map> || is_a<T, std::set>) {
    std::size_t n = v.size() * tree_node<typename T::value_type>();
    for (const auto& item : v) n += held_inside(item);
    return n;
  } else if constexpr (is_std_array<T> || std::is_array_v<T>) {
    std::size_t n = 0;
    for (const auto& item : v) n += held_inside(item);
    return n;
  } else if constexpr (std::is_aggregate_v<T>) {
    // A plain record: what each of its fields holds.
    std::size_t n = 0;
    boost::pfr::for_each_field(v, [&n](const auto& field) { n += held_inside(field); });
    return n;
  } else {
    // A class that keeps its members to itself (an address, a handle): none reached here.
    return 0;
  }
}

// What `v` holds in the heap in a block of its own made by make_shared (the count it keeps
// beside the value included).
template <typename T>
std::size_t held_bytes(const T& v) {
  return graphql::internal::answer_bytes::block(sizeof(T) + 2 * sizeof(long)) + held_inside(v);
}

// An object made for the answer being built: `held` alone points to it.
template <typename T>
graphql::Resolved owned_object_of(std::shared_ptr<const T> held, std::string type_name = {}) {
  const std::size_t bytes = held_bytes(*held);
  return graphql::Resolved::object(std::move(held), std::move(type_name), bytes);
}

template <typename T>
graphql::Resolved owned_object(T value, std::string type_name = {}) {
  return owned_object_of(std::make_shared<const T>(std::move(value)), std::move(type_name));
}

}  // namespace zelkd::core::sys_graph::objects
