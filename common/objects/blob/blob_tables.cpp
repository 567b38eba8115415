#include <bpf/libbpf.h>

#include "common/objects/blob/blob.hpp"

namespace common::objects::blob {

bpf::Prog* Blob::add_prog_mut(const struct bpf_program* prog,
                              std::optional<std::filesystem::path> pinned_path) {
  auto record = bpf::Prog::from_bpf_program(prog, std::move(pinned_path));
  if (!record) return nullptr;
  const auto id = record->id;
  return &progs.insert_or_assign(id, std::move(*record)).first->second;
}

bpf::Map* Blob::add_map_mut(const struct bpf_map* map,
                            std::optional<std::filesystem::path> pinned_path) {
  std::optional<Binding> binding;
  if (const char* name = bpf_map__name(map); name != nullptr) {
    if (auto it = bindings.find(name); it != bindings.end()) binding = it->second;
  }
  auto record = bpf::Map::from_bpf_map(map, std::move(binding), std::move(pinned_path));
  if (!record) return nullptr;
  const auto id = record->id;
  return &maps.insert_or_assign(id, std::move(*record)).first->second;
}

bpf::Prog* Blob::get_prog_mut(std::uint32_t id) {
  auto it = progs.find(id);
  return it == progs.end() ? nullptr : &it->second;
}

bpf::Map* Blob::get_map_mut(std::uint32_t id) {
  auto it = maps.find(id);
  return it == maps.end() ? nullptr : &it->second;
}

void Blob::clear() {
  progs.clear();
  maps.clear();
}

}  // namespace common::objects::blob
