#pragma once
// The BPF loader's configuration, built once at start-up from the daemon's options (after the
// configuration file) and shared by the loader and every launch handle.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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
  // How a launch reads its object file, before it takes its BLOB's lock: where package work runs
  // (the package threads, with their deadline), the file's bytes or none (not read, or not in
  // time). None: on the blocking pool (`BpfObjectLoader::read_object_file`).
  std::function<boost::asio::awaitable<std::shared_ptr<const std::string>>(std::filesystem::path)>
      read_object;
};

}  // namespace zelkd::core::blobs::scheduler::bpf
