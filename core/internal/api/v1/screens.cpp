// The organisation console's version-1 zones, screens and playlists, and the
// check of a screen's cell in a screen group.
#include "api/v1/screens.hpp"

#include "api/answers.hpp"
#include "api/support.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "protocol/device_texts.hpp"
#include "store/store.hpp"
#include "text/text.hpp"

namespace velora::api::v1 {

namespace {

// The body of a zone's create: the record itself.
using createZoneRequest = model::Zone;

// Answers the console by reading and changing store records under the caller's organisation ID,
// which is also the tenant ID. routes() ties each path to a handler and the role it asks for.
// Handlers run their store calls through store::attempt, and storeFailed writes the refusal and
// tells them to stop. A screen change fetches the whole node, alters it in memory and saves it
// after the last check, so a refusal leaves the stored record as it was. Nodes go out through
// screenJSON, which drops their key.
struct updateScreenRequest {
  // A member left out of the body stays empty or 0, so updateScreen cannot tell it from one sent
  // empty. For the name and zone that means keep, for the location and group it means clear.
  std::string Name, ZoneID, LocationID, GroupID;
  std::int64_t GroupRow = 0, GroupCol = 0;
};
VELORA_JSON_READER(updateScreenRequest, field("name", &R::Name), field("zoneId", &R::ZoneID),
                   field("locationId", &R::LocationID), field("groupId", &R::GroupID),
                   field("groupRow", &R::GroupRow), field("groupCol", &R::GroupCol))

}  // namespace

json::Value screenJSON(const model::Node& n) {
  json::Value j = n;
  // The key is the credential a screen sends with its own requests, so console users must not
  // receive it.
  j.erase("key");
  // What a screen reports is shown within the bounds its reports have now:
  // a record stored before they held keeps its texts in the store, and
  // shows them cut (capabilities beyond them not at all) until its next
  // report replaces them.
  for (const char* member : {"role", "platform", "appVersion", "currentItemId", "deviceId", "manufacturer",
                             "resolution", "osVersion", "orientation", "ip", "mac"}) {
    // The limit counts bytes, not characters, and a text exactly at the limit stays whole. A
    // member that is absent or not a string is left alone.
    auto it = j.find(member);
    if (it != j.end() && it->is_string() && it->get_ref<const std::string&>().size() > protocol::kMaxDeviceTextBytes)
      *it = text::cutUTF8(it->get_ref<const std::string&>(), protocol::kMaxDeviceTextBytes);
  }
  // The depth is tested first, so capabilityObjectRefusal is not called on an object nested too
  // deeply.
  if (auto it = j.find("capabilities"); it != j.end() && it->is_object() &&
                                        (json::nestedDeeperThan(*it, kMaxFreeFormDepth) ||
                                         protocol::capabilityObjectRefusal(*it)))
    j.erase("capabilities");
  return j;
}

// On false the answer has already been written, so the caller must return without writing another.
// On true nothing has been written.
bool groupPositionAccepted(http::ResponseWriter& w, store::Store& store, const std::string& tenantID,
                           const std::string& groupID, std::int64_t row, std::int64_t col, std::string_view failed) {
  if (groupID.empty()) {
    // Kept as given without a group, within what the store's columns hold.
    constexpr std::int64_t lo = -2147483648LL, hi = 2147483647LL;
    // Refused here with a clear message: 2147483647 passes, 2147483648 does not.
    if (row < lo || row > hi || col < lo || col > hi)
      return refuse(w, RefusalKind::BadInput, "groupRow/groupCol out of range"), false;
    return true;
  }
  auto g = store::attempt([&] { return store.GetGroup(tenantID, groupID); });
  if (storeFailed(w, g, {.invalid = "unknown group", .unavailable = kStoreUnavailable, .other = failed})) return false;
  // Cells count from 0. In a grid of 2 rows and 3 columns, row 1 with column 2 is the last cell,
  // and column 3 is refused.
  if (row < 0 || row >= g.value.Rows || col < 0 || col >= g.value.Cols) {
    refuse(w, RefusalKind::BadInput, "groupRow/groupCol out of range for this group's grid");
    return false;
  }
  return true;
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
  if (storeFailed(w, list, {.unavailable = kStoreUnavailable, .other = "could not list zones"})) return;
  json::Value out = json::Value::object();
  // With no zones the member is null, not an empty list; the other two lists do the same.
  out["zones"] = list.value;
  writeJSON(w, 200, out);
}

void OrgScreens::createOrgZone(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string& orgID = c.OrgID;
  // When the body cannot be read, readJSON has already written the 400.
  auto req = readJSON<createZoneRequest>(w, r);
  if (!req) return;
  if (req->Name.empty()) return refuse(w, RefusalKind::BadInput, "name is required");
  // Built afresh so that just the name, location and type come from the body. An id, tenantId or
  // manifestVersion sent by the client has no effect.
  model::Zone z;
  z.ID = newID("zone");
  z.TenantID = orgID;
  z.Name = req->Name;
  z.LocationID = req->LocationID;
  z.Type = req->Type;
  auto saved = store::attempt([&] { store_->UpsertZone(z); });
  if (storeFailed(w, saved, {.unavailable = kStoreUnavailable, .other = "could not create zone"})) return;
  writeJSON(w, 201, z);
}

void OrgScreens::listScreens(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string& orgID = c.OrgID;
  auto list = store::attempt([&] { return store_->ListNodes(orgID); });
  if (storeFailed(w, list, {.unavailable = kStoreUnavailable, .other = "could not list screens"})) return;
  // Starts as null and becomes an array at the first push_back, so an organisation without screens
  // gets null.
  json::Value screens = nullptr;
  for (const auto& n : list.value) screens.push_back(screenJSON(n));
  json::Value out = json::Value::object();
  out["screens"] = std::move(screens);
  writeJSON(w, 200, out);
}

void OrgScreens::updateScreen(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string& orgID = c.OrgID;
  // Looked up before the body is read, so an unknown screen gives 404 even when the body is not
  // JSON. The organisation ID is part of the lookup, which keeps out other organisations' screens.
  auto n = store::attempt([&] { return store_->GetNode(orgID, r.pathValue("screenId")); });
  if (storeFailed(
          w, n, {.notFound = "screen not found", .unavailable = kStoreUnavailable, .other = "could not update screen"}))
    return;
  auto req = readJSON<updateScreenRequest>(w, r);
  if (!req) return;
  model::Node& s = n.value;
  // An empty zone keeps the present one, so a screen cannot be taken out of its zone by this call.
  if (!req->ZoneID.empty()) {
    auto zone = store::attempt([&] { return store_->GetZone(orgID, req->ZoneID); });
    if (storeFailed(w, zone,
                    {.invalid = "unknown zone", .unavailable = kStoreUnavailable, .other = "could not update screen"}))
      return;
    s.ZoneID = req->ZoneID;
  }
  if (!req->Name.empty()) s.Name = req->Name;
  // Replaced whatever was sent: a body with just a name clears the location.
  s.LocationID = req->LocationID;
  // Checks the requested group and cell, not the stored ones. The node has been altered by now,
  // but only in memory, so returning here saves nothing.
  if (!groupPositionAccepted(w, *store_, orgID, req->GroupID, req->GroupRow, req->GroupCol, "could not update screen"))
    return;
  s.GroupID = req->GroupID;
  s.GroupRow = req->GroupRow;
  s.GroupCol = req->GroupCol;
  // Saves the whole node, so fields the request cannot name, such as the key and status, carry
  // over from the fetched record.
  auto saved = store::attempt([&] { store_->UpsertNode(s); });
  if (storeFailed(w, saved, {.unavailable = kStoreUnavailable, .other = "could not update screen"})) return;
  writeJSON(w, 200, screenJSON(s));
}

void OrgScreens::revokeScreen(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string& orgID = c.OrgID;
  auto n = store::attempt([&] { return store_->GetNode(orgID, r.pathValue("screenId")); });
  if (storeFailed(
          w, n, {.notFound = "screen not found", .unavailable = kStoreUnavailable, .other = "could not revoke screen"}))
    return;
  // The record and its key stay in the store, and nothing here depends on the earlier status, so
  // revoking again gives the same answer.
  n.value.Status = "revoked";
  n.value.Enabled = false;
  auto saved = store::attempt([&] { store_->UpsertNode(n.value); });
  if (storeFailed(w, saved, {.unavailable = kStoreUnavailable, .other = "could not revoke screen"})) return;
  writeJSON(w, 200, screenJSON(n.value));
}

void OrgScreens::listOrgPlaylists(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string& orgID = c.OrgID;
  auto list = store::attempt([&] { return store_->ListPlaylists(orgID); });
  if (storeFailed(w, list, {.unavailable = kStoreUnavailable, .other = "could not list playlists"})) return;
  json::Value out = json::Value::object();
  out["playlists"] = list.value;
  writeJSON(w, 200, out);
}

}  // namespace velora::api::v1
