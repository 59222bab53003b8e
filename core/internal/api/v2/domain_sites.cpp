// Sites, zones, zone canvases and the displays bound to canvas slots: thin
// handlers over the domain service's operations.
#include <charconv>
#include <climits>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "api/server.hpp"
#include "api/v2/answer.hpp"
#include "api/v2/reload.hpp"
#include "domain/service.hpp"
#include "json/json.hpp"

namespace velora::api {

namespace {

struct SiteUpdateBody {
  std::string Name, Timezone;
};
void from_json(const json::Value& j, SiteUpdateBody& b) {
  json::read(j, "name", b.Name);
  json::read(j, "timezone", b.Timezone);
}

struct ZoneCreateBody {
  std::string Name;
  std::vector<std::string> Tags;
  int Columns = 0, Rows = 0;
};
void from_json(const json::Value& j, ZoneCreateBody& b) {
  json::read(j, "name", b.Name);
  json::read(j, "tags", b.Tags);
  json::read(j, "columns", b.Columns);
  json::read(j, "rows", b.Rows);
}

struct ZoneUpdateBody {
  std::string Name;
  std::vector<std::string> Tags;
};
void from_json(const json::Value& j, ZoneUpdateBody& b) {
  json::read(j, "name", b.Name);
  json::read(j, "tags", b.Tags);
}

struct CanvasBody {
  int Columns = 0, Rows = 0;
};
void from_json(const json::Value& j, CanvasBody& b) {
  json::read(j, "columns", b.Columns);
  json::read(j, "rows", b.Rows);
}

struct BindBody {
  std::string DeviceID, Resolution, Orientation;
};
void from_json(const json::Value& j, BindBody& b) {
  json::read(j, "deviceId", b.DeviceID);
  json::read(j, "resolution", b.Resolution);
  json::read(j, "orientation", b.Orientation);
}

struct DisplaySettingsBody {
  std::string Resolution, Orientation;
};
void from_json(const json::Value& j, DisplaySettingsBody& b) {
  json::read(j, "resolution", b.Resolution);
  json::read(j, "orientation", b.Orientation);
}

struct SyncBody {
  int SyncIntervalSec = 0, HeartbeatSec = 0;
};
void from_json(const json::Value& j, SyncBody& b) {
  json::read(j, "syncIntervalSec", b.SyncIntervalSec);
  json::read(j, "heartbeatSec", b.HeartbeatSec);
}

// A body kept as it was parsed, for checks made before its decoding.
struct ParsedBody {
  json::Value v;
};
void from_json(const json::Value& j, ParsedBody& b) { b.v = j; }

// The interval body: a negative interval is refused with the service's own
// rule before the column's upper bound is checked, then the body is decoded;
// nothing when a 400 was written.
std::optional<SyncBody> readSyncBody(http::ResponseWriter& w, http::Request& r) {
  auto parsed = readJSON<ParsedBody>(w, r);
  if (!parsed) return std::nullopt;
  const json::Value& body = parsed->v;
  if (body.is_object()) {
    for (const char* member : {"syncIntervalSec", "heartbeatSec"}) {
      auto it = body.find(member);
      if (it == body.end()) continue;
      const bool negative = (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() < 0) ||
                            (it->is_number_float() && it->get<double>() < 0);
      if (negative) {
        writeErr(w, 400, "syncIntervalSec and heartbeatSec must be 0 or positive");
        return std::nullopt;
      }
    }
  }
  return decodeWithin<SyncBody>(w, body, {{"syncIntervalSec", 0, kInt32Max}, {"heartbeatSec", 0, kInt32Max}});
}

// A decimal slot number (an optional sign, then digits only); nothing when
// the text is not one or does not fit an int.
std::optional<int> parseSlot(const std::string& s) {
  std::string_view v = s;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  long long n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < INT_MIN || n > INT_MAX) return std::nullopt;
  return static_cast<int>(n);
}

// The path's slot number, or the 400 answer written and nothing.
std::optional<int> slotFromPath(http::ResponseWriter& w, http::Request& r, std::string_view message) {
  auto slot = parseSlot(r.pathValue("slotNo"));
  if (!slot) writeErr(w, 400, message);
  return slot;
}

// {key: list}, the list written as null when it is empty.
template <class T>
json::Value listAnswer(const char* key, const std::vector<T>& items) {
  json::Value out = json::Value::object();
  out[key] = listOrNull(items);
  return out;
}

}  // namespace

void Server::domainListSites(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequest(w, r);
  if (!c) return;
  v2::domainAnswer(w, 200, [&] { return listAnswer("sites", c->Svc->ListSites(c->OrgID)); });
}

void Server::domainCreateSite(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequestAdmin(w, r);
  if (!c) return;
  auto body = readJSON<domain::Site>(w, r);
  if (!body) return;
  v2::domainAnswer(w, 201, [&] { return json::Value(c->Svc->CreateSite(c->OrgID, *body)); });
}

void Server::domainUpdateSite(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequestAdmin(w, r);
  if (!c) return;
  const std::string siteID = r.pathValue("siteId");
  auto body = readJSON<SiteUpdateBody>(w, r);
  if (!body) return;
  v2::domainAnswer(w, 200, [&] { return json::Value(c->Svc->UpdateSite(c->OrgID, siteID, body->Name, body->Timezone)); });
}

