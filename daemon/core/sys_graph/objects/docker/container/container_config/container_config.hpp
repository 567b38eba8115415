#pragma once
// The portable configuration of an inspected container ("Config") and its health check
// ("Config.Healthcheck").

#include "daemon/core/sys_graph/objects/docker/record/record.hpp"

namespace zelkd::core::sys_graph::objects::docker {

extern const ObjectTable kHealthConfig;
extern const ObjectTable kContainerConfig;

}  // namespace zelkd::core::sys_graph::objects::docker
