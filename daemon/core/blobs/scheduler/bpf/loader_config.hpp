#pragma once
// The BPF loader's configuration, built once at start-up from the daemon's options (after the
// configuration file) and shared by the loader and every launch handle.

#include <filesystem>
#include <optional>

namespace zelkd::core::blobs::scheduler::bpf {

struct BpfLoaderConfig {
  std::filesystem::path bpf_fs = "/sys/fs/bpf";
  std::optional<std::filesystem::path> btf_custom_path;
  bool dump_sym_tab = false;
  bool dump_sym_tab_tree = false;
  bool dump_hex = false;
  bool dump_dyn_obj = false;
  bool dump_dyn_obj_json = false;
  bool dump_btf = false;
  bool dump_bpf_obj = false;
  bool debug = false;
  bool relaxed_maps = false;
};

}  // namespace zelkd::core::blobs::scheduler::bpf
