/*
 * Turns dotted paths with values into a tree, folds char runs into text and index runs into
 * arrays, and converts the result to display text, JSON or a protobuf Struct. The general way
 * inserts entries into a PrefixTrie and then prunes strings before arrays. The prepared way takes
 * the same steps once on a symbol table's field layout, through shape_insert, lower_strings and
 * lower_arrays, after which build_node only fills in values. Both ways must follow the same rules,
 * so a change to nesting or folding in one has to be made in the other.
 */
#include "daemon/core/blobs/scheduler/bpf/dyn_obj/dyn_obj.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "common/log/logger.hpp"
#include "common/text/utf8.hpp"

namespace zelkd::core::blobs::scheduler::bpf::dyn_obj {

// Whether a key reads as the index `i` (optional "+", digits only, fits 64 bits).
bool key_is_index(std::string_view key, std::uint64_t i);

namespace {

constexpr std::string_view kTarget = "zelkd::core::blobs::scheduler::bpf::dyn_obj::prefix_trie";

using common::text::append_utf8;

// The char is a code point, not a byte: 0xE9 comes out as the two UTF-8 bytes C3 A9.
std::string char_text(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

// Each key must equal its own position, so insertion order counts: "0", "1" passes while "1", "0"
// does not. An empty key list passes too, which is why a branch without children folds.
bool index_keyed(const std::vector<std::string>& keys) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!key_is_index(keys[i], i)) return false;
  }
  return true;
}

// The tokens are views into `path` and must not outlive its buffer. There is at least one token
// even for an empty path, so callers may use tokens.back() unchecked. Empty pieces are kept:
// "a..b" gives "a", "" and "b".
std::vector<std::string_view> split(std::string_view path, std::string_view delim) {
  std::vector<std::string_view> tokens;
  // An empty delimiter would match at `start` again and again without moving forward, so the loop
  // below would never end.
  if (delim.empty()) {
    tokens.push_back(path);
    return tokens;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = path.find(delim, start);
    if (at == std::string_view::npos) {
      tokens.push_back(path.substr(start));
      return tokens;
    }
    tokens.push_back(path.substr(start, at - start));
    start = at + delim.size();
  }
}

// Values are written in place: the Struct may live on an arena, and a Value built apart and moved
// in would be copied there. From a tree that is given up (`Node` an rvalue) texts are moved, not
// copied.
// `x` as a const lvalue when `Like` is an lvalue reference, else as an rvalue.
template <typename Like, typename T>
constexpr decltype(auto) pass_like(T& x) noexcept {
  if constexpr (std::is_lvalue_reference_v<Like>) {
    return static_cast<const T&>(x);
  } else {
    return std::move(x);
  }
}

// Declared ahead because the two functions call each other: a node holds a value, and an array
// value holds nodes.
template <typename Node>
void leaf_to_protobuf(Node&& node, google::protobuf::Value& out);

template <typename Value>
void value_to_protobuf(Value&& v, google::protobuf::Value& out) {
  std::visit(
      [&](auto&& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          out.set_bool_value(x);
        } else if constexpr (std::is_same_v<T, char32_t>) {
          out.set_string_value(char_text(x));
        } else if constexpr (std::is_same_v<T, std::string>) {
          out.set_string_value(std::forward<decltype(x)>(x));
        } else if constexpr (std::is_same_v<T, DynObjValue::Array>) {
          auto* list = out.mutable_list_value();
          list->mutable_values()->Reserve(static_cast<int>(x.size()));
          for (auto&& e : x) leaf_to_protobuf(pass_like<Value>(e), *list->add_values());
        } else {
          // All the integer types end up here. A double is exact for integers up to 2^53, so
          // larger 64-bit values may be rounded: 9007199254740993 becomes 9007199254740992.
          out.set_number_value(static_cast<double>(x));
        }
      },
      pass_like<Value>(v.value));
}

