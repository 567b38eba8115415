/*
 * Describes, as constant data, how a container's "Config" record and the "Healthcheck" object
 * inside it appear as the GraphQL types ContainerConfig and HealthConfig. A row ties a GraphQL
 * field name, type and description to the key in the engine's record and to a Kind giving the
 * shape of the value there. The two types are joined by the healthcheck row, which holds the
 * address of the other table. The header has to be included first: its extern declarations give
 * the constexpr tables external linkage and make that address usable before the table is defined.
 */
#include "daemon/core/sys_graph/objects/docker/container/container_config/container_config.hpp"

namespace zelkd::core::sys_graph::objects::docker {

namespace {

// The GraphQL type and the Kind are chosen separately: retries is an Int and interval a
// Nanoseconds, yet both are I64 in the record. Durations need the wide kind because a 32-bit
// integer ends at 2147483647, about 2.1 seconds in nanoseconds. A health interval of 1s is
// answered as 1000000000.
constexpr Field kHealthConfigFields[] = {
    {"test", "[String!]",
     "\nThe test to perform.\n\nPossible values are:\n\n- `[]`: inherit healthcheck from image or "
     "parent image\n- `[\"NONE\"]`: disable healthcheck\n- `[\"CMD\", args...]`: exec arguments "
     "directly\n- `[\"CMD-SHELL\", command]`: run command with system\u2019s default shell",
     "Test", Kind::TextList},
    {"interval", "Nanoseconds",
     "\nTime between checks in nanoseconds.\n\nMust be 0 or \u2265 1_000_000 (1 ms). 0 means "
     "inherit.",
     "Interval", Kind::I64},
    {"timeout", "Nanoseconds",
     "\nTimeout before considering the check to have hung.\n\nMust be 0 or \u2265 1_000_000 (1 "
     "ms). 0 means inherit.",
     "Timeout", Kind::I64},
    {"retries", "Int",
     "\nNumber of consecutive failures to mark a container as unhealthy.\n\n0 means inherit.",
     "Retries", Kind::I64},
    {"start_period", "Nanoseconds",
     "\nTime for the container to initialize before retry countdown, in nanoseconds.\n\nMust be 0 "
     "or \u2265 1_000_000. 0 means inherit.",
     "StartPeriod", Kind::I64},
    {"start_interval", "Nanoseconds",
     "\nTime between checks during the start period in nanoseconds.\n\nMust be 0 or \u2265 "
     "1_000_000. 0 means inherit.",
     "StartInterval", Kind::I64},
};

// Two kinds share the GraphQL type JSONObject. KeySet is for maps where only the keys carry
// meaning, such as {"53/udp":{},"80/tcp":{}}, while TextMap is for text values, such as
// {"app":"web","empty":""}. A Kind::Object row also needs the nested table as its sixth member.
// Unlike the health check durations, stop_timeout is in seconds, so 7 stays 7.
constexpr Field kContainerConfigFields[] = {
    {"hostname", "String", "\nThe hostname to use for the container, as a valid RFC 1123 hostname.",
     "Hostname", Kind::Text},
    {"domainname", "String", "\nThe domain name to use for the container.", "Domainname",
     Kind::Text},
    {"user", "String", "\nThe user to run commands as inside the container. Format: user[:group].",
     "User", Kind::Text},
    {"attach_stdin", "Boolean", "\nWhether to attach to stdin.", "AttachStdin", Kind::Bool},
    {"attach_stdout", "Boolean", "\nWhether to attach to stdout.", "AttachStdout", Kind::Bool},
    {"attach_stderr", "Boolean", "\nWhether to attach to stderr.", "AttachStderr", Kind::Bool},
    {"exposed_ports", "JSONObject",
     "\nPorts exposed by the container, in the format `{ \"80/tcp\": {} }`.", "ExposedPorts",
     Kind::KeySet},
    {"tty", "Boolean", "\nAttach standard streams to a TTY.", "Tty", Kind::Bool},
    {"open_stdin", "Boolean", "\nOpen stdin.", "OpenStdin", Kind::Bool},
    {"stdin_once", "Boolean", "\nClose stdin after one attached client disconnects.", "StdinOnce",
     Kind::Bool},
    {"env", "[String!]", "\nEnvironment variables to set inside the container, as [\"VAR=value\"].",
     "Env", Kind::TextList},
    {"cmd", "[String!]", "\nThe command to run in the container.", "Cmd", Kind::TextList},
    {"healthcheck", "HealthConfig", "\nHealthcheck configuration.", "Healthcheck", Kind::Object,
     &kHealthConfig},
    {"args_escaped", "Boolean",
     "\nIndicates if command arguments are already escaped (Windows "
     "only).",
     "ArgsEscaped", Kind::Bool},
    {"image", "String", "\nName or reference of the image to use.", "Image", Kind::Text},
    {"volumes", "JSONObject", "\nVolumes to mount inside the container.", "Volumes", Kind::KeySet},
    {"working_dir", "String", "\nWorking directory for commands to run in.", "WorkingDir",
     Kind::Text},
    {"entrypoint", "[String!]", "\nThe entry point for the container.", "Entrypoint",
     Kind::TextList},
    {"network_disabled", "Boolean", "\nDisable networking for the container.", "NetworkDisabled",
     Kind::Bool},
    {"mac_address", "String", "\nThe MAC address of the container (deprecated).", "MacAddress",
     Kind::Text},
    {"on_build", "[String!]", "\nONBUILD metadata defined in the image\u2019s Dockerfile.",
     "OnBuild", Kind::TextList},
    {"labels", "JSONObject", "\nUser-defined key/value metadata.", "Labels", Kind::TextMap},
    {"stop_signal", "String", "\nThe signal to stop the container with.", "StopSignal", Kind::Text},
    {"stop_timeout", "Seconds", "\nTimeout in seconds to stop a container.", "StopTimeout",
     Kind::I64},
    {"shell", "[String!]", "\nShell used for RUN, CMD, and ENTRYPOINT.", "Shell", Kind::TextList},
};

}  // namespace

// Stays outside the unnamed namespace so that it is the same object the header declares and the
// healthcheck row points to. Its name must match the type text "HealthConfig" in that row.
constexpr ObjectTable kHealthConfig{"HealthConfig",
                                    "\nRepresents a test to check if the container is healthy.",
                                    kHealthConfigFields};
// Follows its rows because a constexpr initializer needs them already defined.
constexpr ObjectTable kContainerConfig{
    "ContainerConfig", "\nConfiguration for a container that is portable between hosts.",
    kContainerConfigFields};

}  // namespace zelkd::core::sys_graph::objects::docker
