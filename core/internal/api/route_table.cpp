#include "api/route_table.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/answers.hpp"
#include "api/build_gate.hpp"
#include "api/guards.hpp"
#include "api/route.hpp"
#include "api/server.hpp"
#include "domain/displays.hpp"
#include "text/text.hpp"

namespace velora::api {

void notARelay(http::ResponseWriter& w, http::Request&) { refuse(w, RefusalKind::NotFound, "not an HALVO relay"); }

RouteHandler memberHandler(void* self, MemberCall call) {
  return [self, call](http::ResponseWriter& w, http::Request& r, const Caller& c) { call(self, w, r, c); };
}

namespace {

// The parameter names of a pattern ("{id}" gives "id").
std::vector<std::string> patternParams(std::string_view pattern) {
  std::vector<std::string> names;
  for (std::size_t open = pattern.find('{'); open != std::string_view::npos; open = pattern.find('{', open + 1)) {
    std::size_t close = pattern.find('}', open);
    if (close == std::string_view::npos) break;
    names.emplace_back(pattern.substr(open + 1, close - open - 1));
  }
  return names;
}

bool checkPathParams(http::ResponseWriter& w, http::Request& r, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    std::string v = r.pathValue(name);
    if (v.find('\0') != std::string::npos) {
      refuse(w, RefusalKind::BadInput, "invalid path: text must not contain U+0000");
      return false;
    }
    // No record is named by bytes that are not UTF-8: such a parameter reads
    // with U+FFFD in their place, so the route looks it up and gives its own
    // not-found answer instead of handing the database text it refuses.
    if (!text::validUTF8(v)) r.setPathValue(name, text::toValidUTF8(v));
  }
  return true;
}

// Query values are held to the rule of path parameters: one that decodes to
// U+0000 (only "%00" does) is refused with 400; bytes that are not UTF-8 are
// read as U+FFFD through queryText.
bool queryWithoutNul(const http::Request& r) {
  const std::string& q = r.rawQuery();
  return q.find("%00") == std::string::npos && q.find('\0') == std::string::npos;
}

bool checkQuery(http::ResponseWriter& w, const http::Request& r) {
  if (queryWithoutNul(r)) return true;
  refuse(w, RefusalKind::BadInput, "invalid query: text must not contain U+0000");
  return false;
}

}  // namespace

bool frameLeavesAsIs(const http::Request& r, std::string_view param) {
  const std::string v = r.pathValue(param);
  return v.find('\0') == std::string::npos && text::validUTF8(v) && queryWithoutNul(r);
}

std::string queryText(const http::Request& r, std::string_view name) {
  std::string v = r.queryValue(name);
  return text::validUTF8(v) ? v : text::toValidUTF8(v);
}

std::vector<Route> Server::routeRows() {
  std::vector<Route> rows;
  for (auto& group : groups_)
    for (Route& row : group->routes()) rows.push_back(std::move(row));
  return rows;
}

// Whose uploads a streamed body counts among, once the guard has said who
// calls: the signed-in account, else the API key's tenant, the screen, the
// display or the relay box; empty for an anonymous call.
namespace {
std::string uploadAccount(const Caller& c) {
  if (c.User) return "user " + c.User->ID;
  if (c.Key) return "tenant " + c.Key->TenantID;
  if (c.Node) return "node " + c.Node->ID;
  if (c.Display) return "display " + c.Display->ID;
  if (c.Box) return "box " + c.Box->ID;
  return {};
}
// Whether the row is an operator's read (a GET, which HEAD shares, behind
// an account's or API key's guard): its answer is built from what it reads
// from the store (the lists, programs and media of a tenant), so it runs
// under the server's BuildGate.
bool buildsOperatorAnswer(const Route& row) {
  if (!row.pattern.starts_with("GET ")) return false;
  switch (row.guard) {
    case Guard::apiKey:
    case Guard::apiKeyNoEditor:
    case Guard::session:
    case Guard::orgViewer:
    case Guard::orgEditor:
    case Guard::orgAdmin:
    case Guard::platformAdmin:
      return true;
    default:
      return false;
  }
}
}  // namespace

// Path parameters and query values reach a handler only as text a record
// can hold: U+0000 is refused with 400. On a relay box a row it serves goes
// to its relay handler; every other row passes its guard and its PostgreSQL
// need first, and an operator's read waits for a place to build its answer
// (503 kBuildsBusy when none comes in time).
void Server::registerRouteTable(http::Router& router) {
  const Guards checks = guards();
  std::vector<Route> rows = routeRows();
  deferredRows_.clear();
  for (auto& group : groups_)
    for (DeferredRoute& d : group->deferredRoutes()) deferredRows_.push_back(std::move(d));
  for (Route row : rows) {
    auto names = patternParams(row.pattern);
    if (row.relay && relay_) {
      router.handle(row.pattern, [box = relay_, row, names](http::ResponseWriter& w, http::Request& r) {
        if (!row.relayOnly && (!checkPathParams(w, r, names) || !checkQuery(w, r))) return;
        row.relay(*box, w, r);
      });
    } else if (row.relayOnly || !row.handler) {
      router.handle(row.pattern, notARelay);
    } else {
      const bool gated = buildsOperatorAnswer(row);
      router.handle(row.pattern, [checks, row, names, gated, builds = answerBuilds_](http::ResponseWriter& w,
                                                                                  http::Request& r) {
        if (!checkPathParams(w, r, names) || !checkQuery(w, r)) return;
        auto caller = checks.admit(row, w, r);
        if (!caller) return;
        if (!r.claimUploadShare(uploadAccount(*caller))) {
          refuse(w, RefusalKind::TooMany, "too many uploads in progress for this account; try again later");
          return;
        }
        if (!gated) return row.handler(w, r, *caller);
        BuildGate::Slot slot(*builds, r.clientAddress());
        if (!slot.held()) return refuse(w, RefusalKind::Unavailable, kBuildsBusy);
        row.handler(w, r, *caller);
      });
    }
  }
}

}  // namespace velora::api
