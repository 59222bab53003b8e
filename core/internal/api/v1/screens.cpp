// The organisation console's version-1 zones, screens and playlists, and the
// check of a screen's cell in a screen group.
#include "api/server.hpp"
#include "api/v1/screens.hpp"

namespace velora::api {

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

json::Value v1::screenJSON(const model::Node& n) {
  json::Value j = n;
  j.erase("key");
  return j;
}

std::optional<std::string> v1::validateGroupPosition(Server& s, const std::string& tenantID, const std::string& groupID,
                                                     std::int64_t row, std::int64_t col) {
  if (groupID.empty()) {
    // Kept as given without a group, within what the store's columns hold.
    constexpr std::int64_t lo = -2147483648LL, hi = 2147483647LL;
    if (row < lo || row > hi || col < lo || col > hi) return "groupRow/groupCol out of range";
    return std::nullopt;
  }
  auto g = store::attempt([&] { return s.Store->GetGroup(tenantID, groupID); });
  if (!g.ok()) return "unknown group";
  if (row < 0 || row >= g.value.Rows || col < 0 || col >= g.value.Cols) {
    return "groupRow/groupCol out of range for this group's grid";
  }
  return std::nullopt;
}

void Server::listOrgZones(http::ResponseWriter& w, http::Request& r) {
  std::string orgID = r.pathValue("id");
  if (!requireOrgRole(w, r, orgID, "viewer")) return;
  auto list = store::attempt([&] { return Store->ListZones(orgID); });
  if (!list.ok()) return writeErr(w, 500, "could not list zones");
  json::Value out = json::Value::object();
  out["zones"] = list.value;
  writeJSON(w, 200, out);
}

void Server::createOrgZone(http::ResponseWriter& w, http::Request& r) {
  std::string orgID = r.pathValue("id");
  if (!requireOrgRole(w, r, orgID, "editor")) return;
  auto req = readJSON<createZoneRequest>(w, r);
  if (!req) return;
  if (req->Name.empty()) return writeErr(w, 400, "name is required");
  model::Zone z;
  z.ID = newID("zone");
  z.TenantID = orgID;
  z.Name = req->Name;
  z.LocationID = req->LocationID;
  z.Type = req->Type;
  if (!store::attempt([&] { Store->UpsertZone(z); }).ok()) return writeErr(w, 500, "could not create zone");
  writeJSON(w, 201, z);
}

void Server::listScreens(http::ResponseWriter& w, http::Request& r) {
  std::string orgID = r.pathValue("id");
  if (!requireOrgRole(w, r, orgID, "viewer")) return;
  auto list = store::attempt([&] { return Store->ListNodes(orgID); });
  if (!list.ok()) return writeErr(w, 500, "could not list screens");
  json::Value screens = nullptr;
  for (const auto& n : list.value) screens.push_back(v1::screenJSON(n));
  json::Value out = json::Value::object();
  out["screens"] = std::move(screens);
  writeJSON(w, 200, out);
}

void Server::updateScreen(http::ResponseWriter& w, http::Request& r) {
  std::string orgID = r.pathValue("id");
  if (!requireOrgRole(w, r, orgID, "editor")) return;
  auto n = store::attempt([&] { return Store->GetNode(orgID, r.pathValue("screenId")); });
  if (!n.ok()) return writeErr(w, 404, "screen not found");
  auto req = readJSON<updateScreenRequest>(w, r);
  if (!req) return;
  model::Node& s = n.value;
  if (!req->ZoneID.empty()) {
    if (!store::attempt([&] { return Store->GetZone(orgID, req->ZoneID); }).ok()) {
      return writeErr(w, 400, "unknown zone");
    }
    s.ZoneID = req->ZoneID;
  }
  if (!req->Name.empty()) s.Name = req->Name;
  s.LocationID = req->LocationID;
  if (auto bad = v1::validateGroupPosition(*this, orgID, req->GroupID, req->GroupRow, req->GroupCol)) {
    return writeErr(w, 400, *bad);
  }
  s.GroupID = req->GroupID;
  s.GroupRow = req->GroupRow;
  s.GroupCol = req->GroupCol;
  if (!store::attempt([&] { Store->UpsertNode(s); }).ok()) return writeErr(w, 500, "could not update screen");
  writeJSON(w, 200, v1::screenJSON(s));
}

void Server::revokeScreen(http::ResponseWriter& w, http::Request& r) {
  std::string orgID = r.pathValue("id");
  if (!requireOrgRole(w, r, orgID, "admin")) return;
  auto n = store::attempt([&] { return Store->GetNode(orgID, r.pathValue("screenId")); });
  if (!n.ok()) return writeErr(w, 404, "screen not found");
  n.value.Status = "revoked";
  n.value.Enabled = false;
  if (!store::attempt([&] { Store->UpsertNode(n.value); }).ok()) return writeErr(w, 500, "could not revoke screen");
  writeJSON(w, 200, v1::screenJSON(n.value));
}

void Server::listOrgPlaylists(http::ResponseWriter& w, http::Request& r) {
  std::string orgID = r.pathValue("id");
  if (!requireOrgRole(w, r, orgID, "viewer")) return;
  auto list = store::attempt([&] { return Store->ListPlaylists(orgID); });
  if (!list.ok()) return writeErr(w, 500, "could not list playlists");
  json::Value out = json::Value::object();
  out["playlists"] = list.value;
  writeJSON(w, 200, out);
}

}  // namespace velora::api
