#pragma once
// The gateway's four system-graph requests: a one-shot query (SysGraphExecRequest) and the
// subscribe, refresh and unsubscribe requests of the subscriptions the manager runs. Their events
// do not pass through here: each subscription worker publishes them on the bus itself.
#include <chrono>

namespace zelkd::core::transponder::gateway {

// A subscription not asked to run until killed ends after this long unless refreshed.
inline constexpr std::chrono::seconds kSysGraphSubscriptionLifetime{60};

}  // namespace zelkd::core::transponder::gateway
