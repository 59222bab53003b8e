// The kiosk menu relay: a kiosk's menu from the menu pre-cached for its
// zone, else from a short-lived cache of CORE's answer or CORE itself; a
// choice the box plays itself shows as the menu's "active" member.
#include "halvo/kiosks.hpp"
#include "halvo/link.hpp"
#include "halvo/manifest_road.hpp"
#include "halvo/refusal.hpp"
#include "halvo/state_files.hpp"
#include "http/http.hpp"
#include "logging/logging.hpp"

namespace velora::halvo {

namespace {
// Sets the menu object's "active" member from a local choice.
void injectActive(json::Value& menu, const localKioskOverride& o) {
  json::Value active = json::Value::object();
  active["endsAt"] = rfc3339(o.EndsAtUTC);
  active["programId"] = o.ProgramID;
  active["programTitle"] = o.ProgramTitle;
  menu["active"] = std::move(active);
}
}  // namespace

// Marks the entries instead of erasing them, so serveMenuLive can still answer from one when CORE
// gives no answer. The forced flag is what makes the next request fetch first: an old fetch time
// alone would still serve the kept menu and refresh it behind the answer.
void Kiosks::invalidateMenus() {
  const auto old = settings_.now() - std::chrono::hours(8760);
  std::lock_guard lk(menusMu_);
  for (auto& [k, e] : menus_) {
    e.fetched = old;
    e.forced = true;
  }
}

void Kiosks::serveMenu(http::ResponseWriter& w, http::Request& r, const std::string& displayID) {
  answeringRefusals(w, [&] {
    const std::string key = r.header("X-Display-Key");
    if (!validSegment(displayID)) throw Refusal(RefusalKind::BadInput, "invalid display id");
    auto stored = state_.displayManifest(displayID);
    // Without a stored manifest there is no key hash to check against, so the live path lets CORE
    // judge the key.
    if (!stored) return serveMenuLive(w, r, displayID, key);
    const auto& entry = stored->record;
    liveHeader(w, true);
    if (!displayKeyMatches(key, entry.KeyHash)) throw Refusal(RefusalKind::Unauthorized, kUnknownDisplayKey);
    auto zoneMenu = state_.zoneKioskMenu(entry.ZoneID);
    if (!zoneMenu) return serveMenuLive(w, r, displayID, key);
    // A zone's menu belongs to one display. Another display of the same zone is refused even
    // though its key matched above.
    if (!zoneMenu->HasKiosk || zoneMenu->KioskDisplayID != displayID)
      throw Refusal(RefusalKind::Forbidden, "this display is not set up as a touch kiosk");
    auto menu = parseLastKnown(zoneMenu->Menu);
    if (!menu) return serveMenuLive(w, r, displayID, key);
    // The choice goes into the copy parsed for this request, not into the stored menu, so a choice
    // that ends is gone from the next answer without any rewriting.
    if (auto o = overrides_.activeForZone(entry.ZoneID, settings_.now())) injectActive(*menu, *o);
    std::string body;
    try {
      body = json::encode(json::Sorted(*menu));
    } catch (...) {
      throw Refusal(RefusalKind::Failed, "could not encode kiosk menu");
    }
    answerJSON(w, 200, body);
  });
}

void Kiosks::serveMenuLive(http::ResponseWriter& w, const http::Request& r, const std::string& displayID,
                           const std::string& key) {
  // The key is part of the cache key, so a menu CORE gave for one key is not served to a request
  // that brings another.
  const std::string cacheKey = displayID + "|" + key;
  liveHeader(w, link_.online());
  std::optional<cachedManifest> entry;
  {
    // The entry is copied out and the lock released before any fetch, because fetchMenu takes
    // menusMu_ itself.
    std::lock_guard lk(menusMu_);
    auto it = menus_.find(cacheKey);
    if (it != menus_.end()) entry = it->second;
  }
  int status = 0;
  std::string body;
  if (entry && !entry->forced) {
    status = entry->status;
    body = entry->body;
    // An entry past its time is still served at once and the refresh helps later requests. With a
    // limit of 60 seconds, a menu 90 seconds old is answered now and fetched again in the
    // background.
    if (settings_.now() - entry->fetched >= settings_.manifestTTL()) {
      road_.refreshInBackground("kiosk|" + cacheKey, [this, displayID, key, cacheKey](std::stop_token stop) {
        fetchMenu(displayID, key, cacheKey, stop);
      });
    }
  } else if (link_.worthTrying()) {
    // A display and key the box knows nothing of go through the gate.
    const bool unknown = !entry && !road_.zoneOf(displayID, key);
    CoreGate::Admission admission;
    if (unknown && !road_.gate().pass(w, admission, "kiosk-menu", displayID, key, r)) return;
    auto answer = fetchMenu(displayID, key, cacheKey);
    if (answer && unknown)
      road_.gate().noteAnswer(admission, "kiosk-menu", displayID, key, answer->status, answer->body);
    // Whatever status CORE answers is passed on, a 500 as well. The kept entry stands in only when
    // there was no answer at all.
    if (answer) {
      status = answer->status;
      body = std::move(answer->body);
    } else if (entry) {
      status = entry->status;
      body = entry->body;
    } else {
      throw Refusal(RefusalKind::UpstreamUnreachable, "could not reach CORE");
    }
  } else if (entry) {
    status = entry->status;
    body = entry->body;
  } else {
    throw Refusal(RefusalKind::UpstreamUnreachable, "could not reach CORE: known offline");
  }
  if (status == 200) {
    // The zone comes from the menu itself, since this path may know no other record of the
    // display. The cached body stays as CORE sent it.
    if (auto menu = parseLastKnown(body)) {
      auto zone = menu->find("zoneId");
      if (zone != menu->end() && zone->is_string() && !zone->get<std::string>().empty()) {
        if (auto o = overrides_.activeForZone(zone->get<std::string>(), settings_.now())) {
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

std::optional<Kiosks::coreAnswer> Kiosks::fetchMenu(const std::string& displayID, const std::string& key,
                                                    const std::string& cacheKey, std::stop_token stop) {
  httpclient::Request req;
  req.url = settings_.CoreURL + "/api/v2/displays/" + pathEscape(displayID) + "/kiosk-menu";
  req.headers.set("X-Display-Key", key);
  auto answer = link_.live(std::move(req), stop);
  if (!answer) return std::nullopt;
  httpclient::Response& resp = *answer;
  // Only a 200 is stored, which also lifts the forced mark. A status such as 500 leaves the
  // earlier entry in place for a time when CORE cannot be reached.
  if (resp.status == 200) {
    std::lock_guard lk(menusMu_);
    menus_[cacheKey] = cachedManifest{200, resp.body, settings_.now(), false};
  } else if (resp.status == 401 || resp.status == 403 || resp.status == 404) {
    // A rotated or revoked key stops working on the LAN at once.
    std::lock_guard lk(menusMu_);
    menus_.erase(cacheKey);
  }
  return coreAnswer{resp.status, resp.body};
}

}  // namespace velora::halvo
