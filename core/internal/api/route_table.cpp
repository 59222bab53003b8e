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
    // Node protocol (v1/node_protocol.cpp).
    {"POST /api/v1/nodes/register", "handleRegister", &Server::handleRegister},
    {"GET /api/v1/nodes/{id}/manifest", "handleManifest", &Server::handleManifest},
    {"GET /api/v1/nodes/{id}/status", "handleGetStatus", &Server::handleGetStatus},
    {"POST /api/v1/nodes/{id}/status", "handleStatus", &Server::handleStatus},
    {"GET /api/v1/control/stream", "handleControlStream", &Server::handleControlStream},
    {"GET /assets/{tenant}/{name}", "handleAsset", &Server::handleAsset},

    // Console administration (v1/console_nodes.cpp).
    {"GET /api/v1/admin/whoami", "adminWhoami", &Server::adminWhoami},
    {"GET /api/v1/admin/nodes", "adminListNodes", &Server::adminListNodes},
    {"POST /api/v1/admin/nodes", "adminCreateNode", &Server::adminCreateNode},
    {"PUT /api/v1/admin/nodes/{id}", "adminUpdateNode", &Server::adminUpdateNode},
    {"DELETE /api/v1/admin/nodes/{id}", "adminDeleteNode", &Server::adminDeleteNode},
    {"GET /api/v1/admin/zones", "adminListZones", &Server::adminListZones},
    {"GET /api/v1/admin/locations", "adminListLocations", &Server::adminListLocations},
    {"POST /api/v1/admin/zones", "adminCreateZone", &Server::adminCreateZone},
    {"PUT /api/v1/admin/zones/{id}", "adminUpdateZone", &Server::adminUpdateZone},
    {"DELETE /api/v1/admin/zones/{id}", "adminDeleteZone", &Server::adminDeleteZone},
    // v1/content.cpp
    {"GET /api/v1/admin/content", "adminListContent", &Server::adminListContent},
    {"POST /api/v1/admin/content/{id}/review", "adminReviewContent", &Server::adminReviewContent},
    {"POST /api/v1/admin/assets", "adminUploadAsset", &Server::adminUploadAsset},
    // v1/direct_uploads.cpp
    {"POST /api/v1/admin/uploads/presign", "adminPresignUpload", &Server::adminPresignUpload},
    {"POST /api/v1/admin/uploads/confirm", "adminConfirmUpload", &Server::adminConfirmUpload},
    // v1/content.cpp
    {"PUT /api/v1/admin/content/{id}", "adminUpdateContent", &Server::adminUpdateContent},
    // v1/groups.cpp
    {"GET /api/v1/admin/groups", "adminListGroups", &Server::adminListGroups},
    {"POST /api/v1/admin/groups", "adminCreateGroup", &Server::adminCreateGroup},
    {"DELETE /api/v1/admin/groups/{groupId}", "adminDeleteGroup", &Server::adminDeleteGroup},
    {"PUT /api/v1/admin/groups/{groupId}", "adminUpdateGroup", &Server::adminUpdateGroup},
    {"GET /api/v1/admin/groups/{groupId}/slots", "adminGetSlots", &Server::adminGetSlots},
    {"PUT /api/v1/admin/groups/{groupId}/slots", "adminPutSlots", &Server::adminPutSlots},
    // v1/assignments.cpp
    {"GET /api/v1/admin/assignments", "adminListAssignments", &Server::adminListAssignments},
    {"POST /api/v1/admin/assignments", "adminCreateAssignment", &Server::adminCreateAssignment},
    {"DELETE /api/v1/admin/assignments/{assignmentId}", "adminDeleteAssignment", &Server::adminDeleteAssignment},
    {"PATCH /api/v1/admin/assignments/{assignmentId}", "adminSetAssignmentPaused", &Server::adminSetAssignmentPaused},
    // v1/content.cpp
    {"DELETE /api/v1/admin/content/{id}", "adminDeleteContent", &Server::adminDeleteContent},
    // v1/playlists.cpp
    {"GET /api/v1/admin/playlists", "adminListPlaylists", &Server::adminListPlaylists},
    {"POST /api/v1/admin/playlists", "adminCreatePlaylist", &Server::adminCreatePlaylist},
    {"PUT /api/v1/admin/playlists/{id}", "adminUpdatePlaylist", &Server::adminUpdatePlaylist},
    {"DELETE /api/v1/admin/playlists/{id}", "adminDeletePlaylist", &Server::adminDeletePlaylist},
    {"POST /api/v1/admin/publish", "adminPublish", &Server::adminPublish},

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
    // v1/assignments.cpp
    {"POST /api/v1/orgs/{id}/assignments", "createAssignment", &Server::createAssignment},
    {"GET /api/v1/orgs/{id}/assignments", "listAssignments", &Server::listAssignments},
    {"DELETE /api/v1/orgs/{id}/assignments/{assignmentId}", "deleteAssignment", &Server::deleteAssignment},
    {"PATCH /api/v1/orgs/{id}/assignments/{assignmentId}", "setAssignmentPaused", &Server::setAssignmentPaused},
    // v1/screens.cpp
    {"GET /api/v1/orgs/{id}/zones", "listOrgZones", &Server::listOrgZones},
    {"POST /api/v1/orgs/{id}/zones", "createOrgZone", &Server::createOrgZone},
    {"GET /api/v1/orgs/{id}/screens", "listScreens", &Server::listScreens},
    {"PUT /api/v1/orgs/{id}/screens/{screenId}", "updateScreen", &Server::updateScreen},
    {"POST /api/v1/orgs/{id}/screens/{screenId}/revoke", "revokeScreen", &Server::revokeScreen},
    // v1/groups.cpp
    {"GET /api/v1/orgs/{id}/groups", "listGroups", &Server::listGroups},
    {"POST /api/v1/orgs/{id}/groups", "createGroup", &Server::createGroup},
    {"DELETE /api/v1/orgs/{id}/groups/{groupId}", "deleteGroup", &Server::deleteGroup},
    {"PUT /api/v1/orgs/{id}/groups/{groupId}", "updateGroup", &Server::updateGroup},
    // v1/screens.cpp
    {"GET /api/v1/orgs/{id}/playlists", "listOrgPlaylists", &Server::listOrgPlaylists},
    // v1/direct_uploads.cpp
    {"POST /api/v1/orgs/{id}/uploads/presign", "orgPresignUpload", &Server::orgPresignUpload},
    {"POST /api/v1/orgs/{id}/uploads/confirm", "orgConfirmUpload", &Server::orgConfirmUpload},

    // Claims (v1/claims.cpp).
    {"GET /api/v1/claims/{token}", "getClaim", &Server::getClaim},
    {"POST /api/v1/claims/{token}", "submitClaim", &Server::submitClaim},
};

constexpr RouteEntry kV2Routes[] = {


    // Endpoints that relay boxes call (v2/domain_halvo.cpp).



};

}  // namespace

std::span<const RouteEntry> v1Routes() { return kV1Routes; }
std::span<const RouteEntry> v2Routes() { return kV2Routes; }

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
  for (auto table : {v1Routes(), v2Routes()}) {
    for (const auto& e : table) {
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
  for (const auto& e : kV2Routes) bind(e);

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
