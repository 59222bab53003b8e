// Version-2 touch kiosks: the kiosk display's menu, a visitor's choice and
// its end (each making the zone reload at once), and the console's flag that
// marks a display as its zone's kiosk.
//
// The kiosk routes are guarded by the display key: the path's "displayId"
// with the "X-Display-Key" header must be a display flagged as its zone's
// kiosk, and a relay box in between must serve that zone.
#include <string>

#include "api/v2/kiosk.hpp"

#include "api/answers.hpp"
#include "api/v2/answer.hpp"
#include "api/v2/reload.hpp"
#include "api/v2/unavailable.hpp"
#include "domain/displays_service.hpp"
#include "domain/errors.hpp"
#include "domain/kiosk_service.hpp"
#include "domain/relay_boxes_service.hpp"
#include "halvo/routes.hpp"
#include "json/json.hpp"
#include "json/record.hpp"

namespace velora::api::v2 {

namespace {

// The body of a kiosk choice (relay boxes replay it as it was sent).
struct KioskSelectRequest {
  std::string ProgramID;
  int DurationMinutes = 0;  // clamped by the service; 0 means the zone's minimum
};
VELORA_JSON_READER(KioskSelectRequest, field("programId", &R::ProgramID), field("durationMinutes", &R::DurationMinutes))

struct setKioskRequest {
  bool IsKiosk = false;
};
VELORA_JSON_READER(setKioskRequest, field("isKiosk", &R::IsKiosk))

}  // namespace

std::vector<Route> Kiosk::routes() {
  return {
      VELORA_ROUTE("PUT /api/v2/displays/{displayId}/kiosk", Kiosk, setKiosk, Guard::apiKeyNoEditor,
                   kDomainNeedsPostgres),
      VELORA_ROUTE("GET /api/v2/displays/{displayId}/kiosk-menu", Kiosk, menu, Guard::kioskKey, kDeviceNeedsPostgres,
                   &halvo::routes::kioskMenu),
      VELORA_ROUTE("POST /api/v2/displays/{displayId}/kiosk-select", Kiosk, select, Guard::kioskKey,
                   kDeviceNeedsPostgres, &halvo::routes::kioskSelect),
      VELORA_ROUTE("POST /api/v2/displays/{displayId}/kiosk-stop", Kiosk, stop, Guard::kioskKey, kDeviceNeedsPostgres,
                   &halvo::routes::kioskStop),
  };
}

void Kiosk::menu(http::ResponseWriter& w, http::Request&, const Caller& c) {
  domainAnswer(w, 200, [&] { return kiosks_->KioskMenu(c.OrgID, c.Display->ID); });
}

void Kiosk::select(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  auto req = readJSON<KioskSelectRequest>(w, r);
  if (!req) return;
  if (req->ProgramID.empty()) return refuse(w, RefusalKind::BadInput, "programId is required");
  domain::KioskActive active;
  if (!domainCall(w, [&] { active = kiosks_->KioskSelect(c.OrgID, c.Display->ID, req->ProgramID, req->DurationMinutes); }))
    return;
  pushReloadToZone(displays_.get(), relayBoxes_.get(), *hub_, c.OrgID, c.Display->ZoneID, true);
  writeJSON(w, 200, active);
}

void Kiosk::stop(http::ResponseWriter& w, http::Request&, const Caller& c) {
  if (!domainCall(w, [&] { kiosks_->KioskStop(c.OrgID, c.Display->ID); })) return;
  pushReloadToZone(displays_.get(), relayBoxes_.get(), *hub_, c.OrgID, c.Display->ZoneID, true);
  w.writeHeader(204);
}

void Kiosk::setKiosk(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string displayID = r.pathValue("displayId");
  auto req = readJSON<setKioskRequest>(w, r);
  if (!req) return;
  domain::Display d;
  if (!domainCall(w, [&] { d = kiosks_->SetKiosk(c.OrgID, displayID, req->IsKiosk); })) return;
  // The zone's boxes decide on their LAN which display is the kiosk.
  pushReloadToZoneBoxes(displays_.get(), relayBoxes_.get(), *hub_, c.OrgID, d.ZoneID);
  writeJSON(w, 200, d);
}

}  // namespace velora::api::v2