void Server::domainDeleteSite(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequestAdmin(w, r);
  if (!c) return;
  v2::domainAnswer(w, 204, [&] { c->Svc->DeleteSite(c->OrgID, r.pathValue("siteId")); });
}

void Server::domainListZones(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequest(w, r);
  if (!c) return;
  v2::domainAnswer(w, 200, [&] {
    // "GET /api/v2/zones" has no siteId: every zone of the organisation.
    return listAnswer("zones", c->Svc->ListZones(c->OrgID, r.pathValue("siteId")));
  });
}

void Server::domainCreateZone(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequestAdmin(w, r);
  if (!c) return;
  const std::string siteID = r.pathValue("siteId");
  auto body = readJSON<ZoneCreateBody>(w, r);
  if (!body) return;
  v2::domainAnswer(w, 201, [&] {
    domain::Canvas canvas = domain::GridCanvas(body->Columns, body->Rows);
    return json::Value(c->Svc->CreateZone(c->OrgID, siteID, body->Name, body->Tags, canvas));
  });
}

void Server::domainGetZone(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequest(w, r);
  if (!c) return;
  v2::domainAnswer(w, 200, [&] { return json::Value(c->Svc->GetZone(c->OrgID, r.pathValue("zoneId"))); });
}

void Server::domainUpdateZone(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequestAdmin(w, r);
  if (!c) return;
  const std::string zoneID = r.pathValue("zoneId");
  auto body = readJSON<ZoneUpdateBody>(w, r);
  if (!body) return;
  v2::domainAnswer(w, 200, [&] { return json::Value(c->Svc->UpdateZone(c->OrgID, zoneID, body->Name, body->Tags)); });
}

void Server::domainDeleteZone(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequestAdmin(w, r);
  if (!c) return;
  v2::domainAnswer(w, 204, [&] { c->Svc->DeleteZone(c->OrgID, r.pathValue("zoneId")); });
}

void Server::domainPutCanvas(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequestAdmin(w, r);
  if (!c) return;
  const std::string zoneID = r.pathValue("zoneId");
  auto body = readJSON<CanvasBody>(w, r);
  if (!body) return;
  v2::domainAnswer(w, 200, [&] {
    domain::Canvas canvas = domain::GridCanvas(body->Columns, body->Rows);
    return json::Value(c->Svc->ReplaceCanvas(c->OrgID, zoneID, canvas));
  });
}

void Server::domainListDisplays(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequest(w, r);
  if (!c) return;
  v2::domainAnswer(w, 200, [&] { return listAnswer("displays", c->Svc->ListDisplays(c->OrgID, r.pathValue("zoneId"))); });
}

void Server::domainBindDisplay(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequestAdmin(w, r);
  if (!c) return;
  const std::string zoneID = r.pathValue("zoneId");
  auto slot = slotFromPath(w, r, "slotNo must be a number");
  if (!slot) return;
  auto body = readJSON<BindBody>(w, r);
  if (!body) return;
  domain::Display d;
  if (!domainCall(w, [&] {
        d = c->Svc->BindDisplay(c->OrgID, zoneID, *slot, body->DeviceID, body->Resolution, body->Orientation);
      }))
    return;
  // The slot's earlier key, if any, is gone: boxes drop it from their LAN.
  v2::pushReloadToZoneBoxes(Domain.get(), *Hub, c->OrgID, d.ZoneID);
  writeJSON(w, 200, d);
}

void Server::domainSetDisplaySettings(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequestAdmin(w, r);
  if (!c) return;
  const std::string zoneID = r.pathValue("zoneId");
  auto slot = slotFromPath(w, r, "slot must be a number");
  if (!slot) return;
  auto body = readJSON<DisplaySettingsBody>(w, r);
  if (!body) return;
  v2::domainAnswer(w, 200, [&] { return json::Value(c->Svc->SetDisplaySettings(c->OrgID, zoneID, *slot, body->Resolution, body->Orientation)); });
}

void Server::domainSetDisplaySyncIntervals(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequestAdmin(w, r);
  if (!c) return;
  const std::string zoneID = r.pathValue("zoneId");
  auto slot = slotFromPath(w, r, "slot must be a number");
  if (!slot) return;
  auto body = readSyncBody(w, r);
  if (!body) return;
  v2::domainAnswer(w, 200, [&] { return json::Value(c->Svc->SetDisplaySyncIntervals(c->OrgID, zoneID, *slot, body->SyncIntervalSec,
                                                          body->HeartbeatSec)); });
}

void Server::domainRotateDisplayKey(http::ResponseWriter& w, http::Request& r) {
  auto c = domainRequestAdmin(w, r);
  if (!c) return;
  const std::string zoneID = r.pathValue("zoneId");
  auto slot = slotFromPath(w, r, "slot must be a number");
  if (!slot) return;
  domain::Display d;
  if (!domainCall(w, [&] { d = c->Svc->RotateDisplayKey(c->OrgID, zoneID, *slot); })) return;
  v2::pushReloadToZoneBoxes(Domain.get(), *Hub, c->OrgID, d.ZoneID);
  writeJSON(w, 200, d);
}

}  // namespace velora::api
