/*
 * Lays out the tables that map the Engine's "State" object to GraphQL, from the enum words up to
 * the container state itself. The state row for "Health" points to the health table, whose "Log"
 * row points in turn to the table for a single probe run, so checking or registering the top table
 * reaches the nested ones. The rows carry no non-null types: an absent member answers null instead
 * of failing.
 */
#include "daemon/core/sys_graph/objects/docker/container/state/state.hpp"

namespace zelkd::core::sys_graph::objects::docker {

namespace {

// The left text is what the Engine sends and must match in case too: "running" becomes RUNNING,
// "Running" is refused. The refusal message lists the words in this order, so reordering the rows
// changes that text.
constexpr EnumValue kStateStatusValues[] = {
    {"", "EMPTY"},
    {"created", "CREATED"},
    {"running", "RUNNING"},
    {"paused", "PAUSED"},
    {"restarting", "RESTARTING"},
    {"exited", "EXITED"},
    {"removing", "REMOVING"},
    {"dead", "DEAD"},
};

// Both "" and "none" are real values with their own names; only a null or absent status answers
// null. The third text describes the value in the schema.
constexpr EnumValue kHealthStatusValues[] = {
    {"", "EMPTY", "Health status is empty for the container."},
    {"none", "NONE", "The container does not have a health check."},
    {"starting", "STARTING", "The container is starting and is not yet ready."},
    {"healthy", "HEALTHY", "The container is healthy."},
    {"unhealthy", "UNHEALTHY", "The container is unhealthy and has a problem."},
};
constexpr EnumTable kHealthStatus{"HealthStatusEnum", "The current health status of the container.",
                                  kHealthStatusValues};

// Start and end are plain texts and are not parsed as times. The exit code is read as a signed
// 64-bit integer, so negative codes pass.
constexpr Field kHealthcheckResultFields[] = {
    {"start", "String",
     "Date and time at which this check started in RFC 3339 format with nano-seconds", "Start",
     Kind::Text},
    {"end", "String",
     "Date and time at which this check ended in RFC 3339 format with nano-seconds", "End",
     Kind::Text},
    {"exit_code", "Int",
     "ExitCode meanings:\n\n- 0 healthy\n- 1 unhealthy\n- 2 reserved (considered unhealthy)\n- "
     "other values: error running probe",
     "ExitCode", Kind::I64},
    {"output", "String", "Output from last check", "Output", Kind::Text},
};
// The name also appears in decoding errors, as in "expected struct HealthcheckResult".
constexpr ObjectTable kHealthcheckResult{
    "HealthcheckResult",
    "HealthcheckResult stores information about a single run of a healthcheck probe",
    kHealthcheckResultFields};

// An enum row leaves the object-table slot null and names its enum in the slot after it; an object
// list does the reverse and uses the first slot only. Swapping them would point the row at the
// wrong sort of table.
constexpr Field kHealthFields[] = {
    {"status", "HealthStatusEnum",
     "Status is one of none, starting, healthy or unhealthy\n\n- NONE: Indicates there is no "
     "healthcheck\n- STARTING: Starting indicates that the container is not yet ready\n- HEALTHY: "
     "Healthy indicates that the container is running correctly\n- UNHEALTHY: Unhealthy indicates "
     "that the container has a problem",
     "Status", Kind::Enum, nullptr, &kHealthStatus},
    {"failing_streak", "Int", "FailingStreak is the number of consecutive failures",
     "FailingStreak", Kind::I64},
    {"log", "[HealthcheckResult!]", "Log contains the last few results (oldest first)", "Log",
     Kind::ObjectList, &kHealthcheckResult},
};
constexpr ObjectTable kHealth{
    "Health", "Health stores information about the container’s healthcheck results.",
    kHealthFields};

// The status word and the flags are independent members, and none is derived from another: a
// paused container reports "paused" with both Running and Paused true. "Pid" and "ExitCode" are
// decoded as 64-bit values though their graph type is Int.
constexpr Field kStateFields[] = {
    {"status", "ContainerStateStatusEnum",
     "String representation of the container state (e.g. \"created\", \"running\", \"paused\").",
     "Status", Kind::Enum, nullptr, &kContainerStateStatus},
    {"running", "Boolean",
     "Whether this container is running.\n\nNote: A running container can also be paused. These "
     "flags are not mutually exclusive.",
     "Running", Kind::Bool},
    {"paused", "Boolean", "Whether this container is paused.", "Paused", Kind::Bool},
    {"restarting", "Boolean", "Whether this container is restarting.", "Restarting", Kind::Bool},
    {"oom_killed", "Boolean",
     "Whether a process in this container was OOM-killed since last start.", "OOMKilled",
     Kind::Bool},
    {"dead", "Boolean", "Whether this container is marked as dead.", "Dead", Kind::Bool},
    {"pid", "Int", "The process ID (PID) of the container.", "Pid", Kind::I64},
    {"exit_code", "Int", "The last exit code of the container.", "ExitCode", Kind::I64},
    {"error", "String", "Any error message associated with the container’s last state.", "Error",
     Kind::Text},
    {"started_at", "String", "The time when the container was last started (RFC 3339 format).",
     "StartedAt", Kind::Text},
    {"finished_at", "String", "The time when the container last exited (RFC 3339 format).",
     "FinishedAt", Kind::Text},
    {"health", "Health", "Container health check results, if any.", "Health", Kind::Object,
     &kHealth},
};

}  // namespace

// Defined after the state fields that point to it, which the header's extern declaration allows;
// that declaration also gives it external linkage.
constexpr EnumTable kContainerStateStatus{
    "ContainerStateStatusEnum",
    "The current state of the container.\n\nReflects a simplified lifecycle status based on "
    "Docker's container state model.",
    kStateStatusValues};

constexpr ObjectTable kContainerState{
    "ContainerState",
    "ContainerState stores container’s running state.\nIt is part of `ContainerJSONBase` and "
    "returned by the Docker `inspect` command.",
    kStateFields};

}  // namespace zelkd::core::sys_graph::objects::docker
