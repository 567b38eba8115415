#pragma once
// The local API's routes, in four groups. Each `routes` appends its group to a router:
//   status:  GET /status
//   whoami:  GET, POST, DELETE /whoami
//   blobs:   POST, GET /blobs; GET, DELETE /blobs/:blob_key; POST
//   /blobs/:blob_key/{start,stop,restart} stats:   GET /stats; POST /stats/start, /stats/stop
// Routes that change state, load code or touch the identity need `Super`; readers on a `User`
// connection see the identity's tokens as empty strings.

#include "daemon/server/router/router.hpp"

namespace zelkd::server::router {

struct StatusRouter {
  static Router routes(Router router);
};

struct WhoamiRouter {
  static Router routes(Router router);
};

struct BlobsRouter {
  static Router routes(Router router);
};

struct StatsRouter {
  static Router routes(Router router);
};

// The daemon's router: privilege check, the four groups in the order status, whoami, blobs,
// stats, and the access log.
Router daemon_router();

}  // namespace zelkd::server::router
