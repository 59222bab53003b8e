// The organisation console's version-1 zones, screens and playlists, and the
// check of a screen's cell in a screen group.
#include "api/v1/screens.hpp"

#include "api/answers.hpp"
#include "api/support.hpp"
#include "store/store.hpp"

namespace velora::api::v1 {

namespace {

struct createZoneRequest {
  std::string Name, LocationID, Type;
};
void from_json(const json::Value& j, createZoneRequest& r) {
  json::read(j, "name", r.Name);
  json::read(j, "locationId", r.LocationID);
  json::read(j, "type", r.Type);
}

struct updateScreenRequest {
  std::string Name, ZoneID, LocationID, GroupID;
  std::int64_t GroupRow = 0, GroupCol = 0;
};
void from_json(const json::Value& j, updateScreenRequest& r) {
  json::read(j, "name", r.Name);
  json::read(j, "zoneId", r.ZoneID);
  json::read(j, "locationId", r.LocationID);
  json::read(j, "groupId", r.GroupID);
  json::read(j, "groupRow", r.GroupRow);
  json::read(j, "groupCol", r.GroupCol);
}

}  // namespace

json::Value screenJSON(const model::Node& n) {
  json::Value j = n;
  j.erase("key");
  return j;
}

std::optional<std::string> validateGroupPosition(store::Store& store, const std::string& tenantID,
                                                 const std::string& groupID, std::int64_t row, std::int64_t col) {
  if (groupID.empty()) {
    // Kept as given without a group, within what the store's columns hold.
    constexpr std::int64_t lo = -2147483648LL, hi = 2147483647LL;
    if (row < lo || row > hi || col < lo || col > hi) return "groupRow/groupCol out of range";
    return std::nullopt;
  }
  auto g = store::attempt([&] { return store.GetGroup(tenantID, groupID); });
  if (!g.ok()) return "unknown group";
  if (row < 0 || row >= g.value.Rows || col < 0 || col >= g.value.Cols) {
    return "groupRow/groupCol out of range for this group's grid";
  }
  return std::nullopt;
}

std::vector<Route> OrgScreens::routes() {
  return {
      VELORA_ROUTE("GET /api/v1/orgs/{id}/zones", OrgScreens, listOrgZones, Guard::orgViewer),
      VELORA_ROUTE("POST /api/v1/orgs/{id}/zones", OrgScreens, createOrgZone, Guard::orgEditor),
      VELORA_ROUTE("GET /api/v1/orgs/{id}/screens", OrgScreens, listScreens, Guard::orgViewer),
      VELORA_ROUTE("PUT /api/v1/orgs/{id}/screens/{screenId}", OrgScreens, updateScreen, Guard::orgEditor),
      VELORA_ROUTE("POST /api/v1/orgs/{id}/screens/{screenId}/revoke", OrgScreens, revokeScreen, Guard::orgAdmin),
      VELORA_ROUTE("GET /api/v1/orgs/{id}/playlists", OrgScreens, listOrgPlaylists, Guard::orgViewer),
  };
}

void OrgScreens::listOrgZones(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string& orgID = c.OrgID;
  auto list = store::attempt([&] { return store_->ListZones(orgID); });
  if (!list.ok()) return writeErr(w, 500, "could not list zones");
  json::Value out = json::Value::object();
  out["zones"] = list.value;
  writeJSON(w, 200, out);
}

void OrgScreens::createOrgZone(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string& orgID = c.OrgID;
  auto req = readJSON<createZoneRequest>(w, r);
  if (!req) return;
  if (req->Name.empty()) return writeErr(w, 400, "name is required");
  model::Zone z;
  z.ID = newID("zone");
  z.TenantID = orgID;
  z.Name = req->Name;
  z.LocationID = req->LocationID;
  z.Type = req->Type;
  if (!store::attempt([&] { store_->UpsertZone(z); }).ok()) return writeErr(w, 500, "could not create zone");
  writeJSON(w, 201, z);
}

void OrgScreens::listScreens(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string& orgID = c.OrgID;
  auto list = store::attempt([&] { return store_->ListNodes(orgID); });
  if (!list.ok()) return writeErr(w, 500, "could not list screens");
  json::Value screens = nullptr;
  for (const auto& n : list.value) screens.push_back(screenJSON(n));
  json::Value out = json::Value::object();
  out["screens"] = std::move(screens);
  writeJSON(w, 200, out);
}

void OrgScreens::updateScreen(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string& orgID = c.OrgID;
  auto n = store::attempt([&] { return store_->GetNode(orgID, r.pathValue("screenId")); });
  if (!n.ok()) return writeErr(w, 404, "screen not found");
  auto req = readJSON<updateScreenRequest>(w, r);
  if (!req) return;
  model::Node& s = n.value;
  if (!req->ZoneID.empty()) {
    if (!store::attempt([&] { return store_->GetZone(orgID, req->ZoneID); }).ok()) {
      return writeErr(w, 400, "unknown zone");
    }
    s.ZoneID = req->ZoneID;
  }
  if (!req->Name.empty()) s.Name = req->Name;
  s.LocationID = req->LocationID;
  if (auto bad = validateGroupPosition(*store_, orgID, req->GroupID, req->GroupRow, req->GroupCol)) {
    return writeErr(w, 400, *bad);
  }
  s.GroupID = req->GroupID;
  s.GroupRow = req->GroupRow;
  s.GroupCol = req->GroupCol;
  if (!store::attempt([&] { store_->UpsertNode(s); }).ok()) return writeErr(w, 500, "could not update screen");
  writeJSON(w, 200, screenJSON(s));
}

void OrgScreens::revokeScreen(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string& orgID = c.OrgID;
  auto n = store::attempt([&] { return store_->GetNode(orgID, r.pathValue("screenId")); });
  if (!n.ok()) return writeErr(w, 404, "screen not found");
  n.value.Status = "revoked";
  n.value.Enabled = false;
  if (!store::attempt([&] { store_->UpsertNode(n.value); }).ok()) return writeErr(w, 500, "could not revoke screen");
  writeJSON(w, 200, screenJSON(n.value));
}

void OrgScreens::listOrgPlaylists(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string& orgID = c.OrgID;
  auto list = store::attempt([&] { return store_->ListPlaylists(orgID); });
  if (!list.ok()) return writeErr(w, 500, "could not list playlists");
  json::Value out = json::Value::object();
  out["playlists"] = list.value;
  writeJSON(w, 200, out);
}

}  // namespace velora::api::v1
