// Version-2 touch kiosks: the kiosk display's menu, a visitor's choice and
// its end (each making the zone reload at once), and the console's flag that
// marks a display as its zone's kiosk.
#include <exception>
#include <optional>
#include <string>

#include "api/server.hpp"
#include "api/v2/answer.hpp"
#include "api/v2/reload.hpp"
#include "api/v2/unavailable.hpp"
#include "domain/service.hpp"
#include "halvo/halvo.hpp"

namespace velora::api {

namespace {

// The body of a kiosk choice (relay boxes replay it as it was sent).
struct KioskSelectRequest {
  std::string ProgramID;
  int DurationMinutes = 0;  // clamped by the service; 0 means the zone's minimum
};
void from_json(const json::Value& j, KioskSelectRequest& r) {
  json::read(j, "programId", r.ProgramID);
  json::read(j, "durationMinutes", r.DurationMinutes);
}

struct setKioskRequest {
  bool IsKiosk = false;
};
void from_json(const json::Value& j, setKioskRequest& r) { json::read(j, "isKiosk", r.IsKiosk); }

// A kiosk display that proved its key: what its handlers need of it.
struct KioskDisplay {
  std::string ID;
  std::string OrgID;
  std::string ZoneID;
};

// The guard of the kiosk routes: the path's "displayId" with the
// "X-Display-Key" header must be a display flagged as its zone's kiosk, and
// a relay box in between must serve that zone. Otherwise writes 503
// without the domain service or when the key cannot be checked, 401 "unknown or revoked display key", 403
// "this display is not set up as a touch kiosk" or the relay-box refusal,
// and gives nothing.
std::optional<KioskDisplay> requireKiosk(Server& s, http::ResponseWriter& w, http::Request& r) {
  if (!s.Domain) {
    v2::writeDeviceUnavailable(w);
    return std::nullopt;
  }
  domain::Display d;
  try {
    d = s.Domain->DisplayForKey(r.pathValue("displayId"), r.header("X-Display-Key"));
  } catch (const domain::Unauthorized&) {
    // An unknown display and a wrong key look alike.
    writeErr(w, 401, "unknown or revoked display key");
    return std::nullopt;
  } catch (const std::exception&) {
    v2::writeDeviceUnavailable(w);
    return std::nullopt;
  }
  if (!d.IsKiosk) {
    writeErr(w, 403, "this display is not set up as a touch kiosk");
    return std::nullopt;
  }
  if (!s.checkHalvoZoneAccess(w, r, d.OrgID, d.ZoneID)) return std::nullopt;
  return KioskDisplay{d.ID, d.OrgID, d.ZoneID};
}

}  // namespace

void Server::domainKioskMenu(http::ResponseWriter& w, http::Request& r) {
  auto k = requireKiosk(*this, w, r);
  if (!k) return;
  v2::domainAnswer(w, 200, [&] { return Domain->KioskMenu(k->OrgID, k->ID); });
}

void Server::domainKioskSelect(http::ResponseWriter& w, http::Request& r) {
  auto k = requireKiosk(*this, w, r);
  if (!k) return;
  auto req = readJSON<KioskSelectRequest>(w, r);
  if (!req) return;
  if (req->ProgramID.empty()) return writeErr(w, 400, "programId is required");
  domain::KioskActive active;
  if (!domainCall(w, [&] { active = Domain->KioskSelect(k->OrgID, k->ID, req->ProgramID, req->DurationMinutes); })) return;
  v2::pushReloadToZone(Domain.get(), *Hub, k->OrgID, k->ZoneID, true);
  writeJSON(w, 200, active);
}

void Server::domainKioskStop(http::ResponseWriter& w, http::Request& r) {
  auto k = requireKiosk(*this, w, r);
  if (!k) return;
  if (!domainCall(w, [&] { Domain->KioskStop(k->OrgID, k->ID); })) return;
  v2::pushReloadToZone(Domain.get(), *Hub, k->OrgID, k->ZoneID, true);
  w.writeHeader(204);
}

void Server::domainSetKiosk(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequestAdmin(w, r);
  if (!c) return;
  const std::string displayID = r.pathValue("displayId");
  auto req = readJSON<setKioskRequest>(w, r);
  if (!req) return;
  v2::domainAnswer(w, 200, [&] { return c->Svc->SetKiosk(c->OrgID, displayID, req->IsKiosk); });
}

}  // namespace velora::api
