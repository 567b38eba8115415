// What the Engine does when a container exits: the host configuration's "RestartPolicy", and the
// policy names as an enum. A name outside the five makes the whole inspect answer undecodable.
#include "daemon/core/sys_graph/objects/docker/container/host_config/satellites.hpp"

namespace zelkd::core::sys_graph::objects::docker {

namespace {

// Each entry pairs the Engine's text with an enum name, so "unless-stopped" becomes
// UNLESS_STOPPED. The empty text needs its own entry to count as known, and stays distinct from
// "no" though neither restarts.
constexpr EnumValue kNames[] = {
    {"", "EMPTY", "Empty string means not to restart."},
    {"no", "NO", "Do not automatically restart."},
    {"always", "ALWAYS", "Always restart."},
    {"unless-stopped", "UNLESS_STOPPED",
     "Restart always except when the user has manually stopped the container."},
    {"on-failure", "ON_FAILURE", "Restart only when the container exit code is non-zero."},
};

// The address of kRestartPolicyName can be taken before its definition below because
// satellites.hpp declares it. The description repeats the policy list by hand, so a change to
// kNames must be made here too.
constexpr Field kRestartPolicyFields[] = {
    {"name", "RestartPolicyNameEnum",
     "The restart policy name. Possible values:\n"
     "\n"
     "- EMPTY: Empty string means not to restart\n"
     "- NO: Do not automatically restart\n"
     "- ALWAYS: Always restart\n"
     "- UNLESS_STOPPED: Restart always except when the user has manually stopped the container\n"
     "- ON_FAILURE: Restart only when the container exit code is non-zero",
     "Name", Kind::Enum, nullptr, &kRestartPolicyName},
    {"maximum_retry_count", "Int",
     "If on-failure is used, the number of times to retry before giving up.", "MaximumRetryCount",
     Kind::I64},
};

}  // namespace

// The type name here must stay the same as the one the "name" field gives.
constexpr EnumTable kRestartPolicyName{"RestartPolicyNameEnum",
                                       "The behavior to apply when the container exits.", kNames};

// The delay is only described here, not computed: doubling from 100ms gives 100, 200, then 400ms.
constexpr ObjectTable kRestartPolicy{
    "RestartPolicy",
    "The behavior to apply when the container exits. The default is not to restart. An ever\n"
    "increasing delay (double the previous delay, starting at 100ms) is added before each\n"
    "restart to prevent flooding the server.",
    kRestartPolicyFields};

}  // namespace zelkd::core::sys_graph::objects::docker
