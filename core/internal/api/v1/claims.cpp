// Claim links: an unclaimed screen is looked at and taken into an
// organisation, named and placed in a zone and a location.
#include "api/server.hpp"
#include "api/v1/screens.hpp"

namespace velora::api {

namespace {

struct submitClaimRequest {
  std::string OrgID, LocationID, NewLocationName, ZoneID, NewZoneName, Name;
};
void from_json(const json::Value& j, submitClaimRequest& r) {
  json::read(j, "orgId", r.OrgID);
  json::read(j, "locationId", r.LocationID);
  json::read(j, "newLocationName", r.NewLocationName);
  json::read(j, "zoneId", r.ZoneID);
  json::read(j, "newZoneName", r.NewZoneName);
  json::read(j, "name", r.Name);
}

}  // namespace

std::optional<model::Node> v1::findValidClaim(Server& s, const std::string& token) {
  if (token.empty()) return std::nullopt;
  auto n = store::attempt([&] { return s.Store->GetNodeByClaimToken(token); });
  if (!n.ok() || n.value.ClaimToken.empty() || n.value.ClaimToken != token) return std::nullopt;
  // The expiry instant itself still counts.
  if (s.nowFunc() > n.value.ClaimTokenExpiresAt) return std::nullopt;
  return std::move(n.value);
}

void Server::getClaim(http::ResponseWriter& w, http::Request& r) {
  auto n = v1::findValidClaim(*this, r.pathValue("token"));
  if (!n) return writeErr(w, 404, "invalid or expired claim link");
  json::Value out = json::Value::object();
  out["appVersion"] = n->AppVersion;
  out["manufacturer"] = n->Manufacturer;
  out["nodeId"] = n->ID;
  out["platform"] = n->Platform;
  out["resolution"] = n->Resolution;
  writeJSON(w, 200, out);
}

void Server::submitClaim(http::ResponseWriter& w, http::Request& r) {
  auto user = requireUser(w, r);
  if (!user) return;
  auto found = v1::findValidClaim(*this, r.pathValue("token"));
  if (!found) return writeErr(w, 404, "invalid or expired claim link");
  auto req = readJSON<submitClaimRequest>(w, r);
  if (!req) return;
  if (req->OrgID.empty()) return writeErr(w, 400, "orgId is required");
  auto m = store::attempt([&] { return Store->GetMembershipByUserOrg(user->ID, req->OrgID); });
  if (!m.ok() || m.value.Status != "approved") return writeErr(w, 403, "not a member of this organisation");

  if (req->ZoneID.empty() && req->NewZoneName.empty()) return writeErr(w, 400, "zoneId or newZoneName is required");
  // The zone and the screen hang off the organisation's tenant.
  ensureTenantBridge(req->OrgID);

  // What this claim creates is removed again when a later step fails, so a
  // failed claim leaves nothing behind.
  std::string createdLocation, createdZone;
  auto undo = [&] {
    if (!createdZone.empty()) store::attempt([&] { Store->DeleteZone(req->OrgID, createdZone); });
    if (!createdLocation.empty()) store::attempt([&] { Store->DeleteLocation(createdLocation); });
  };

  const auto now = nowFunc();
  std::string locationID = req->LocationID;
  if (locationID.empty() && !req->NewLocationName.empty()) {
    model::Location l;
    l.ID = newID("loc");
    l.OrgID = req->OrgID;
    l.Name = req->NewLocationName;
    l.Timezone = "UTC";
    l.CreatedAt = now;
    if (!store::attempt([&] { Store->CreateLocation(l); }).ok()) return writeErr(w, 500, "could not create location");
    locationID = createdLocation = l.ID;
  }

  std::string zoneID = req->ZoneID;
  if (zoneID.empty()) {
    model::Zone z;
    z.ID = newID("zone");
    z.TenantID = req->OrgID;
    z.Name = req->NewZoneName;
    z.LocationID = locationID;
    z.Type = "other";
    if (!store::attempt([&] { Store->UpsertZone(z); }).ok()) {
      undo();
      return writeErr(w, 500, "could not create zone");
    }
    zoneID = createdZone = z.ID;
  }

  model::Node n = *found;
  const std::string oldTenant = n.TenantID;
  n.TenantID = req->OrgID;
  n.ZoneID = zoneID;
  n.LocationID = locationID;
  n.Name = req->Name.empty() ? n.Platform + " screen" : req->Name;
  n.Status = "active";
  n.ClaimToken.clear();
  n.ClaimTokenExpiresAt = {};
  n.FallbackCode.clear();

  // One store write takes the screen out of the unclaimed set and into the
  // organisation, so a failure or a stop leaves it in exactly one of them.
  if (!store::attempt([&] { Store->MoveNode(oldTenant, n); }).ok()) {
    undo();
    return writeErr(w, 500, "could not claim screen");
  }
  writeJSON(w, 200, v1::screenJSON(n));
}

}  // namespace velora::api
