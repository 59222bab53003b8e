// Sites, zones, zone canvases and the displays bound to canvas slots: thin
// handlers over the domain service's operations.
#include <charconv>
#include <climits>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "api/v2/sites.hpp"

#include "api/answers.hpp"
#include "api/v2/answer.hpp"
#include "api/v2/reload.hpp"
#include "api/v2/unavailable.hpp"
#include "domain/displays_service.hpp"
#include "domain/errors.hpp"
#include "domain/relay_boxes_service.hpp"
#include "domain/sites_zones_service.hpp"
#include "json/json.hpp"
#include "json/record.hpp"

namespace velora::api::v2 {

namespace {

// Request bodies that set members of a record are read as the record.
using SiteUpdateBody = domain::Site;

// Columns and Rows stay 0 when the body leaves them out. GridCanvas accepts 1 to 50 for each, so
// {"name":"Z"} is refused with its message instead of making an empty zone.
struct ZoneCreateBody {
  std::string Name;
  std::vector<std::string> Tags;
  int Columns = 0, Rows = 0;
};
VELORA_JSON_READER(ZoneCreateBody, field("name", &R::Name), field("tags", &R::Tags), field("columns", &R::Columns),
                   field("rows", &R::Rows))

struct ZoneUpdateBody {
  // Has no canvas members: a zone's grid changes through putCanvas, and an update of name and tags
  // leaves it alone.
  std::string Name;
  std::vector<std::string> Tags;
};
VELORA_JSON_READER(ZoneUpdateBody, field("name", &R::Name), field("tags", &R::Tags))

using CanvasBody = domain::Canvas;

using BindBody = domain::Display;

using DisplaySettingsBody = domain::Display;

using SyncBody = domain::Display;

// A body kept as it was parsed, for checks made before its decoding.
struct ParsedBody {
  // Reading into this wrapper lets readJSON handle malformed JSON as usual while the numbers stay
  // unconverted, so their sign and size can still be examined.
  json::Value v;
};
void from_json(const json::Value& j, ParsedBody& b) { b.v = j; }

// The interval body: a negative interval is refused with the service's own
// rule before the column's upper bound is checked, then the body is decoded;
// nothing when a 400 was written.
std::optional<SyncBody> readSyncBody(http::ResponseWriter& w, http::Request& r) {
  auto parsed = readJSON<ParsedBody>(w, r);
  if (!parsed) return std::nullopt;
  // Refers into parsed, which must stay alive until decodeWithin has returned.
  const json::Value& body = parsed->v;
  if (body.is_object()) {
    // Both members are checked for a negative before either is checked for its upper bound.
    // {"syncIntervalSec":2147483648,"heartbeatSec":-5} therefore gets the message about negatives,
    // although its first member is also too large.
    for (const char* member : {"syncIntervalSec", "heartbeatSec"}) {
      auto it = body.find(member);
      if (it == body.end()) continue;
      // is_number_integer also holds for unsigned values, so these are excluded before the read as
      // a signed 64-bit number, where a very large one could turn negative. A number beyond 64
      // bits, such as -99999999999999999999, is held as floating point and is caught by the second
      // half.
      const bool negative = (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() < 0) ||
                            (it->is_number_float() && it->get<double>() < 0);
      if (negative) {
        refuse(w, RefusalKind::BadInput, "syncIntervalSec and heartbeatSec must be 0 or positive");
        return std::nullopt;
      }
    }
  }
  // Both bounds are inclusive: 0 and 2147483647 pass, and 2147483648 is refused with a message
  // that names the member.
  return decodeWithin<SyncBody>(w, body, {{"syncIntervalSec", 0, kInt32Max}, {"heartbeatSec", 0, kInt32Max}});
}

// A decimal slot number (an optional sign, then digits only); nothing when
// the text is not one or does not fit an int.
std::optional<int> parseSlot(const std::string& s) {
  std::string_view v = s;
  // std::from_chars accepts a leading minus but no plus, so one plus is removed by hand: "+2"
  // becomes 2, while "++2" still fails below.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  long long n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Each condition stops a different input. "abc" sets the error code, "1x" parses 1 but ends
  // before the x, 99999999999999999999 overflows long long, and 3000000000 fits long long but not
  // int.
  if (ec != std::errc() || end != v.data() + v.size() || n < INT_MIN || n > INT_MAX) return std::nullopt;
  // The range check above makes this cast exact. Zero passes here; whether the zone has such a
  // slot is for the service to decide.
  return static_cast<int>(n);
}

// The path's slot number, or the 400 answer written and nothing.
std::optional<int> slotFromPath(http::ResponseWriter& w, http::Request& r, std::string_view message) {
  // The message comes from the caller because the routes word it differently: bindDisplay says
  // slotNo, the others say slot.
  auto slot = parseSlot(r.pathValue("slotNo"));
  if (!slot) refuse(w, RefusalKind::BadInput, message);
  return slot;
}

// {key: list}, the list written as null when it is empty.
template <class T>
json::Value listAnswer(const char* key, const std::vector<T>& items) {
  // Shared by the site, zone and display listings, so that all three have the same shape and the
  // same form for an empty list.
  json::Value out = json::Value::object();
  out[key] = listOrNull(items);
  return out;
}

}  // namespace

std::vector<Route> Sites::routes() {
  // Both zone listings are listZones: the one without "{siteId}" lists every
  // zone of the organisation.
  Route siteZones = VELORA_ROUTE("GET /api/v2/sites/{siteId}/zones", Sites, listZones, Guard::apiKey,
                                 kDomainNeedsPostgres);
  // Both listings hand the same method to the macro; this gives the one under a site a route name
  // of its own.
  siteZones.name = "Sites::listSiteZones";
  // Every GET takes Guard::apiKey and every route that changes something takes
  // Guard::apiKeyNoEditor. A new write route needs the second guard too, or editors could use it.
  return {
      VELORA_ROUTE("GET /api/v2/sites", Sites, listSites, Guard::apiKey, kDomainNeedsPostgres),
      VELORA_ROUTE("POST /api/v2/sites", Sites, createSite, Guard::apiKeyNoEditor, kDomainNeedsPostgres),
      VELORA_ROUTE("PUT /api/v2/sites/{siteId}", Sites, updateSite, Guard::apiKeyNoEditor, kDomainNeedsPostgres),
      VELORA_ROUTE("DELETE /api/v2/sites/{siteId}", Sites, deleteSite, Guard::apiKeyNoEditor, kDomainNeedsPostgres),
      VELORA_ROUTE("GET /api/v2/zones", Sites, listZones, Guard::apiKey, kDomainNeedsPostgres),
      VELORA_ROUTE("POST /api/v2/sites/{siteId}/zones", Sites, createZone, Guard::apiKeyNoEditor,
                   kDomainNeedsPostgres),
      siteZones,
      VELORA_ROUTE("GET /api/v2/zones/{zoneId}", Sites, getZone, Guard::apiKey, kDomainNeedsPostgres),
      VELORA_ROUTE("PUT /api/v2/zones/{zoneId}", Sites, updateZone, Guard::apiKeyNoEditor, kDomainNeedsPostgres),
      VELORA_ROUTE("DELETE /api/v2/zones/{zoneId}", Sites, deleteZone, Guard::apiKeyNoEditor, kDomainNeedsPostgres),
      VELORA_ROUTE("PUT /api/v2/zones/{zoneId}/canvas", Sites, putCanvas, Guard::apiKeyNoEditor,
                   kDomainNeedsPostgres),
      VELORA_ROUTE("GET /api/v2/zones/{zoneId}/displays", Sites, listDisplays, Guard::apiKey, kDomainNeedsPostgres),
      VELORA_ROUTE("PUT /api/v2/zones/{zoneId}/displays/{slotNo}", Sites, bindDisplay, Guard::apiKeyNoEditor,
                   kDomainNeedsPostgres),
      VELORA_ROUTE("PUT /api/v2/zones/{zoneId}/displays/{slotNo}/settings", Sites, setDisplaySettings,
                   Guard::apiKeyNoEditor, kDomainNeedsPostgres),
      VELORA_ROUTE("PUT /api/v2/zones/{zoneId}/displays/{slotNo}/sync", Sites, setDisplaySyncIntervals,
                   Guard::apiKeyNoEditor, kDomainNeedsPostgres),
      VELORA_ROUTE("POST /api/v2/zones/{zoneId}/displays/{slotNo}/rotate-key", Sites, rotateDisplayKey,
                   Guard::apiKeyNoEditor, kDomainNeedsPostgres),
  };
}

void Sites::listSites(http::ResponseWriter& w, http::Request&, const Caller& c) {
  domainAnswer(w, 200, [&] { return listAnswer("sites", sites_->ListSites(c.OrgID)); });
}

void Sites::createSite(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  auto body = readJSON<domain::Site>(w, r);
  if (!body) return;
  // The organisation comes from the caller, not from the body: an "orgId" or "id" sent by the
  // client has no effect on the site that is made.
  domainAnswer(w, 201, [&] { return json::Value(sites_->CreateSite(c.OrgID, *body)); });
}

void Sites::updateSite(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string siteID = r.pathValue("siteId");
  auto body = readJSON<SiteUpdateBody>(w, r);
  if (!body) return;
  // Only the name and the timezone are handed on. An address in the body is ignored and the stored
  // one is kept.
  domainAnswer(w, 200, [&] { return json::Value(sites_->UpdateSite(c.OrgID, siteID, body->Name, body->Timezone)); });
}

void Sites::deleteSite(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  // The callback returns no value, which fits the 204: the answer has neither a body nor a
  // Content-Type.
  domainAnswer(w, 204, [&] { sites_->DeleteSite(c.OrgID, r.pathValue("siteId")); });
}

void Sites::listZones(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  domainAnswer(w, 200, [&] {
    // "GET /api/v2/zones" has no siteId: every zone of the organisation.
    return listAnswer("zones", sites_->ListZones(c.OrgID, r.pathValue("siteId")));
  });
}

void Sites::createZone(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string siteID = r.pathValue("siteId");
  auto body = readJSON<ZoneCreateBody>(w, r);
  if (!body) return;
  domainAnswer(w, 201, [&] {
    // Builds the grid before the service looks up the site, so a bad size is a 400 even when the
    // site doesn't exist. It runs inside the callback so that its refusal is turned into an answer
    // like the service's own. 3 columns and 2 rows give 6 slots.
    domain::Canvas canvas = domain::GridCanvas(body->Columns, body->Rows);
    return json::Value(sites_->CreateZone(c.OrgID, siteID, body->Name, body->Tags, canvas));
  });
}

void Sites::getZone(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  // The lookup is bound to the caller's organisation, so another organisation's zone gives the
  // same 404 as one that doesn't exist.
  domainAnswer(w, 200, [&] { return json::Value(sites_->GetZone(c.OrgID, r.pathValue("zoneId"))); });
}

void Sites::updateZone(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string zoneID = r.pathValue("zoneId");
  auto body = readJSON<ZoneUpdateBody>(w, r);
  if (!body) return;
  domainAnswer(w, 200, [&] { return json::Value(sites_->UpdateZone(c.OrgID, zoneID, body->Name, body->Tags)); });
}

void Sites::deleteZone(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  // The service can refuse: 400 while the zone has programs or a bound display, 409 while an
  // active relay box serves it.
  domainAnswer(w, 204, [&] { sites_->DeleteZone(c.OrgID, r.pathValue("zoneId")); });
}

void Sites::putCanvas(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string zoneID = r.pathValue("zoneId");
  auto body = readJSON<CanvasBody>(w, r);
  if (!body) return;
  domainAnswer(w, 200, [&] {
    // Only the two sizes are taken from the body. The slots are made anew from them, so a slot
    // list sent by the client is not used.
    domain::Canvas canvas = domain::GridCanvas(body->Columns, body->Rows);
    // Must come before the push: boxes that reload are to find the new canvas, and a refused
    // replacement leaves this callback without telling them anything.
    json::Value out = sites_->ReplaceCanvas(c.OrgID, zoneID, canvas);
    // The slots and the programs' review marks (the kiosk menu) may have
    // changed: the zone's boxes learn them now.
    pushReloadToZoneBoxes(displays_.get(), relayBoxes_.get(), *hub_, c.OrgID, zoneID);
    return out;
  });
}

void Sites::listDisplays(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  domainAnswer(w, 200, [&] { return listAnswer("displays", displays_->ListDisplays(c.OrgID, r.pathValue("zoneId"))); });
}

void Sites::bindDisplay(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string zoneID = r.pathValue("zoneId");
  // Checked before the body is read, so a bad slot number is reported even when the body is not
  // JSON either.
  auto slot = slotFromPath(w, r, "slotNo must be a number");
  if (!slot) return;
  auto body = readJSON<BindBody>(w, r);
  if (!body) return;
  domain::Display d;
  // Uses domainCall where other handlers use domainAnswer, because the push has to happen between
  // the successful bind and the 200. A refused bind returns here with its answer written and no
  // push sent.
  if (!domainCall(w, [&] {
        d = displays_->BindDisplay(c.OrgID, zoneID, *slot, body->DeviceID, body->Resolution, body->Orientation);
      }))
    return;
  // The slot's earlier key, if any, is gone: boxes drop it from their LAN.
  pushReloadToZoneBoxes(displays_.get(), relayBoxes_.get(), *hub_, c.OrgID, d.ZoneID);
  // This answer carries the new device key. The display listing leaves keys out, so the client has
  // to take it from here.
  writeJSON(w, 200, d);
}

void Sites::setDisplaySettings(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string zoneID = r.pathValue("zoneId");
  auto slot = slotFromPath(w, r, "slot must be a number");
  if (!slot) return;
  auto body = readJSON<DisplaySettingsBody>(w, r);
  if (!body) return;
  // A slot on the canvas without a display gets an unbound row from this call, so a screen can be
  // described before a device is bound to it.
  domainAnswer(w, 200, [&] { return json::Value(displays_->SetDisplaySettings(c.OrgID, zoneID, *slot, body->Resolution, body->Orientation)); });
}

void Sites::setDisplaySyncIntervals(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string zoneID = r.pathValue("zoneId");
  auto slot = slotFromPath(w, r, "slot must be a number");
  if (!slot) return;
  auto body = readSyncBody(w, r);
  if (!body) return;
  // Unlike the settings call, this one makes no row: a slot without a display is a 404.
  domainAnswer(w, 200, [&] { return json::Value(displays_->SetDisplaySyncIntervals(c.OrgID, zoneID, *slot, body->SyncIntervalSec,
                                                          body->HeartbeatSec)); });
}

void Sites::rotateDisplayKey(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  const std::string zoneID = r.pathValue("zoneId");
  auto slot = slotFromPath(w, r, "slot must be a number");
  if (!slot) return;
  domain::Display d;
  // A slot with nothing bound is refused with a 400, and the push below is then skipped.
  if (!domainCall(w, [&] { d = displays_->RotateDisplayKey(c.OrgID, zoneID, *slot); })) return;
  // The old key stopped being current with the rotation, so the zone's boxes are told at once,
  // before the client gets the new key.
  pushReloadToZoneBoxes(displays_.get(), relayBoxes_.get(), *hub_, c.OrgID, d.ZoneID);
  writeJSON(w, 200, d);
}

}  // namespace velora::api::v2
