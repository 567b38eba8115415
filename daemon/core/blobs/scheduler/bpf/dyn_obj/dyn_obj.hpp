#pragma once
// A decoded map record as a tree: dotted symbol names nest at each ".", runs of indices 0, 1, 2...
// become arrays and arrays of characters become text. Built once per ring-buffer record, shown by
// the debug dumps and published as a protobuf Struct. `DynObjPlan` prepares the tree's shape once
// per map so that a record only fills in its values.

#include <google/protobuf/struct.pb.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/objects/schema/sym_tab.hpp"
#include "common/protocol/type_conversion_error.hpp"
#include "common/traits/error_table.hpp"

namespace zelkd::core::blobs::scheduler::bpf::dyn_obj {

struct DynObjNode;

struct DynObjValue {
  using Array = std::vector<DynObjNode>;
  std::variant<std::int64_t, std::int32_t, std::int16_t, std::int8_t, std::uint64_t, std::uint32_t,
               std::uint16_t, std::uint8_t, char32_t, bool, std::string, Array>
      value;

  // Integers in decimal, chars quoted, texts bare, arrays as "[a, b]".
  std::string to_string() const;
  nlohmann::ordered_json to_json() const;
};

// An insertion-ordered branch: keys[i] names children[i].
struct DynObjBranch {
  std::vector<std::string> keys;
  std::vector<DynObjNode> children;
};

struct DynObjNode {
  std::variant<DynObjValue, DynObjBranch> node;

  bool is_leaf() const { return node.index() == 0; }
  const DynObjValue* leaf() const { return std::get_if<DynObjValue>(&node); }
  DynObjValue* leaf() { return std::get_if<DynObjValue>(&node); }
  const DynObjBranch* branch() const { return std::get_if<DynObjBranch>(&node); }
  DynObjBranch* branch() { return std::get_if<DynObjBranch>(&node); }

  // A leaf's value text; a branch as "<DynObjNode @ 0x...>".
  std::string to_string() const;
  nlohmann::ordered_json to_json() const;
};

enum class DynObjErrorKind : std::uint8_t { Insert, Json, ProtobufStruct, NotJsonObject, Empty };
std::span<const common::traits::ErrorRow<DynObjErrorKind>> error_rows(DynObjErrorKind);

class DynObjError final : public common::traits::TableError<DynObjErrorKind> {
 public:
  static DynObjError insert(std::string path, std::string value_text);
  static DynObjError json(std::string text);
  static DynObjError protobuf_struct(std::string text);
  static DynObjError not_json_object() { return DynObjError(Kind::NotJsonObject); }
  static DynObjError empty() { return DynObjError(Kind::Empty); }

 private:
  using TableError::TableError;
};

// Builds the tree of dotted paths.
class PrefixTrie {
 public:
  explicit PrefixTrie(std::string delimiter);
  std::expected<void, DynObjError> insert(std::string_view path, DynObjValue value);
  static void prune_strings(DynObjNode& node);
  static void prune_arrays(DynObjNode& node);

  const std::string& delimiter() const { return delimiter_; }
  DynObjNode& root() { return root_; }
  DynObjNode take_root() && { return std::move(root_); }

 private:
  std::string delimiter_;
  DynObjNode root_;
};

class DynObj {
 public:
  DynObj(std::string delimiter, DynObjNode root)
      : delimiter_(std::move(delimiter)), root_(std::move(root)) {}

  // Nests, then prunes strings and arrays, in this order.
  static std::expected<DynObj, DynObjError> try_from(
      const common::objects::schema::DecodedRecord& record);
  static std::expected<DynObj, DynObjError> try_from(
      std::vector<std::pair<std::string, DynObjValue>> entries);

  const DynObjNode& root() const { return root_; }
  DynObjNode& root() { return root_; }
  const std::string& delimiter() const { return delimiter_; }

  nlohmann::ordered_json to_json() const { return root_.to_json(); }

 private:
  friend struct DynObjTestPeer;
  std::string delimiter_;
  DynObjNode root_;
};

// The record's root as a protobuf Struct, as its JSON object form would convert: every number a
// double, a leaf root or an empty branch refused. Built straight from the tree, without the JSON
// step.
std::expected<google::protobuf::Struct, DynObjError> to_protobuf_struct(const DynObj& obj);
// The same into `out` (which may live on an arena), built in place; `out` is left as it was on an
// error.
std::expected<void, DynObjError> fill_protobuf_struct(const DynObj& obj,
                                                      google::protobuf::Struct& out);
// The same from a tree given up: its texts move into the Struct instead of being copied.
std::expected<void, DynObjError> fill_protobuf_struct(DynObj&& obj, google::protobuf::Struct& out);

// The shape of a map's records, worked out once from its symbol table: which leaves nest where,
// which char runs become text and which index runs become arrays. A record then only fills values.
class DynObjPlan {
 public:
  // Nothing when the layout cannot be nested (a path meets a leaf); records then take the general
  // way and fail there with the insertion error.
  static std::shared_ptr<const DynObjPlan> prepare(const common::objects::schema::SymTab& tab);

  // Same result as DynObj::try_from for a record decoded by the table the plan was made from.
  DynObj build(const common::objects::schema::DecodedRecord& record) const;

  struct Node {
    enum class Kind : std::uint8_t { Leaf, Text, Array, Branch } kind = Kind::Branch;
    std::size_t first = 0;          // Leaf: value index; Text: first char's value index
    std::size_t count = 0;          // Text: number of chars
    std::vector<std::string> keys;  // Branch only
    std::vector<Node> children;     // Branch and Array; Text: one Leaf per char when scattered
  };

  const Node& root() const { return root_; }
  // A decoded all-zero record: its fields tell where each value index sits in a raw record.
  const common::objects::schema::DecodedRecord& layout() const { return layout_; }

 private:
  DynObjNode build_node(const Node& n, const common::objects::schema::DecodedRecord& r) const;
  std::size_t fields_ = 0;
  Node root_;
  common::objects::schema::DecodedRecord layout_;
};

}  // namespace zelkd::core::blobs::scheduler::bpf::dyn_obj
