#include "api/route_table.hpp"

#include <string>
#include <vector>

#include "api/guards.hpp"
#include "api/route.hpp"
#include "halvo/routes.hpp"
#include "text/text.hpp"

namespace velora::api {

namespace {

// Each block names the file that holds its handlers, under core/internal/api.
constexpr RouteEntry kV1Routes[] = {

    // Accounts (accounts/accounts.cpp).
    {"POST /api/v1/auth/register", "authRegister", &Server::authRegister},
    {"GET /api/v1/auth/verify-email", "authVerifyEmail", &Server::authVerifyEmail},
    {"POST /api/v1/auth/verify-email", "authVerifyEmailPost", &Server::authVerifyEmailPost},
    {"POST /api/v1/auth/login", "authLogin", &Server::authLogin},
    {"POST /api/v1/auth/logout", "authLogout", &Server::authLogout},
    {"POST /api/v1/auth/password", "authChangePassword", &Server::authChangePassword},
    {"POST /api/v1/auth/forgot", "authForgotPassword", &Server::authForgotPassword},
    {"POST /api/v1/auth/reset", "authResetPassword", &Server::authResetPassword},
    {"GET /api/v1/auth/me", "authMe", &Server::authMe},

    // Organisations (accounts/orgs.cpp).
    {"POST /api/v1/orgs", "authCreateOrg", &Server::authCreateOrg},
    {"GET /api/v1/orgs/{id}", "authGetOrg", &Server::authGetOrg},
    {"POST /api/v1/orgs/{id}/join", "authJoinOrg", &Server::authJoinOrg},
    {"GET /api/v1/orgs/{id}/memberships", "authListMemberships", &Server::authListMemberships},
    {"POST /api/v1/orgs/{id}/memberships/{membershipId}/approve", "authApproveMembership",
     &Server::authApproveMembership},
    // accounts/orgs.cpp
    {"POST /api/v1/orgs/{id}/memberships/{membershipId}/reject", "authRejectMembership", &Server::authRejectMembership},
    {"PUT /api/v1/orgs/{id}/memberships/{membershipId}/role", "authSetMembershipRole", &Server::authSetMembershipRole},
    {"POST /api/v1/orgs/{id}/invite", "authInviteMember", &Server::authInviteMember},
    {"GET /api/v1/orgs/{id}/invites", "authListInvites", &Server::authListInvites},
    {"DELETE /api/v1/orgs/{id}/invites/{inviteId}", "authRevokeInvite", &Server::authRevokeInvite},
    {"POST /api/v1/invites/{token}/accept", "authAcceptInvite", &Server::authAcceptInvite},
    {"GET /api/v1/invites/{token}", "authPreviewInvite", &Server::authPreviewInvite},

    // Platform administration (accounts/platform.cpp).
    {"GET /api/v1/admin/platform/users", "platformListUsers", &Server::platformListUsers},
    {"POST /api/v1/admin/platform/users/{id}/approve", "platformApproveUser", &Server::platformApproveUser},
    {"POST /api/v1/admin/platform/users/{id}/suspend", "platformSuspendUser", &Server::platformSuspendUser},
    {"DELETE /api/v1/admin/platform/users/{id}", "platformDeleteUser", &Server::platformDeleteUser},
    {"GET /api/v1/admin/platform/orgs", "platformListOrgs", &Server::platformListOrgs},
    {"POST /api/v1/admin/platform/orgs/{id}/approve", "platformApproveOrg", &Server::platformApproveOrg},
    {"POST /api/v1/admin/platform/orgs/{id}/reject", "platformRejectOrg", &Server::platformRejectOrg},

    // Organisation-scoped console (accounts/locations.cpp).
    {"POST /api/v1/orgs/{id}/locations", "createLocation", &Server::createLocation},
    {"GET /api/v1/orgs/{id}/locations", "listLocations", &Server::listLocations},
    {"PUT /api/v1/orgs/{id}/locations/{locationId}", "updateLocation", &Server::updateLocation},
    {"DELETE /api/v1/orgs/{id}/locations/{locationId}", "deleteLocation", &Server::deleteLocation},
    {"POST /api/v1/orgs/{id}/equipment", "createEquipment", &Server::createEquipment},
    {"GET /api/v1/orgs/{id}/equipment", "listEquipment", &Server::listEquipment},
    {"PUT /api/v1/orgs/{id}/equipment/{equipmentId}", "updateEquipment", &Server::updateEquipment},
    {"DELETE /api/v1/orgs/{id}/equipment/{equipmentId}", "deleteEquipment", &Server::deleteEquipment},
};


}  // namespace

std::span<const RouteEntry> v1Routes() { return kV1Routes; }

void notImplemented(http::ResponseWriter& w, http::Request&) { writeErr(w, 501, "not implemented yet"); }

void notARelay(http::ResponseWriter& w, http::Request&) { writeErr(w, 404, "not an HALVO relay"); }

// The version-1 routes in their order, then the version-2 routes. A row that
// names one method binds it; the same method on two rows is one handler
// serving both patterns (domainListZones).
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
      writeErr(w, 400, "invalid path: text must not contain U+0000");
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
bool checkQuery(http::ResponseWriter& w, const http::Request& r) {
  const std::string& q = r.rawQuery();
  if (q.find("%00") == std::string::npos && q.find('\0') == std::string::npos) return true;
  writeErr(w, 400, "invalid query: text must not contain U+0000");
  return false;
}

}  // namespace