template <typename Branch>
void branch_to_struct(Branch&& b, google::protobuf::Struct& out) {
  auto& fields = *out.mutable_fields();
  // The map creates each Value in its own storage and the recursion writes straight into it. A
  // protobuf map has no defined order, so the insertion order of the keys is lost here, unlike in
  // to_json.
  for (std::size_t i = 0; i < b.keys.size(); ++i)
    leaf_to_protobuf(pass_like<Branch>(b.children[i]), fields[b.keys[i]]);
}

template <typename Node>
void leaf_to_protobuf(Node&& node, google::protobuf::Value& out) {
  if (auto* v = node.leaf()) {
    value_to_protobuf(pass_like<Node>(*v), out);
    return;
  }
  // Asking for the mutable struct selects that kind even when the branch has no keys, so an empty
  // inner branch becomes an empty object instead of an unset Value.
  branch_to_struct(pass_like<Node>(*node.branch()), *out.mutable_struct_value());
}

}  // namespace

bool key_is_index(std::string_view key, std::uint64_t i) {
  // from_chars does not accept a leading "+", so one is dropped by hand. A lone "+" is then empty
  // and refused.
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty()) return false;
  std::uint64_t n = 0;
  const auto [ptr, ec] = std::from_chars(key.data(), key.data() + key.size(), n);
  // The whole key must be consumed, so "1a" fails, and a number beyond 64 bits fails through the
  // error code. Leading zeros pass: "01" is index 1.
  if (ec != std::errc() || ptr != key.data() + key.size()) return false;
  return n == i;
}

std::string DynObjValue::to_string() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, char32_t>) {
          // Only the low eight bits choose the form and fill the escape: 10 gives '\x0a', 0x80 is
          // still printed and 0x81 is escaped. Chars made by to_dyn_obj_value stay within 0xFF, so
          // they lose nothing.
          const unsigned low = static_cast<unsigned>(x) & 0xFFu;
          if (low >= 0x20 && low <= 0x80) return "'" + char_text(x) + "'";
          return fmt::format("'\\x{:02x}'", low);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, Array>) {
          std::string s = "[";
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i != 0) s += ", ";
            s += x[i].to_string();
          }
          return s + "]";
        } else {
          // fmt prints the 8-bit integer types as numbers, not as characters.
          return fmt::format("{}", x);
        }
      },
      value);
}

nlohmann::ordered_json DynObjValue::to_json() const {
  return std::visit(
      [](const auto& x) -> nlohmann::ordered_json {
        using T = std::decay_t<decltype(x)>;
        // A char32_t is an integral type and would otherwise be stored as a JSON number.
        if constexpr (std::is_same_v<T, char32_t>) {
          return char_text(x);
        } else if constexpr (std::is_same_v<T, Array>) {
          auto arr = nlohmann::ordered_json::array();
          for (const auto& e : x) arr.push_back(e.to_json());
          return arr;
        } else if constexpr (std::is_same_v<T, std::int8_t>) {
          return static_cast<std::int64_t>(x);
        } else if constexpr (std::is_same_v<T, std::uint8_t>) {
          return static_cast<std::uint64_t>(x);
        } else {
          return x;
        }
      },
      value);
}

std::string DynObjNode::to_string() const {
  if (const auto* v = leaf()) return v->to_string();
  return fmt::format("<DynObjNode @ {}>", static_cast<const void*>(this));
}

nlohmann::ordered_json DynObjNode::to_json() const {
  if (const auto* v = leaf()) return v->to_json();
  auto obj = nlohmann::ordered_json::object();
  const auto& b = *branch();
  // ordered_json keeps keys in the order they are added, so the output follows the order of
  // insertion into the tree.
  for (std::size_t i = 0; i < b.keys.size(); ++i) obj[b.keys[i]] = b.children[i].to_json();
  return obj;
}

