#pragma once
// A route row and the handler groups that own them.
//
// Each area of the API is one class deriving from HandlerGroup. It takes in
// its constructor only what its handlers use and lists its rows in routes():
//
//   std::vector<Route> Settings::routes() {
//     return {
//         VELORA_ROUTE("GET /api/v2/settings/labels", Settings, getLabels, Guard::apiKey, kDomainNeedsPostgres),
//     };
//   }
//
// The frame (Server::registerRouteTable) applies a row's policy before its
// handler runs: the path and query check, the guard, and the PostgreSQL
// need. A handler then receives what the guard established as a Caller.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"
#include "model/model.hpp"

namespace velora::halvo {
class Box;
}  // namespace velora::halvo

namespace velora::domain {
struct Display;
}  // namespace velora::domain

namespace velora::api {

// Who may call a route, checked before its handler runs.
enum class Guard {
  // Anyone; the handler checks what it needs itself.
  none,
  // "X-API-Key" of a tenant, or else the console session (viewers read only).
  apiKey,
  // As apiKey, and an editor is refused on every method.
  apiKeyNoEditor,
  // A signed-in, approved account (the console session cookie).
  session,
  // A member of the path's organisation ("{id}") with at least this role;
  // a platform administrator passes when the organisation exists.
  orgViewer,
  orgEditor,
  orgAdmin,
  // A signed-in platform administrator.
  platformAdmin,
  // A version-1 screen's key ("X-Node-Key" or "nodeKey") for the path's
  // "{id}" or the query's "nodeId".
  nodeKey,
  // As nodeKey, with the tenant's manifest change counter read alongside.
  nodeKeyCounted,
  // A version-2 display's "X-Display-Key" for the path's "{displayId}",
  // and the relay-box check when the request came through one.
  displayKey,
  // As displayKey, and the display must be set up as a touch kiosk.
  kioskKey,
  // A paired relay box: "X-Halvo-Device-Id" and "X-Halvo-Key".
  relayBox,
};

// A relay box that proved its key: its ID, organisation and zones.
struct RelayBox {
  std::string ID;
  std::string OrgID;
  std::vector<std::string> ZoneIDs;
};

// What the guard established. OrgID is the organisation (tenant) the call
// works in: the API key's tenant, the session's organisation, the path's
// organisation, the screen's tenant, the display's or the box's
// organisation. Role is the caller's role where the guard reads one.
struct Caller {
  std::string OrgID;
  std::string Role;
  std::optional<model::User> User;
  std::optional<model::APIKey> Key;
  std::optional<model::Node> Node;
  // The tenant's manifest change counter (Guard::nodeKeyCounted), when the
  // store keeps one.
  std::optional<std::int64_t> ManifestCounter;
  std::shared_ptr<const domain::Display> Display;
  std::optional<RelayBox> Box;
};

using RouteHandler = std::function<void(http::ResponseWriter&, http::Request&, const Caller&)>;
// What a relay box serves a row with, in place of the handler.
using RelayHandler = void (*)(halvo::Box&, http::ResponseWriter&, http::Request&);

struct Route {
  std::string_view pattern;  // "METHOD /path/{param}"
  std::string_view name;     // "Group::handler", unique over the table
  RouteHandler handler;      // none on the rows only a relay box serves
  Guard guard = Guard::none;
  // Without the domain service (the file store) the route answers 503 with
  // this text; empty: the route works on both stores. A database that is
  // configured but cannot answer is never told with it (kStoreUnavailable).
  std::string_view needsPostgres = {};
  // On a relay box this serves the row in place of the handler.
  RelayHandler relay = nullptr;
  // Served only by a relay box: 404 {"error": "not an HALVO relay"} elsewhere.
  bool relayOnly = false;
};

// A row's answer that is taken on the connection's own thread and ends
// later without holding a worker (http::ServerOptions::tryDeferred): for a
// row of Guard::none whose one path parameter is param, the handler takes
// every request the frame's checks let through, with the frame's headers
// set, and ends each through its DeferredAnswer; the row's handler serves
// the others.
using DeferredRouteHandler =
    std::function<void(http::ResponseWriter&, http::Request&, const std::shared_ptr<http::DeferredAnswer>&)>;
struct DeferredRoute {
  std::string_view pattern;
  std::string_view param;
  DeferredRouteHandler handler;
};

// One area's handlers and the rows that reach them.
class HandlerGroup {
 public:
  virtual ~HandlerGroup() = default;
  // The area's rows, in registration order.
  virtual std::vector<Route> routes() = 0;
  // The rows of routes() whose answers may also be deferred (none by
  // default); not on a relay box.
  virtual std::vector<DeferredRoute> deferredRoutes() { return {}; }
};

// A handler that calls call(self, ...). Every row listed by VELORA_ROUTE
// holds this one kind of function object, compiled once (route_table.cpp)
// rather than a function object type of its own per row.
using MemberCall = void (*)(void* self, http::ResponseWriter&, http::Request&, const Caller&);
RouteHandler memberHandler(void* self, MemberCall call);

// A row whose handler is a member of the group being listed:
// VELORA_ROUTE("GET /x", Group, member, Guard::apiKey[, needsPostgres[, relay]]).
#define VELORA_ROUTE(pattern, Group, member, ...)                                                       \
  ::velora::api::Route {                                                                               \
    pattern, #Group "::" #member,                                                                      \
        ::velora::api::memberHandler(                                                                  \
            static_cast<Group*>(this),                                                                 \
            +[](void* self_, ::velora::http::ResponseWriter& w_, ::velora::http::Request& r_,          \
                const ::velora::api::Caller& c_) { static_cast<Group*>(self_)->member(w_, r_, c_); }), \
        __VA_ARGS__                                                                                    \
  }

// A row only a relay box serves.
inline Route relayOnlyRoute(std::string_view pattern, std::string_view name, RelayHandler relay) {
  Route row;
  row.pattern = pattern;
  row.name = name;
  row.relay = relay;
  row.relayOnly = true;
  return row;
}

}  // namespace velora::api
