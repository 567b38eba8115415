#pragma once
// What the router's tests ask of a route: whether it takes a raw request path, split on '/' and
// each segment percent-decoded once as the router does (a segment that does not decode matches
// nothing). Defined in router.cpp, where the path decoding is.
#include <optional>
#include <string_view>

#include "daemon/server/router/router.hpp"

namespace zelkd::server::router {

struct RouteTestPeer {
  // The captured parameters when method and path match, else none.
  static std::optional<Params> match(const Route& route, std::string_view method,
                                     std::string_view path);
};

}  // namespace zelkd::server::router
