#pragma once
// The operation kinds a root object can serve, as empty marker types: an object written once as a
// template over the marker offers GraphQL fields under `Query` and streams under `Subscription`.

namespace zelkd::core::sys_graph::op {

struct Query {};
struct Subscription {};

}  // namespace zelkd::core::sys_graph::op
