// The manifest relay: a screen's manifest from the pre-cached entry, the
// live cache of CORE's recent answers, or CORE itself.
#include "halvo/halvo.hpp"
#include "logging/logging.hpp"

namespace velora::halvo {

namespace {
void answerJSON(http::ResponseWriter& w, int status, std::string_view body) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  w.write(body);
}
// The "zoneId" (a non-empty text) and "slotNo" (a number, cut to an
// integer) of a cached manifest.
std::optional<std::pair<std::string, int>> zoneAndSlot(std::string_view body) {
  auto m = parseLastKnown(body);
  if (!m) return std::nullopt;
  auto zone = m->find("zoneId");
  auto slot = m->find("slotNo");
  if (zone == m->end() || !zone->is_string() || zone->get<std::string>().empty()) return std::nullopt;
  if (slot == m->end() || !slot->is_number()) return std::nullopt;
  const double d = slot->get<double>();
  // Both comparisons are false for NaN, so the negated form turns it away too. Inside the range
  // the cast to int is defined and drops the fraction: 3.9 gives slot 3, while 1e9 itself gives
  // nothing.
  if (!(d > -1e9 && d < 1e9)) return std::nullopt;
  return std::pair<std::string, int>(zone->get<std::string>(), static_cast<int>(d));
}
}  // namespace

void Relay::ServeManifest(http::ResponseWriter& w, http::Request& r, const std::string& displayID) {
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
  if (!entry) {
    serveManifestLive(w, r, displayID, key);
    return;
  }
  liveHeader(w, true);
  // The key is compared before a manifest is chosen, so neither the stored one nor a local choice
  // is picked here on a wrong key.
  if (!displayKeyMatches(key, entry->KeyHash)) {
    servePrecachedKeyMismatch(w, displayID, key, entry->ZoneID);
    return;
  }
  if (auto o = activeLocalOverrideForZone(entry->ZoneID, now())) {
    if (auto m = synthesizeManifest(entry->ZoneID, entry->SlotNo, *o)) {
      answerJSON(w, 200, *m);
      return;
    }
  }
  answerJSON(w, 200, freshenServerTime(entry->Manifest, now()));
}

void Relay::serveManifestLive(http::ResponseWriter& w, http::Request&, const std::string& displayID,
                              const std::string& key) {
  // The key is part of the cache key, so an answer CORE gave for one key is not found under
  // another: display d1 with keys k1 and k2 has the separate entries d1|k1 and d1|k2.
  const std::string liveKey = displayID + "|" + key;
  liveHeader(w, coreOnline.load());
  std::optional<cachedManifest> entry;
  {
    std::lock_guard lk(mu);
    auto it = cache.find(liveKey);
    if (it != cache.end()) entry = it->second;
  }
  if (entry) {
    // A local kiosk choice in the display's zone plays instead of CORE's.
    if (auto where = zoneAndSlot(entry->body)) {
      if (auto o = activeLocalOverrideForZone(where->first, now())) {
        if (auto body = synthesizeManifest(where->first, where->second, *o)) {
          answerJSON(w, 200, *body);
          return;
        }
      }
    }
  }
  // A cached answer is given at once whatever its age, and only then is its age looked at. With a
  // lifetime of 30 seconds, an entry 45 seconds old still goes out here, and a later request gets
  // the refreshed one. A forced entry skips this branch.
  if (entry && !entry->forced) {
    answerJSON(w, entry->status, freshenServerTime(entry->body, now()));
    if (now() - entry->fetched >= manifestTTL()) {
      refreshInBackground("manifest|" + liveKey,
                          [this, displayID, key, liveKey] { fetchAndCacheManifest(displayID, key, liveKey); });
    }
    return;
  }
  bool tryCore = coreOnline.load();
  if (!tryCore) {
    // "Known offline" does not latch: after a quiet spell one foreground
    // call is tried again.
    const auto last = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(lastFailureNs_.load())));
    if (now() - last > OfflineRetryAfter) tryCore = true;
  }
  if (tryCore) {
    auto answer = fetchAndCacheManifest(displayID, key, liveKey);
    // Any status counts as an answer, so a 404 from CORE is passed on even where a forced entry
    // exists; only a call without an answer falls back to that entry.
    if (answer) {
      liveHeader(w, true);
      answerJSON(w, answer->status, answer->body);
      return;
    }
    liveHeader(w, false);
    if (!entry) {
      plainFail(w, 502, "could not reach CORE");
      return;
    }
    answerJSON(w, entry->status, freshenServerTime(entry->body, now()));
    return;
  }
  if (!entry) {
    plainFail(w, 502, "could not reach CORE: known offline");
    return;
  }
  answerJSON(w, entry->status, freshenServerTime(entry->body, now()));
}

std::optional<Relay::coreAnswer> Relay::fetchAndCacheManifest(const std::string& displayID, const std::string& key,
                                                              const std::string& liveKey) {
  httpclient::Request req;
  req.url = CoreURL + "/api/v2/displays/" + pathEscape(displayID) + "/manifest";
  req.headers.set("X-Display-Key", key);
  auto answer = liveCallToCore(std::move(req));
  if (!answer) return std::nullopt;
  httpclient::Response& resp = *answer;
  if (resp.status != 200) {
    // Other failures, such as a 500, leave the cached entry in place.
    if (resp.status == 401 || resp.status == 403 || resp.status == 404) {
      // A rotated or revoked key stops working on the LAN at once.
      std::lock_guard lk(mu);
      cache.erase(liveKey);
    }
    return coreAnswer{resp.status, resp.body};
  }
  auto obj = parseLastKnown(resp.body);
  // A 200 whose body cannot be parsed is handed on unchanged and not cached, so an earlier entry
  // stays.
  if (!obj) return coreAnswer{200, resp.body};
  rewriteFileURLs(*obj);
  std::string body;
  try {
    body = json::encode(json::Sorted(*obj));
  } catch (...) {
    return coreAnswer{200, resp.body};
  }
  {
    std::lock_guard lk(mu);
    // A fresh answer also clears the forced mark, and its lifetime counts from here, after the
    // call, not from when it began.
    cache[liveKey] = cachedManifest{200, body, now(), false};
  }
  return coreAnswer{200, body};
}

void Relay::refreshInBackground(const std::string& key, std::function<void()> work) {
  if (!backgroundRefreshing.insert(key)) return;
  // Counted before the thread exists, so waitBackground cannot miss it.
  background_.add();
  std::thread([this, key, work = std::move(work)] {
    // An exception leaving a thread function would end the process.
    try {
      work();
    } catch (...) {
    }
    // The key is released before done, so after waitBackground the same refresh can be started
    // again.
    backgroundRefreshing.erase(key);
    background_.done();
  }).detach();
}

void Relay::waitBackground() { background_.wait(); }

}  // namespace velora::halvo