// The number of `{}` in each text matches the number of strings the factory for that kind passes:
// two for Insert, one for Json and ProtobufStruct, none for the others.
constexpr common::traits::ErrorRow<DynObjErrorKind> kDynObjRows[] = {
    {DynObjErrorKind::Insert, "Insert", "Unable to insert: (`{}`, {}) into PrefixTrie."},
    {DynObjErrorKind::Json, "Json", "Unable to serialize / deserialize DynObj into JSON: {}"},
    {DynObjErrorKind::ProtobufStruct, "ProtobufStruct",
     "DynObj cannot be converted into a protobuf struct: {}"},
    {DynObjErrorKind::NotJsonObject, "NotJsonObject",
     "DynObj cannot be converted into a JSON object."},
    {DynObjErrorKind::Empty, "Empty", "DynObj is empty."},
};
static_assert(common::traits::error_table_ok(kDynObjRows));
// The argument's value is ignored; its type alone selects this overload.
std::span<const common::traits::ErrorRow<DynObjErrorKind>> error_rows(DynObjErrorKind) {
  return kDynObjRows;
}

DynObjError DynObjError::insert(std::string path, std::string value_text) {
  return DynObjError(Kind::Insert, {std::move(path), std::move(value_text)});
}
DynObjError DynObjError::json(std::string text) {
  return DynObjError(Kind::Json, {std::move(text)});
}
DynObjError DynObjError::protobuf_struct(std::string text) {
  return DynObjError(Kind::ProtobufStruct, {std::move(text)});
}

// The root must start as a branch. A default DynObjNode holds the first variant alternative, a
// leaf, and insert would refuse to go below it.
PrefixTrie::PrefixTrie(std::string delimiter)
    : delimiter_(std::move(delimiter)), root_{DynObjBranch{}} {}

// Walks down all tokens but the last, creating missing branches, then sets the last as a leaf:
// "task.pid" makes branch "task" and puts "pid" in it. A leaf can only be met among existing
// nodes, before anything new is created, so a failed insert leaves the tree unchanged. The value
// is consumed either way.
std::expected<void, DynObjError> PrefixTrie::insert(std::string_view path, DynObjValue value) {
  const auto tokens = split(path, delimiter_);
  DynObjNode* node = &root_;
  for (std::size_t t = 0; t + 1 < tokens.size(); ++t) {
    auto* b = node->branch();
    if (b == nullptr) {
      const std::string text = value.to_string();
      common::log::get(kTarget)->error(
          "Unable to insert ({}, {}) into PrefixTrie: Existing leaf node encountered before "
          "inserting all tokens.",
          path, text);
      return std::unexpected(DynObjError::insert(std::string(path), text));
    }
    std::size_t i = 0;
    while (i < b->keys.size() && b->keys[i] != tokens[t]) ++i;
    if (i == b->keys.size()) {
      b->keys.emplace_back(tokens[t]);
      b->children.push_back(DynObjNode{DynObjBranch{}});
    }
    // Taken only after the push_back above, which may move the children to new storage. The next
    // step changes the child's own vectors, so the pointer stays good.
    node = &b->children[i];
  }
  auto* b = node->branch();
  if (b == nullptr) {
    const std::string text = value.to_string();
    common::log::get(kTarget)->error(
        "Unable to insert ({}, {}) into PrefixTrie: Existing leaf node encountered when trying to "
        "insert last token.",
        path, text);
    return std::unexpected(DynObjError::insert(std::string(path), text));
  }
  const std::string_view last = tokens.back();
  for (std::size_t i = 0; i < b->keys.size(); ++i) {
    // A repeated key replaces what was there, even a whole branch, and keeps its place: after
    // "a.b" and "z", a new leaf "a" still comes before "z".
    if (b->keys[i] == last) {
      b->children[i] = DynObjNode{std::move(value)};
      return {};
    }
  }
  b->keys.emplace_back(last);
  b->children.push_back(DynObjNode{std::move(value)});
  return {};
}

