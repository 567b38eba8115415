#pragma once
// The service's configuration: the daemon's options, after the configuration file was laid over
// them, as one record per component, each held by value in the component's own type. The service
// task builds it once; the service hands each component its part.

#include <boost/url/url.hpp>
#include <chrono>
#include <filesystem>
#include <optional>

#include "common/zlm/package.hpp"
#include "daemon/core/blobs/manager/manager.hpp"
#include "daemon/core/blobs/scheduler/bpf/loader_config.hpp"
#include "daemon/core/whoami/manager.hpp"

namespace zelkd::core::service {

struct TransponderConfig {
  boost::urls::url api_base_url;
  boost::urls::url ws_base_url;
  bool disable_transponder = false;
};

using BpfLoaderConfig = blobs::scheduler::bpf::BpfLoaderConfig;

struct ServiceConfig {
  TransponderConfig transponder_config;
  // Empty when the configuration holds no identity part (tests of other components).
  std::optional<whoami::WhoAmIManagerConfig> whoami_manager_config;
  blobs::manager::BlobsManagerConfig blobs_manager_config;
  BpfLoaderConfig bpf_loader_config;
  bool enable_stats = false;
  // Where packages are installed; what interrupted installs left there is cleared at the start.
  std::filesystem::path package_index_dir{common::zlm::kDefaultIndexDir};
  // How often the parts of the index that did not answer at the start are looked at again, until
  // their repair is done.
  std::chrono::milliseconds index_repair_period{1000};
};

}  // namespace zelkd::core::service