std::string queryText(const http::Request& r, std::string_view name) {
  std::string v = r.queryValue(name);
  return text::validUTF8(v) ? v : text::toValidUTF8(v);
}

// Path parameters and query values reach a handler only as text a record
// can hold: U+0000 is refused with 400.
std::vector<Route> Server::groupRows() {
  std::vector<Route> rows;
  for (auto& group : makeGroups()) {
    for (Route& row : group->routes()) rows.push_back(std::move(row));
    groups_.push_back(std::move(group));
  }
  return rows;
}

std::vector<Route> Server::routeRows() {
  std::vector<Route> rows;
  {
    for (const auto& e : v1Routes()) {
      Route row;
      row.pattern = e.pattern;
      row.name = e.handler;
      if (e.method) {
        row.handler = [this, m = e.method](http::ResponseWriter& w, http::Request& r, const Caller&) {
          (this->*m)(w, r);
        };
      }
      row.relay = e.relay;
      row.relayOnly = e.relayOnly;
      rows.push_back(std::move(row));
    }
  }
  for (Route& row : groupRows()) rows.push_back(std::move(row));
  return rows;
}

void Server::registerRouteTable(http::Router& router) {
  // On a relay box the rows it serves go to its handlers; the rest as anywhere.
  auto bind = [&](const RouteEntry& e) {
    if (e.method && Relay && e.relay) {
      router.handle(e.pattern, [box = Relay, f = e.relay, names = patternParams(e.pattern)](http::ResponseWriter& w,
                                                                                         http::Request& r) {
        if (!checkPathParams(w, r, names) || !checkQuery(w, r)) return;
        f(*box, w, r);
      });
    } else if (e.method) {
      router.handle(e.pattern, [this, m = e.method, names = patternParams(e.pattern)](http::ResponseWriter& w,
                                                                                       http::Request& r) {
        if (!checkPathParams(w, r, names) || !checkQuery(w, r)) return;
        (this->*m)(w, r);
      });
    } else if (e.relayOnly && Relay && e.relay) {
      router.handle(e.pattern, [box = Relay, f = e.relay](http::ResponseWriter& w, http::Request& r) { f(*box, w, r); });
    } else if (e.relayOnly) {
      router.handle(e.pattern, notARelay);
    } else {
      router.handle(e.pattern, notImplemented);
    }
  };
  for (const auto& e : kV1Routes) bind(e);

  // The groups' rows: the relay's handler on a relay box, else the path and
  // query check, the row's guard and PostgreSQL need, then the handler.
  const Guards checks = guards();
  for (Route row : groupRows()) {
    auto names = patternParams(row.pattern);
    if (row.relay && Relay) {
      router.handle(row.pattern, [box = Relay, row, names](http::ResponseWriter& w, http::Request& r) {
        if (!row.relayOnly && (!checkPathParams(w, r, names) || !checkQuery(w, r))) return;
        row.relay(*box, w, r);
      });
    } else if (row.relayOnly || !row.handler) {
      router.handle(row.pattern, notARelay);
    } else {
      router.handle(row.pattern, [checks, row, names](http::ResponseWriter& w, http::Request& r) {
        if (!checkPathParams(w, r, names) || !checkQuery(w, r)) return;
        auto caller = checks.admit(row, w, r);
        if (!caller) return;
        row.handler(w, r, *caller);
      });
    }
  }
}

}  // namespace velora::api
