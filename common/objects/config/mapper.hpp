#pragma once
// How a program lays the configuration file over its parsed command-line options: every option
// whose key is present in the file is overwritten with the file's value, every other one is left
// alone.

#include "common/objects/config/config.hpp"

namespace common::objects::config {

class ConfigMapper {
 public:
  virtual ~ConfigMapper() = default;
  virtual void map_config(const Config& config) = 0;
};

}  // namespace common::objects::config
