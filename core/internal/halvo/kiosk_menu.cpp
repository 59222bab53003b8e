// The kiosk menu relay: a kiosk's menu from the menu pre-cached for its
// zone, else from a short-lived cache of CORE's answer or CORE itself; a
// choice the box plays itself shows as the menu's "active" member.
#include "halvo/halvo.hpp"
#include "logging/logging.hpp"

namespace velora::halvo {

namespace {
void answerJSON(http::ResponseWriter& w, int status, std::string_view body) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  w.write(body);
}
}  // namespace

void Relay::injectActive(json::Value& menu, const localKioskOverride& o) {
  json::Value active = json::Value::object();
  active["endsAt"] = rfc3339(o.EndsAtUTC);
  active["programId"] = o.ProgramID;
  active["programTitle"] = o.ProgramTitle;
  menu["active"] = std::move(active);
}

void Relay::ServeKioskMenu(http::ResponseWriter& w, http::Request& r, const std::string& displayID) {
  const std::string key = r.header("X-Display-Key");
  if (!validSegment(displayID)) {
    plainFail(w, 400, "invalid display id");
    return;
  }
  std::optional<precacheDisplayManifest> entry;
  {
    std::lock_guard lk(displayMu);
    auto it = displayManifests.find(displayID);
    if (it != displayManifests.end()) entry = it->second;
  }
  if (!entry) return serveKioskMenuLive(w, r, displayID, key);
  liveHeader(w, true);
  if (!displayKeyMatches(key, entry->KeyHash)) {
    plainFail(w, 401, "unknown or revoked display key");
    return;
  }
  std::optional<precacheZoneKioskMenu> zoneMenu;
  {
    std::lock_guard lk(zoneKioskMu);
    auto it = zoneKioskMenus.find(entry->ZoneID);
    if (it != zoneKioskMenus.end()) zoneMenu = it->second;
  }
  if (!zoneMenu) return serveKioskMenuLive(w, r, displayID, key);
  if (!zoneMenu->HasKiosk || zoneMenu->KioskDisplayID != displayID) {
    plainFail(w, 403, "this display is not set up as a touch kiosk");
    return;
  }
  auto menu = parseLastKnown(zoneMenu->Menu);
  if (!menu) return serveKioskMenuLive(w, r, displayID, key);
  if (auto o = activeLocalOverrideForZone(entry->ZoneID, now())) injectActive(*menu, *o);
  std::string body;
  try {
    body = json::encode(json::Sorted(*menu));
  } catch (...) {
    plainFail(w, 500, "could not encode kiosk menu");
    return;
  }
  answerJSON(w, 200, body);
}

void Relay::serveKioskMenuLive(http::ResponseWriter& w, http::Request&, const std::string& displayID,
                               const std::string& key) {
  const std::string cacheKey = displayID + "|" + key;
  liveHeader(w, coreOnline.load());
  std::optional<cachedManifest> entry;
  {
    std::lock_guard lk(mu);
    auto it = kioskCache.find(cacheKey);
    if (it != kioskCache.end()) entry = it->second;
  }
  int status = 0;
  std::string body;
  if (entry && !entry->forced) {
    status = entry->status;
    body = entry->body;
    if (now() - entry->fetched >= manifestTTL()) {
      refreshInBackground("kiosk|" + cacheKey,
                          [this, displayID, key, cacheKey] { fetchAndCacheKioskMenu(displayID, key, cacheKey); });
    }
  } else if (coreWorthTrying()) {
    auto answer = fetchAndCacheKioskMenu(displayID, key, cacheKey);
    if (answer) {
      status = answer->status;
      body = std::move(answer->body);
    } else if (entry) {
      status = entry->status;
      body = entry->body;
    } else {
      plainFail(w, 502, "could not reach CORE");
      return;
    }
  } else if (entry) {
    status = entry->status;
    body = entry->body;
  } else {
    plainFail(w, 502, "could not reach CORE: known offline");
    return;
  }
  if (status == 200) {
    if (auto menu = parseLastKnown(body)) {
      auto zone = menu->find("zoneId");
      if (zone != menu->end() && zone->is_string() && !zone->get<std::string>().empty()) {
        if (auto o = activeLocalOverrideForZone(zone->get<std::string>(), now())) {
          injectActive(*menu, *o);
          try {
            body = json::encode(json::Sorted(*menu));
          } catch (...) {
          }
        }
      }
    }
  }
  answerJSON(w, status, body);
}

std::optional<Relay::coreAnswer> Relay::fetchAndCacheKioskMenu(const std::string& displayID, const std::string& key,
                                                               const std::string& cacheKey) {
  httpclient::Request req;
  req.url = CoreURL + "/api/v2/displays/" + pathEscape(displayID) + "/kiosk-menu";
  req.headers.set("X-Display-Key", key);
  auto answer = liveCallToCore(std::move(req));
  if (!answer) return std::nullopt;
  httpclient::Response& resp = *answer;
  if (resp.status == 200) {
    std::lock_guard lk(mu);
    kioskCache[cacheKey] = cachedManifest{200, resp.body, now(), false};
  } else if (resp.status == 401 || resp.status == 403 || resp.status == 404) {
    // A rotated or revoked key stops working on the LAN at once.
    std::lock_guard lk(mu);
    kioskCache.erase(cacheKey);
  }
  return coreAnswer{resp.status, resp.body};
}

}  // namespace velora::halvo
