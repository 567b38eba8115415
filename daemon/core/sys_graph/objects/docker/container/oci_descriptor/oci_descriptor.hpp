#pragma once
// The OCI descriptor of the manifest a container's image came from ("ImageManifestDescriptor" of
// both container records), with the platform record inside it.

#include "daemon/core/sys_graph/objects/docker/record/record.hpp"

namespace zelkd::core::sys_graph::objects::docker {

extern const ObjectTable kOciPlatform;
extern const ObjectTable kOciDescriptor;

}  // namespace zelkd::core::sys_graph::objects::docker
