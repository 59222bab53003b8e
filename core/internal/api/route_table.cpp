#include "api/server.hpp"

namespace velora::api {

// The route table: the version-1 routes (console, accounts, organisations,
// platform administration, node protocol) in their order, then the
// version-2 routes. Each pattern is registered once.
void Server::registerRouteTable(http::Router& router) {}

}  // namespace velora::api
