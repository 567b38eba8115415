#pragma once
// About what the pieces of an answer take in memory, as the executor counts them against the
// response's byte limit and the schema's answer budget: each allocation rounded up to the
// allocator's 16 bytes, with 16 more for what it keeps beside the block. A JSON value's slot
// (where its parent holds it) belongs to the parent; its own count is what hangs off the slot: the
// string, array or object it allocates, as large as it was allocated (a text's capacity, the room
// a container grown one item at a time keeps spare), not as its contents. Internal to the engine,
// and read by the resolvers that say beforehand what their value takes (FieldDef::bytes_before).

#include <cstddef>
#include <string>

#include "graphql/error.hpp"
#include "graphql/schema.hpp"

namespace graphql::internal::answer_bytes {

// One allocation of `n` bytes; none for nothing.
constexpr std::size_t block(std::size_t n) {
  return n == 0 ? 0 : ((n + 15) & ~std::size_t{15}) + 16;
}

// A text's own heap: the characters past the short-string buffer.
constexpr std::size_t text(std::size_t length) {
  return length < sizeof(std::string) / 2 ? 0 : block(length + 1);
}

// The heap a text holds: its capacity, which a text grown as it was written keeps past its
// length (a text in the short-string buffer has none).
inline std::size_t text(const std::string& s) {
  return s.capacity() < sizeof(std::string) / 2 ? 0 : block(s.capacity() + 1);
}

// An array of `n` values: the array and its slots, the values' own not included.
constexpr std::size_t array(std::size_t n) {
  return block(sizeof(Json::array_t)) + block(n * sizeof(Json));
}

// An object of `n` members: the object and its members, the keys' texts and the values' own not
// included.
constexpr std::size_t object(std::size_t n) {
  return block(sizeof(Json::object_t)) + block(n * sizeof(Json::object_t::value_type));
}

// Everything a value allocates, to its leaves (its containers as large as their capacity), and
// the values walked to find it.
LeafCount walk(const Json& v);
// Everything a value allocates, to its leaves: its containers as large as their capacity.
inline std::size_t value(const Json& v) { return walk(v).bytes; }

// The values the engine has gone through on this thread: those of the leaves it walked to count
// them and of the arguments it read. The difference of two readings on a runtime's thread is the
// work the engine did there in between, whatever the machine's speed; a test reads it between the
// engine's turns.
std::size_t values_on_this_thread();
void note_values_on_this_thread(std::size_t n);

// An error with its message, locations and path, and its place in the list of errors.
std::size_t error(const Error& e);

// A list of room for `n` resolved values (its capacity), while it is completed.
constexpr std::size_t resolved(std::size_t n) { return block(n * sizeof(Resolved)); }

}  // namespace graphql::internal::answer_bytes
