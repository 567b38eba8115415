#pragma once
// The service's configuration: the daemon's options, after the configuration file was laid over
// them, split into one immutable record per component. The service task builds it once; each
// component keeps a shared reference to its own part.

#include <boost/url/url.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "daemon/core/blobs/scheduler/bpf/loader_config.hpp"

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

// The BPF loader's own record, handed to it as it stands.
using BpfLoaderConfig = blobs::scheduler::bpf::BpfLoaderConfig;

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
