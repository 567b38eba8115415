#pragma once
// An engine answer written straight as the wire bytes of the protobuf `Struct` that carries it to
// the gateway, with no JSON map or protobuf message built on the way. The bytes are those of the
// map `to_json_map` makes of the answer ({"data": ...}, or {"error": [...]} for GraphQL errors)
// put into a `Struct` and encoded deterministically: texts made valid UTF-8, every object's keys
// in byte-wise order (of two keys that become equal once repaired, the later one kept), numbers as
// doubles.
//   std::string bytes;
//   const AnswerRoot root = encode_answer_struct(response, bytes);

#include <cstdint>
#include <string>
#include <string_view>

#include "graphql/execution.hpp"

namespace zelkd::core::sys_graph {

enum class AnswerRoot : std::uint8_t { Data, Error };

// "data" or "error": the answer map's only key.
std::string_view to_string(AnswerRoot root);

// Data unless the response carries GraphQL errors.
inline AnswerRoot answer_root(const graphql::Response& response) {
  return response.errors.empty() ? AnswerRoot::Data : AnswerRoot::Error;
}

// Appends the `Struct`'s bytes (without a field key or length of their own) to `out`.
AnswerRoot encode_answer_struct(const graphql::Response& response, std::string& out);

// The bytes of the SysGraphExecResponse that carries the answer (its `result`), written into
// room for `room` bytes taken at once: given what the answer counts (which its bytes do not pass),
// the text never grows while it is written, and what it holds beside the answer is that room, not
// the twice or three times as much that growing by doubling leaves spare or holds while it moves.
std::string encode_exec_response(const graphql::Response& response, std::size_t room = 0);

namespace wire {

// The pieces of a protobuf encoding that the event encoders of the daemon share.
void put_varint(std::string& out, std::uint64_t value);
// A key of wire type `type` for field `number`.
void put_key(std::string& out, int number, int type);
// A length-delimited field: key, length, bytes.
void put_bytes(std::string& out, int number, std::string_view bytes);

// A length-delimited field whose contents `write` appends to `out`: the length is written in one
// byte before them and widened afterwards when they turn out longer, so nothing is measured twice.
template <typename Write>
void put_message(std::string& out, int number, Write&& write);

void widen_length(std::string& out, std::size_t length_at);

template <typename Write>
void put_message(std::string& out, int number, Write&& write) {
  put_key(out, number, 2);
  const std::size_t length_at = out.size();
  out.push_back(0);
  write();
  widen_length(out, length_at);
}

}  // namespace wire

}  // namespace zelkd::core::sys_graph
