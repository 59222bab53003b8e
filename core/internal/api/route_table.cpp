#include "api/route_table.hpp"

#include <string>
#include <utility>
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
    // Sites, zones, canvas and displays (v2/domain_sites.cpp).
    {"GET /api/v2/sites", "domainListSites", &Server::domainListSites},
    {"POST /api/v2/sites", "domainCreateSite", &Server::domainCreateSite},
    {"PUT /api/v2/sites/{siteId}", "domainUpdateSite", &Server::domainUpdateSite},
    {"DELETE /api/v2/sites/{siteId}", "domainDeleteSite", &Server::domainDeleteSite},
    {"GET /api/v2/zones", "domainListZones", &Server::domainListZones},
    {"POST /api/v2/sites/{siteId}/zones", "domainCreateZone", &Server::domainCreateZone},
    {"GET /api/v2/sites/{siteId}/zones", "domainListZones", &Server::domainListZones},
    {"GET /api/v2/zones/{zoneId}", "domainGetZone", &Server::domainGetZone},
    {"PUT /api/v2/zones/{zoneId}", "domainUpdateZone", &Server::domainUpdateZone},
    {"DELETE /api/v2/zones/{zoneId}", "domainDeleteZone", &Server::domainDeleteZone},
    {"PUT /api/v2/zones/{zoneId}/canvas", "domainPutCanvas", &Server::domainPutCanvas},
    {"GET /api/v2/zones/{zoneId}/displays", "domainListDisplays", &Server::domainListDisplays},
    {"PUT /api/v2/zones/{zoneId}/displays/{slotNo}", "domainBindDisplay", &Server::domainBindDisplay},
    {"PUT /api/v2/zones/{zoneId}/displays/{slotNo}/settings", "domainSetDisplaySettings", &Server::domainSetDisplaySettings},
    {"PUT /api/v2/zones/{zoneId}/displays/{slotNo}/sync", "domainSetDisplaySyncIntervals", &Server::domainSetDisplaySyncIntervals},
    {"POST /api/v2/zones/{zoneId}/displays/{slotNo}/rotate-key", "domainRotateDisplayKey", &Server::domainRotateDisplayKey},

    // Programs and media (v2/domain_programs.cpp).
    {"GET /api/v2/zones/{zoneId}/programs", "domainListPrograms", &Server::domainListPrograms},
    {"POST /api/v2/zones/{zoneId}/programs", "domainCreateProgram", &Server::domainCreateProgram},
    {"GET /api/v2/programs/{programId}", "domainGetProgram", &Server::domainGetProgram},
    {"PUT /api/v2/programs/{programId}", "domainPutProgram", &Server::domainPutProgram},
    {"DELETE /api/v2/programs/{programId}", "domainDeleteProgram", &Server::domainDeleteProgram},
    {"POST /api/v2/programs/{programId}/publish", "domainPublishProgram", &Server::domainPublishProgram},
    {"POST /api/v2/programs/{programId}/confirm-review", "domainConfirmReview", &Server::domainConfirmReview},
    {"POST /api/v2/programs/{programId}/copy", "domainCopyProgram", &Server::domainCopyProgram},
    {"GET /api/v2/programs/{programId}/zones", "domainProgramZones", &Server::domainProgramZones},
    {"GET /api/v2/media", "domainListMedia", &Server::domainListMedia},
    {"POST /api/v2/media", "domainCreateMedia", &Server::domainCreateMedia},
    {"GET /api/v2/media/{mediaId}", "domainGetMedia", &Server::domainGetMedia},
    {"POST /api/v2/media/{mediaId}/review", "domainReviewMedia", &Server::domainReviewMedia},

    // Schedule, default program and now-playing (v2/domain_schedule.cpp).
    {"GET /api/v2/zones/{zoneId}/entries", "domainListEntries", &Server::domainListEntries},
    {"POST /api/v2/zones/{zoneId}/entries", "domainCreateEntry", &Server::domainCreateEntry},
    {"DELETE /api/v2/entries/{entryId}", "domainDeleteEntry", &Server::domainDeleteEntry},
    {"PATCH /api/v2/entries/{entryId}", "domainSetEntryEnabled", &Server::domainSetEntryEnabled},
    {"PUT /api/v2/zones/{zoneId}/default", "domainSetDefault", &Server::domainSetDefault},
    {"PUT /api/v2/zones/{zoneId}/gallery-settings", "domainSetGallerySettings", &Server::domainSetGallerySettings},
    {"GET /api/v2/zones/{zoneId}/now", "domainNow", &Server::domainNow},

    // Display protocol and zone status (v2/domain_display.cpp).
    {"GET /api/v2/zones/{zoneId}/manifest", "domainZoneManifest", &Server::domainZoneManifest},
    {"GET /api/v2/displays/{displayId}/manifest", "domainDisplayManifest", &Server::domainDisplayManifest, false, &halvo::routes::manifest},
    {"POST /api/v2/displays/{displayId}/heartbeat", "domainHeartbeat", &Server::domainHeartbeat, false, &halvo::routes::heartbeat},
    // v2/domain_streams.cpp
    {"GET /api/v2/displays/{displayId}/control/stream", "domainDisplayControlStream", &Server::domainDisplayControlStream, false, &halvo::routes::controlStream},
    // v2/domain_jobs.cpp
    {"POST /api/v2/displays/{displayId}/job-ack", "domainJobAck", &Server::domainJobAck},
    // v2/domain_display.cpp
    {"GET /api/v2/zones/{zoneId}/status", "domainZoneStatus", &Server::domainZoneStatus},

    // Operator jobs (v2/domain_jobs.cpp).
    {"GET /api/v2/operator/nodes", "domainOperatorNodes", &Server::domainOperatorNodes},
    {"POST /api/v2/operator/jobs", "domainOperatorCreateJob", &Server::domainOperatorCreateJob},
    {"GET /api/v2/operator/jobs", "domainOperatorListJobs", &Server::domainOperatorListJobs},
    {"GET /api/v2/operator/jobs/{jobId}", "domainOperatorGetJob", &Server::domainOperatorGetJob},
    {"GET /api/v2/operator/jobs/{jobId}/events", "domainOperatorJobEvents", &Server::domainOperatorJobEvents},

    // Endpoints that relay boxes call (v2/domain_streams.cpp).
    {"GET /api/v2/halvo/control/stream", "domainHalvoControlStream", &Server::domainHalvoControlStream},
    // v2/domain_halvo.cpp
    {"GET /api/v2/halvo/zones", "domainHalvoZones", &Server::domainHalvoZones},
    {"GET /api/v2/halvo/zones/{zoneId}/kiosk-programs", "domainHalvoZoneKioskPrograms", &Server::domainHalvoZoneKioskPrograms},
    {"GET /api/v2/halvo/zones/{zoneId}/layout", "domainHalvoZoneLayout", &Server::domainHalvoZoneLayout},
    {"GET /api/v2/halvo/zones/{zoneId}/manifests", "domainHalvoZoneManifests", &Server::domainHalvoZoneManifests},
    {"GET /api/v2/halvo/zones/{zoneId}/kiosk-menu", "domainHalvoZoneKioskMenu", &Server::domainHalvoZoneKioskMenu},
    {"POST /api/v2/halvo/heartbeats", "domainHalvoHeartbeats", &Server::domainHalvoHeartbeats},
    {"GET /api/v2/programs/{programId}/manifest-files", "domainProgramManifestFiles", &Server::domainProgramManifestFiles},

    // Served only by a relay box.
    {"GET /halvo-media/{checksum}", "halvoMedia", nullptr, true, &halvo::routes::media},
    {"POST /api/v2/displays/{displayId}/logs", "halvoNodeLogsUpload", nullptr, true, &halvo::routes::nodeLogsUpload},
    {"GET /api/v2/halvo/node-logs.zip", "halvoNodeLogsBundle", nullptr, true, &halvo::routes::nodeLogsBundle},
    {"GET /api/v2/displays/{displayId}/catalog", "halvoDisplayCatalog", nullptr, true, &halvo::routes::displayCatalog},

    // Touch kiosks (v2/domain_kiosk.cpp).
    {"PUT /api/v2/displays/{displayId}/kiosk", "domainSetKiosk", &Server::domainSetKiosk},
    {"GET /api/v2/displays/{displayId}/kiosk-menu", "domainKioskMenu", &Server::domainKioskMenu, false, &halvo::routes::kioskMenu},
    {"POST /api/v2/displays/{displayId}/kiosk-select", "domainKioskSelect", &Server::domainKioskSelect, false, &halvo::routes::kioskSelect},
    {"POST /api/v2/displays/{displayId}/kiosk-stop", "domainKioskStop", &Server::domainKioskStop, false, &halvo::routes::kioskStop},

    // Pairing (v2/domain_pairing.cpp).
    {"POST /api/v2/pairing", "domainStartPairing", &Server::domainStartPairing},
    {"GET /api/v2/pairing/status", "domainPairingStatus", &Server::domainPairingStatus},
    {"POST /api/v2/zones/{zoneId}/pair", "domainClaimPairing", &Server::domainClaimPairing},
    {"POST /api/v2/halvo-pairing", "domainStartHalvoPairing", &Server::domainStartHalvoPairing},
    {"GET /api/v2/halvo-pairing/status", "domainHalvoPairingStatus", &Server::domainHalvoPairingStatus},
    {"POST /api/v2/zones/{zoneId}/halvo-pair", "domainClaimHalvoDevice", &Server::domainClaimHalvoDevice},

    // Relay-box management (v2/domain_halvo.cpp).
    {"GET /api/v2/halvo-devices", "domainListHalvoDevices", &Server::domainListHalvoDevices},
    {"POST /api/v2/halvo-devices/checkin", "domainHalvoCheckin", &Server::domainHalvoCheckin},
    // v2/domain_jobs.cpp
    {"POST /api/v2/halvo-devices/{halvoDeviceId}/job-ack", "domainHalvoJobAck", &Server::domainHalvoJobAck},
    // v2/domain_halvo.cpp
    {"POST /api/v2/halvo-devices/{halvoDeviceId}/zones/{zoneId}", "domainAssignHalvoDeviceZone", &Server::domainAssignHalvoDeviceZone},
    {"DELETE /api/v2/halvo-devices/{halvoDeviceId}/zones/{zoneId}", "domainUnassignHalvoDeviceZone", &Server::domainUnassignHalvoDeviceZone},
    {"DELETE /api/v2/halvo-devices/{halvoDeviceId}", "domainRevokeHalvoDevice", &Server::domainRevokeHalvoDevice},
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
  // A router built before (one being served) still calls the groups made for
  // it, so those stay with the server and each router gets groups of its own.
  auto made = makeGroups();
  const Guards checks = guards();
  for (auto& group : made) {
    for (Route row : group->routes()) {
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
    groups_.push_back(std::move(group));
  }
}

}  // namespace velora::api
