#pragma once
// The API's route table as data: every method-and-path pattern with the name
// of the Server method that serves it. registerRouteTable binds it in order.
//
// Every row names its Server method, except the routes that only a relay box
// serves: those have no method, or answer 404 {"error": "not an HALVO relay"}
// on a server without one. A row that a relay serves names its relay handler;
// on a relay that handler serves the route in place of the method.
#include <span>
#include <string_view>

#include "api/server.hpp"
#include "halvo/routes.hpp"

namespace velora::api {

using HandlerMethod = void (Server::*)(http::ResponseWriter&, http::Request&);

struct RouteEntry {
  std::string_view pattern;  // "METHOD /path/{param}"
  std::string_view handler;  // the name of the Server method
  HandlerMethod method;      // nullptr on the relay-only rows
  bool relayOnly = false;    // served only by a relay box (404 without one)
  halvo::RouteHandler relay = nullptr;  // what a relay box serves it with
};

// The version-1 routes after the three system routes, in registration order
// (92 rows; with the system routes 95).
std::span<const RouteEntry> v1Routes();

// 501 {"error": "not implemented yet"}: what a row with neither a method nor
// the relay-only mark would answer (every row has one or the other).
void notImplemented(http::ResponseWriter& w, http::Request& r);
// 404 {"error": "not an HALVO relay"}.
void notARelay(http::ResponseWriter& w, http::Request& r);

}  // namespace velora::api
