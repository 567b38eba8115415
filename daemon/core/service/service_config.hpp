#pragma once
// The service's configuration: the daemon's options, after the configuration file was laid over
// them, split into one immutable record per component. The service task builds it once; each
// component keeps a shared reference to its own part.

#include <boost/url/url.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zelkd::core::service {

struct TransponderConfig {
  boost::urls::url api_base_url;
  boost::urls::url ws_base_url;
  bool disable_transponder = false;
};

struct WhoAmIManagerConfig {
  boost::urls::url api_base_url;
  std::filesystem::path home_dir;  // the daemon's home joined with "whoami"
  std::optional<std::string> key;
};

struct BpfLoaderConfig {
  std::filesystem::path bpf_fs;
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

struct BlobsSchedulerConfig {
  std::shared_ptr<const BpfLoaderConfig> bpf_loader_config;
};

struct BlobsManagerConfig {
  std::filesystem::path storage_path;  // the daemon's home joined with "blobs"
  std::shared_ptr<const BlobsSchedulerConfig> scheduler_config;
};

struct ServiceConfig {
  std::shared_ptr<const TransponderConfig> transponder_config;
  std::shared_ptr<const WhoAmIManagerConfig> whoami_manager_config;
  std::shared_ptr<const BlobsManagerConfig> blobs_manager_config;
  std::shared_ptr<const bool> enable_stats;
};

}  // namespace zelkd::core::service
