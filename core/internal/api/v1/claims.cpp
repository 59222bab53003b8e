// Claim links: an unclaimed screen is looked at and taken into an
// organisation, named and placed in a zone and a location.
#include "api/v1/claims.hpp"

#include "api/answers.hpp"
#include "api/support.hpp"
#include "api/v1/screens.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "store/store.hpp"

namespace velora::api::v1 {

namespace {

// Only orgId and one of zoneId or newZoneName are required by submitClaim. Where both an ID and a
// new name are given, the ID wins and the name is ignored.
struct submitClaimRequest {
  std::string OrgID, LocationID, NewLocationName, ZoneID, NewZoneName, Name;
};
VELORA_JSON_READER(submitClaimRequest, field("orgId", &R::OrgID), field("locationId", &R::LocationID),
                   field("newLocationName", &R::NewLocationName), field("zoneId", &R::ZoneID),
                   field("newZoneName", &R::NewZoneName), field("name", &R::Name))

constexpr std::string_view kBadClaimLink = "invalid or expired claim link";
constexpr std::string_view kClaimFailed = "could not claim screen";

}  // namespace

// An empty, unknown or expired token gives the same NotFound, so the caller cannot tell them
// apart, while a store failure is handed back with its own kind. Both handlers go through here, so
// looking and claiming agree on what is valid.
store::Result<model::Node> findValidClaim(store::Store& store, timeutil::Instant now, const std::string& token) {
  store::Result<model::Node> none;
  none.kind = store::ErrorKind::NotFound;
  if (token.empty()) return none;
  auto n = store::attempt([&] { return store.GetNodeByClaimToken(token); });
  if (!n.ok()) return n;
  // The record must carry the very token asked for, whatever the lookup matched; a record with no
  // token never passes.
  if (n.value.ClaimToken.empty() || n.value.ClaimToken != token) return none;
  // The expiry instant itself still counts.
  if (now > n.value.ClaimTokenExpiresAt) return none;
  return n;
}

std::vector<Route> Claims::routes() {
  return {
      VELORA_ROUTE("GET /api/v1/claims/{token}", Claims, getClaim, Guard::none),
      VELORA_ROUTE("POST /api/v1/claims/{token}", Claims, submitClaim, Guard::session),
  };
}

// Open to callers without a session, so the answer holds just the device's description and ID, not
// its key or tenant.
void Claims::getClaim(http::ResponseWriter& w, http::Request& r, const Caller&) {
  auto found = findValidClaim(*store_, now_(), r.pathValue("token"));
  if (storeFailed(w, found,
                  {.notFound = kBadClaimLink, .unavailable = kStoreUnavailable, .other = "could not read the claim"}))
    return;
  const model::Node& n = found.value;
  json::Value out = json::Value::object();
  out["appVersion"] = n.AppVersion;
  out["manufacturer"] = n.Manufacturer;
  out["nodeId"] = n.ID;
  out["platform"] = n.Platform;
  out["resolution"] = n.Resolution;
  writeJSON(w, 200, out);
}

// The order matters: the token, body, membership and zone choice are checked before anything is
// written, so a refusal up to there needs no undo.
void Claims::submitClaim(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const model::User& user = *c.User;
  auto found = findValidClaim(*store_, now_(), r.pathValue("token"));
  if (storeFailed(w, found, {.notFound = kBadClaimLink, .unavailable = kStoreUnavailable, .other = kClaimFailed}))
    return;
  auto req = readJSON<submitClaimRequest>(w, r);
  if (!req) return;
  if (req->OrgID.empty()) return refuse(w, RefusalKind::BadInput, "orgId is required");
  // A missing membership and one that is not yet approved both end in the same 403; the role is
  // not looked at.
  auto m = store::attempt([&] { return store_->GetMembershipByUserOrg(user.ID, req->OrgID); });
  if (storeFailed(
          w, m,
          {.forbidden = "not a member of this organisation", .unavailable = kStoreUnavailable, .other = kClaimFailed},
          m.value.Status == "approved"))
    return;

  if (req->ZoneID.empty() && req->NewZoneName.empty())
    return refuse(w, RefusalKind::BadInput, "zoneId or newZoneName is required");
  // The zone and the screen hang off the organisation's tenant.
  guards_.ensureTenantBridge(req->OrgID);

  // What this claim creates is removed again when a later step fails, so a
  // failed claim leaves nothing behind.
  std::string createdLocation, createdZone;
  // Each ID is set only after its write succeeded, so this removes just what this request made and
  // leaves zones and locations the caller named alone. The outcome of the deletes is dropped, and
  // the answer still reports the first failure.
  auto undo = [&] {
    if (!createdZone.empty()) store::attempt([&] { store_->DeleteZone(req->OrgID, createdZone); });
    if (!createdLocation.empty()) store::attempt([&] { store_->DeleteLocation(createdLocation); });
  };

  const auto now = now_();
  std::string locationID = req->LocationID;
  // With neither a location ID nor a new name, locationID stays empty and the claim goes on
  // without a location.
  if (locationID.empty() && !req->NewLocationName.empty()) {
    model::Location l;
    l.ID = newID("loc");
    l.OrgID = req->OrgID;
    l.Name = req->NewLocationName;
    l.Timezone = "UTC";
    l.CreatedAt = now;
    auto created = store::attempt([&] { store_->CreateLocation(l); });
    if (storeFailed(w, created, {.unavailable = kStoreUnavailable, .other = "could not create location"})) return;
    locationID = createdLocation = l.ID;
  }

  std::string zoneID = req->ZoneID;
  if (zoneID.empty()) {
    model::Zone z;
    z.ID = newID("zone");
    z.TenantID = req->OrgID;
    z.Name = req->NewZoneName;
    // This may be an existing location, a new one or empty; a zone named by ID skips this block
    // and keeps its own location.
    z.LocationID = locationID;
    z.Type = "other";
    auto created = store::attempt([&] { store_->UpsertZone(z); });
    if (!created.ok()) undo();
    if (storeFailed(w, created, {.unavailable = kStoreUnavailable, .other = "could not create zone"})) return;
    zoneID = createdZone = z.ID;
  }

  model::Node n = found.value;
  // Read before TenantID is overwritten, because MoveNode needs to know where the record is now.
  const std::string oldTenant = n.TenantID;
  n.TenantID = req->OrgID;
  n.ZoneID = zoneID;
  n.LocationID = locationID;
  // For a device of platform "android" claimed without a name, this gives "android screen".
  n.Name = req->Name.empty() ? n.Platform + " screen" : req->Name;
  n.Status = "active";
  // Clearing the token makes the link single-use: findValidClaim no longer finds the screen by it.
  n.ClaimToken.clear();
  n.ClaimTokenExpiresAt = {};
  n.FallbackCode.clear();

  // One store write takes the screen out of the unclaimed set and into the
  // organisation, so a failure or a stop leaves it in exactly one of them.
  auto moved = store::attempt([&] { store_->MoveNode(oldTenant, n); });
  if (!moved.ok()) undo();
  if (storeFailed(w, moved, {.unavailable = kStoreUnavailable, .other = kClaimFailed})) return;
  writeJSON(w, 200, screenJSON(n));
}

}  // namespace velora::api::v1
