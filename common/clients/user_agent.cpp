/*
 * Joins the zelk::build_info constants into one line of text, built anew as a std::string on each
 * call.
 */
#include "common/clients/user_agent.hpp"

#include "zelk/build_info.hpp"

namespace common::clients {

std::string user_agent() {
  namespace info = zelk::build_info;
  return std::string("zelk/") + info::kVersion + " (" + info::kOs + "; " + info::kArch + ") " +
         info::kBuildId + " " + info::kProfile;
}

}  // namespace common::clients