// Must run before prune_arrays, which would otherwise turn a char run into an array of single
// chars. A branch folds only if its keys run 0, 1, 2 and so on and each child is a char leaf;
// otherwise its children are tried one by one.
void PrefixTrie::prune_strings(DynObjNode& node) {
  auto* b = node.branch();
  if (b == nullptr) return;
  // True for a branch without children, so a tree with no entries ends up as an empty text leaf,
  // not as an empty branch.
  bool all_chars = index_keyed(b->keys);
  for (std::size_t i = 0; all_chars && i < b->children.size(); ++i) {
    const auto* v = b->children[i].leaf();
    all_chars = v != nullptr && std::holds_alternative<char32_t>(v->value);
  }
  if (all_chars) {
    std::string text;
    for (const auto& c : b->children) {
      const char32_t ch = std::get<char32_t>(c.leaf()->value);
      // Text stops at the first NUL and whatever follows it in the buffer is dropped.
      if (ch == 0) break;
      append_utf8(text, ch);
    }
    // This assignment destroys the branch that `b` points to, so the text has to be complete by
    // now and `b` must not be used afterwards.
    node = DynObjNode{DynObjValue{std::move(text)}};
    return;
  }
  for (auto& c : b->children) prune_strings(c);
}

void PrefixTrie::prune_arrays(DynObjNode& node) {
  auto* b = node.branch();
  if (b == nullptr) return;
  if (b->children.empty() || index_keyed(b->keys)) {
    // The children are moved out first because assigning to `node` destroys the branch that owns
    // them. The elements are not visited: for m.0.0, m.0.1, m.1.0 and m.1.1 the outer level
    // becomes an array while each row stays an object with keys "0" and "1".
    DynObjValue::Array arr = std::move(b->children);
    node = DynObjNode{DynObjValue{std::move(arr)}};
    return;
  }
  for (auto& c : b->children) prune_arrays(c);
}

DynObjValue to_dyn_obj_value(const common::objects::schema::AccessHelperIOKind& v) {
  return std::visit(
      [](auto x) -> DynObjValue {
        using T = decltype(x);
        if constexpr (std::is_same_v<T, char>) {
          // Going through unsigned char keeps byte 0xE9 as 0xE9. Where char is signed, a direct
          // cast would sign-extend it to a huge code point.
          return DynObjValue{static_cast<char32_t>(static_cast<unsigned char>(x))};
        } else {
          return DynObjValue{x};
        }
      },
      v);
}

std::expected<DynObj, DynObjError> DynObj::try_from(
    std::vector<std::pair<std::string, DynObjValue>> entries) {
  PrefixTrie trie(".");
  // The first path that cannot be inserted ends the build, and the partly filled trie is dropped
  // with it.
  for (auto& [path, value] : entries) {
    if (auto r = trie.insert(path, std::move(value)); !r) return std::unexpected(r.error());
  }
  PrefixTrie::prune_strings(trie.root());
  PrefixTrie::prune_arrays(trie.root());
  return DynObj(".", std::move(trie).take_root());
}

std::expected<DynObj, DynObjError> DynObj::try_from(
    const common::objects::schema::DecodedRecord& record) {
  PrefixTrie trie(".");
  for (std::size_t i = 0; i < record.size(); ++i) {
    // Entries go in by value index, which fixes the key order of the tree and which of two equal
    // paths wins.
    if (auto r = trie.insert(record.path(i), to_dyn_obj_value(record.value(i))); !r)
      return std::unexpected(r.error());
  }
  PrefixTrie::prune_strings(trie.root());
  PrefixTrie::prune_arrays(trie.root());
  return DynObj(".", std::move(trie).take_root());
}

namespace {

// The root's object form into `out`: copied from a kept tree, moved from one given up.
template <typename Obj>
std::expected<void, DynObjError> fill_root(Obj&& obj, google::protobuf::Struct& out) {
  // Both refusals come before the first write, which is what keeps `out` untouched on an error. A
  // root with keys "0" and "1" has folded into a leaf and is refused as well. A tree from no
  // entries is an empty text, so it fails the first check, not the second.
  auto* b = obj.root().branch();
  if (b == nullptr) return std::unexpected(DynObjError::not_json_object());
  if (b->keys.empty()) return std::unexpected(DynObjError::empty());
  branch_to_struct(pass_like<Obj>(*b), out);
  return {};
}

}  // namespace

