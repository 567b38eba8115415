#pragma once
// The debug dumps of the daemon's --dump-* switches: what the loader sees of an object (open and
// loaded programs and maps, its BTF), a bound map's symbol table, and each ring-buffer record as
// bytes, as a tree and as JSON. Every line goes to the log under its dump's own target.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/objects/schema/sym_tab.hpp"
#include "daemon/core/blobs/scheduler/bpf/dyn_obj/dyn_obj.hpp"

struct bpf_object;
struct btf;

namespace zelkd::core::blobs::scheduler::bpf::dump {

// The text between double quotes with quotes, backslashes and control characters escaped.
std::string quote_text(std::string_view text);

void open_object(const struct bpf_object* obj);
void object(const struct bpf_object* obj);
void btf(const struct bpf_object* obj);
// The lines of one BTF type at `depth` (two blanks per level); the warn lines carry a marker.
struct TypeLine {
  bool warn = false;
  std::string text;
};
std::vector<TypeLine> btf_type_lines(const struct btf* btf, std::uint32_t type_id, unsigned depth);

void sym_tab(const common::objects::schema::SymTab& tab);
void sym_tab_tree(const common::objects::schema::SymTab& tab);

std::string hex_text(std::span<const std::uint8_t> bytes);
void hex(std::span<const std::uint8_t> bytes);
std::vector<std::string> dyn_obj_tree_lines(const dyn_obj::DynObj& obj);
void dyn_obj_tree(const dyn_obj::DynObj& obj);
std::string dyn_obj_json_text(const dyn_obj::DynObj& obj);
void dyn_obj_json(const dyn_obj::DynObj& obj);

}  // namespace zelkd::core::blobs::scheduler::bpf::dump