std::expected<void, DynObjError> fill_protobuf_struct(const DynObj& obj,
                                                      google::protobuf::Struct& out) {
  return fill_root(obj, out);
}

std::expected<void, DynObjError> fill_protobuf_struct(DynObj&& obj, google::protobuf::Struct& out) {
  // The move makes `Obj` a non-reference type, and that is what lets pass_like hand out rvalues
  // further down.
  return fill_root(std::move(obj), out);
}

std::expected<google::protobuf::Struct, DynObjError> to_protobuf_struct(const DynObj& obj) {
  google::protobuf::Struct out;
  if (auto filled = fill_protobuf_struct(obj, out); !filled) return std::unexpected(filled.error());
  return out;
}

// ---- prepared shape ----

namespace {

using PlanNode = DynObjPlan::Node;
using Kind = DynObjPlan::Node::Kind;

// A trie node without its value: a leaf keeps the value's index in the record and whether it is a
// char, which is all the folding rules need.
struct ShapeNode {
  bool leaf = false;
  bool is_char = false;
  std::size_t index = 0;
  std::vector<std::string> keys;
  std::vector<ShapeNode> children;
};

// Follows PrefixTrie::insert with "." as delimiter and has to accept, refuse and replace the same
// paths. When a path repeats, the later value index wins. False means that the path runs into a
// leaf.
bool shape_insert(ShapeNode& root, std::string_view path, std::size_t index, bool is_char) {
  const auto tokens = split(path, ".");
  ShapeNode* node = &root;
  for (std::size_t t = 0; t + 1 < tokens.size(); ++t) {
    if (node->leaf) return false;
    std::size_t i = 0;
    while (i < node->keys.size() && node->keys[i] != tokens[t]) ++i;
    if (i == node->keys.size()) {
      node->keys.emplace_back(tokens[t]);
      node->children.emplace_back();
    }
    node = &node->children[i];
  }
  if (node->leaf) return false;
  ShapeNode leaf{true, is_char, index, {}, {}};
  for (std::size_t i = 0; i < node->keys.size(); ++i) {
    if (node->keys[i] == tokens.back()) {
      node->children[i] = std::move(leaf);
      return true;
    }
  }
  node->keys.emplace_back(tokens.back());
  node->children.push_back(std::move(leaf));
  return true;
}

// Applies the rule of prune_strings to the shape. What depends on the data, the cut at the first
// NUL, is left to build_node.
PlanNode lower_strings(ShapeNode& s) {
  PlanNode out;
  if (s.leaf) {
    out.kind = Kind::Leaf;
    out.first = s.index;
    return out;
  }
  bool all_chars = index_keyed(s.keys);
  for (std::size_t i = 0; all_chars && i < s.children.size(); ++i) {
    all_chars = s.children[i].leaf && s.children[i].is_char;
  }
  if (all_chars) {
    bool contiguous = true;
    for (std::size_t i = 1; i < s.children.size(); ++i) {
      // Value indices 4, 5, 6 are stored as first 4 and count 3. Indices 4, 6, 7 are not a run and
      // need one leaf per char.
      contiguous = contiguous && s.children[i].index == s.children[0].index + i;
    }
    out.kind = Kind::Text;
    if (contiguous) {
      out.first = s.children.empty() ? 0 : s.children[0].index;
      out.count = s.children.size();
      return out;
    }
    // A text from scattered values: keep each char as its own child, joined at build time.
    out.count = 0;
    for (auto& c : s.children) {
      PlanNode leaf;
      leaf.kind = Kind::Leaf;
      leaf.first = c.index;
      out.children.push_back(std::move(leaf));
    }
    return out;
  }
  out.kind = Kind::Branch;
  out.keys = s.keys;
  for (auto& c : s.children) out.children.push_back(lower_strings(c));
  return out;
}

// Matches prune_arrays, including that the elements of a new array are not visited. Keys are
// cleared because position alone now identifies an element.
void lower_arrays(PlanNode& n) {
  if (n.kind != Kind::Branch) return;
  if (n.children.empty() || index_keyed(n.keys)) {
    n.kind = Kind::Array;
    n.keys.clear();
    return;
  }
  for (auto& c : n.children) lower_arrays(c);
}

}  // namespace

std::shared_ptr<const DynObjPlan> DynObjPlan::prepare(const common::objects::schema::SymTab& tab) {
  // The layout is the decoder's field list; decode an all-zero record of its size to read it.
  std::uint64_t end = 0;
  // The record size is the furthest end of any symbol, whatever the table order: offset 32 with
  // size 4 needs 36 bytes.
  for (const auto& [_, info] : tab.table()) end = std::max(end, info.offset + info.size);
  std::vector<std::uint8_t> zeros(static_cast<std::size_t>(end), 0);
  common::objects::schema::DataFrame frame(zeros.data(), zeros.size());
  auto decoded = tab.flatten_to_index_map(frame);
  if (!decoded) return nullptr;
  ShapeNode root;
  for (std::size_t i = 0; i < decoded->size(); ++i) {
    // The index `i` is what the plan stores, so build must be given records whose values come in
    // this same order.
    const bool is_char = std::holds_alternative<char>(decoded->value(i));
    if (!shape_insert(root, decoded->path(i), i, is_char)) return nullptr;
  }
  auto plan = std::make_shared<DynObjPlan>();
  plan->fields_ = decoded->size();
  plan->layout_ = *decoded;
  // Strings are lowered before arrays for the same reason as in the general way.
  plan->root_ = lower_strings(root);
  lower_arrays(plan->root_);
  return plan;
}

DynObjNode DynObjPlan::build_node(const Node& n,
                                  const common::objects::schema::DecodedRecord& r) const {
  switch (n.kind) {
    case Kind::Leaf:
      return DynObjNode{to_dyn_obj_value(r.value(n.first))};
    case Kind::Text: {
      // The text ends at the first NUL. Its length is found first so that the string is sized
      // once (a short name stays inside the string, a path takes one allocation).
      const std::size_t chars = n.children.empty() ? n.count : n.children.size();
      // Hides the two forms of a text: without children the chars lie in a row from `first`,
      // otherwise each child names its own value index. std::get throws if the record holds
      // something other than a char there.
      const auto at = [&](std::size_t i) {
        const std::size_t idx = n.children.empty() ? n.first + i : n.children[i].first;
        return static_cast<unsigned char>(std::get<char>(r.value(idx)));
      };
      std::size_t len = 0;
      while (len < chars && at(len) != 0) ++len;
      std::string text;
      text.reserve(len);
      for (std::size_t i = 0; i < len; ++i) append_utf8(text, at(i));
      return DynObjNode{DynObjValue{std::move(text)}};
    }
    case Kind::Array: {
      DynObjValue::Array arr;
      arr.reserve(n.children.size());
      for (const auto& c : n.children) arr.push_back(build_node(c, r));
      return DynObjNode{DynObjValue{std::move(arr)}};
    }
    case Kind::Branch: {
      DynObjBranch b;
      // Copied, not moved, because the plan is const and serves many records.
      b.keys = n.keys;
      b.children.reserve(n.children.size());
      for (const auto& c : n.children) b.children.push_back(build_node(c, r));
      return DynObjNode{std::move(b)};
    }
  }
  // Each kind returns above, so this is reached only by a value outside the enum.
  return DynObjNode{DynObjBranch{}};
}

DynObj DynObjPlan::build(const common::objects::schema::DecodedRecord& record) const {
  return DynObj(".", build_node(root_, record));
}

}  // namespace zelkd::core::blobs::scheduler::bpf::dyn_obj
