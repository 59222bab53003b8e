// The manifest road: a screen's manifest from the pre-cached entry, the
// live cache of CORE's recent answers, or CORE itself.
#include "halvo/manifest_road.hpp"

#include <openssl/crypto.h>

#include "halvo/catalog.hpp"
#include "halvo/kiosks.hpp"
#include "halvo/link.hpp"
#include "halvo/media_cache.hpp"
#include "halvo/refusal.hpp"
#include "halvo/state_files.hpp"
#include "halvo/warmer.hpp"
#include "http/http.hpp"
#include "logging/logging.hpp"
#include "tasks/task_group.hpp"

namespace velora::halvo {

namespace {
std::string liveKeyOf(const std::string& displayID, const std::string& key) { return displayID + "|" + key; }
bool sameText(std::string_view a, std::string_view b) {
  // The sizes are compared first because CRYPTO_memcmp reads the given length from both sides; its
  // time does not depend on where the texts differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

ManifestRoad::ManifestRoad(const Settings& settings, CoreLink& link, StateFiles& state, KioskOverrides& overrides,
                           MediaCache& media, Catalog& catalog, Warmer& warmer, tasks::TaskGroup& tasks)
    : settings_(settings),
      link_(link),
      state_(state),
      overrides_(overrides),
      media_(media),
      catalog_(catalog),
      warmer_(warmer),
      tasks_(tasks),
      gate_(settings) {}

// Empty both when no choice is active and when the catalog cannot build its manifest; callers then
// go on with the stored or live answer.
std::optional<std::string> ManifestRoad::localChoice(const std::string& zoneID, int slotNo) {
  // A local kiosk choice in the display's zone plays instead of CORE's.
  auto o = overrides_.activeForZone(zoneID, settings_.now());
  if (!o) return std::nullopt;
  return catalog_.synthesize(zoneID, slotNo, *o);
}

bool ManifestRoad::mayPlayLocalChoice(const std::string& zoneID, Clock::time_point now) const {
  auto o = overrides_.activeForZoneIfFree(zoneID, now);
  // Two layers of optional: an empty outer one means the record could not be read without waiting
  // and counts as yes; an outer one holding nothing means no choice and gives false; one holding a
  // choice gives true.
  return !o || *o;
}

std::optional<HeldAnswer> ManifestRoad::held(const std::string& displayID, const std::string& key) const {
  if (!validSegment(displayID)) return std::nullopt;
  const auto now = settings_.now();
  auto stored = state_.displayManifestIfFree(displayID);
  if (!stored) return std::nullopt;
  // The outer optional says whether the look-up could be made without waiting, the reference
  // inside whether an entry exists. Without an entry the live cache is asked, as serve does.
  if (const StoredManifestRef& entry = *stored) {
    const auto& rec = entry->record;
    if (!displayKeyMatches(key, rec.KeyHash) || mayPlayLocalChoice(rec.ZoneID, now)) return std::nullopt;
    return HeldAnswer{200, true, entry->served.at(now)};
  }
  std::shared_ptr<const LiveManifest> entry;
  {
    // Copying the pointer is enough: entries are replaced rather than changed, so this one stays
    // whole after the lock is gone.
    std::shared_lock lk(mu_);
    auto it = live_.find(liveKeyOf(displayID, key));
    if (it != live_.end()) entry = it->second;
  }
  // The same limit as in serveLive: at an age of exactly manifestTTL a refresh is due, so nothing
  // is given here and serve takes the longer way.
  if (!entry || entry->forced || now - entry->fetched >= settings_.manifestTTL()) return std::nullopt;
  const auto& zone = entry->served.zone();
  // Without both zone and slot serveLive cannot build a local choice either, so the live answer
  // may go out.
  if (zone && entry->served.slot() && mayPlayLocalChoice(*zone, now)) return std::nullopt;
  return HeldAnswer{entry->status, link_.online(), entry->served.at(now)};
}

void ManifestRoad::answer(http::ResponseWriter& w, const HeldAnswer& a) {
  liveHeader(w, a.live);
  answerJSON(w, a.status, a.body);
}

void ManifestRoad::serve(http::ResponseWriter& w, http::Request& r, const std::string& displayID) {
  answeringRefusals(w, [&] {
    const std::string key = r.header("X-Display-Key");
    if (auto a = held(displayID, key)) {
      answer(w, *a);
      return;
    }
    // held gives nothing for an invalid id, so that case arrives here, before the id reaches a
    // look-up or a URL.
    if (!validSegment(displayID)) throw Refusal(RefusalKind::BadInput, "invalid display id");
    auto entry = state_.displayManifest(displayID);
    if (!entry) {
      serveLive(w, r, displayID, key);
      return;
    }
    liveHeader(w, true);
    const auto& rec = entry->record;
    if (!displayKeyMatches(key, rec.KeyHash)) {
      serveKeyMismatch(w, r, displayID, key, rec.ZoneID);
      return;
    }
    if (auto m = localChoice(rec.ZoneID, rec.SlotNo)) {
      answerJSON(w, 200, *m);
      return;
    }
    answerJSON(w, 200, entry->served.at(settings_.now()));
  });
}

void ManifestRoad::serveLive(http::ResponseWriter& w, const http::Request& r, const std::string& displayID,
                             const std::string& key) {
  const std::string liveKey = liveKeyOf(displayID, key);
  liveHeader(w, link_.online());
  std::shared_ptr<const LiveManifest> entry;
  {
    std::shared_lock lk(mu_);
    auto it = live_.find(liveKey);
    if (it != live_.end()) entry = it->second;
  }
  if (entry && entry->served.zone() && entry->served.slot()) {
    if (auto body = localChoice(*entry->served.zone(), *entry->served.slot())) {
      answerJSON(w, 200, *body);
      return;
    }
  }
  if (entry && !entry->forced) {
    answerJSON(w, entry->status, entry->served.at(settings_.now()));
    // The answer is already written, so the screen does not wait for the refresh. The strings are
    // captured by value because the task may outlive the request.
    if (settings_.now() - entry->fetched >= settings_.manifestTTL()) {
      refreshInBackground("manifest|" + liveKey,
                          [this, displayID, key](std::stop_token stop) { fetch(displayID, key, stop); });
    }
    return;
  }
  // "Known offline" does not latch: after a quiet spell one foreground
  // call is tried again.
  if (link_.worthTrying()) {
    // A display and key without any answer here: CORE's recent refusal is
    // given again, and calls for such pairs are limited.
    CoreGate::Admission admission;
    // Only a pair without an entry goes through the gate; a forced entry shows that an answer was
    // kept for this pair before. When pass gives false, nothing more is written here.
    if (!entry && !gate_.pass(w, admission, "manifest", displayID, key, r)) return;
    auto answer = fetch(displayID, key);
    // A call that got no answer leaves nothing noted, so an outage is not remembered as a refusal.
    if (answer && !entry) gate_.noteAnswer(admission, "manifest", displayID, key, answer->status, answer->body);
    if (answer) {
      liveHeader(w, true);
      answerJSON(w, answer->status, answer->body);
      return;
    }
    liveHeader(w, false);
    if (!entry) throw Refusal(RefusalKind::UpstreamUnreachable, "could not reach CORE");
    // A forced entry is still the fallback here, so after invalidate a screen gets its last
    // manifest while CORE cannot be reached.
    answerJSON(w, entry->status, entry->served.at(settings_.now()));
    return;
  }
  if (!entry) throw Refusal(RefusalKind::UpstreamUnreachable, "could not reach CORE: known offline");
  answerJSON(w, entry->status, entry->served.at(settings_.now()));
}

// Empty only when the link gave no answer; any status from CORE comes back as an answer.
// Foreground callers leave stop at its default, a token that can never be stopped.
std::optional<ManifestRoad::coreAnswer> ManifestRoad::fetch(const std::string& displayID, const std::string& key,
                                                            std::stop_token stop) {
  const std::string liveKey = liveKeyOf(displayID, key);
  httpclient::Request req;
  req.url = settings_.CoreURL + "/api/v2/displays/" + pathEscape(displayID) + "/manifest";
  req.headers.set("X-Display-Key", key);
  auto answer = link_.live(std::move(req), stop);
  if (!answer) return std::nullopt;
  httpclient::Response& resp = *answer;
  if (resp.status != 200) {
    if (resp.status == 401 || resp.status == 403 || resp.status == 404) {
      // A rotated or revoked key stops working on the LAN at once.
      std::lock_guard lk(mu_);
      live_.erase(liveKey);
    }
    return coreAnswer{resp.status, resp.body};
  }
  auto obj = parseLastKnown(resp.body);
  if (!obj) return coreAnswer{200, resp.body};
  media_.rewriteFileURLs(*obj);
  std::string body;
  try {
    body = json::encode(json::Sorted(*obj));
  } catch (...) {
    return coreAnswer{200, resp.body};
  }
  // Built before the lock is taken, so that held, running on the connection's own thread, waits
  // only for the swap of a pointer.
  auto e = std::make_shared<LiveManifest>(LiveManifest{200, ServedManifest(body), settings_.now(), false});
  {
    std::lock_guard lk(mu_);
    live_[liveKey] = std::move(e);
  }
  return coreAnswer{200, body};
}

void ManifestRoad::serveKeyMismatch(http::ResponseWriter& w, const http::Request& r, const std::string& displayID,
                                    const std::string& key, const std::string& zoneID) {
  // Without a key, or with the link down, there is nothing CORE could be asked, so the 401 comes
  // before the gate is touched.
  if (key.empty() || !link_.online()) throw Refusal(RefusalKind::Unauthorized, kUnknownDisplayKey);
  auto admission = gate_.admit("manifest", displayID, key, r);
  if (admission.kind == CoreGate::Admission::Remembered) throw Refusal(RefusalKind::Unauthorized, kUnknownDisplayKey);
  // The box cannot ask CORE now: the screen is told to try again rather
  // than that its key is refused.
  if (!admission.call()) throw CoreGate::refusalOf(admission);
  auto answer = fetch(displayID, key);
  if (answer) gate_.noteAnswer(admission, "manifest", displayID, key, answer->status, answer->body);
  // A missing answer, another status and an unreadable 200 all end in the same 401, so only a
  // manifest CORE gave for this key counts as proof.
  if (!answer || answer->status != 200 || !parseLastKnown(answer->body))
    throw Refusal(RefusalKind::Unauthorized, kUnknownDisplayKey);
  // CORE took the key: the stored hash is out of date.
  refreshInBackground("rewarm|" + zoneID,
                      [this, zoneID](std::stop_token stop) { warmer_.rewarmZoneManifests(zoneID, stop); });
  answerJSON(w, 200, answer->body);
}

std::optional<std::string> ManifestRoad::zoneOf(const std::string& displayID, const std::string& key) const {
  if (auto e = state_.displayManifest(displayID)) {
    // A display that the pre-cache holds is known by its current key hash
    // alone: a key that CORE has since rotated away is not taken from an
    // older live answer or choice.
    if (!displayKeyMatches(key, e->record.KeyHash) || e->record.ZoneID.empty()) return std::nullopt;
    return e->record.ZoneID;
  }
  std::shared_ptr<const LiveManifest> live;
  {
    std::shared_lock lk(mu_);
    auto it = live_.find(liveKeyOf(displayID, key));
    if (it != live_.end()) live = it->second;
  }
  // Neither age nor the forced mark is looked at: a stale entry still names the zone for this
  // exact key.
  if (live && live->served.zone()) return *live->served.zone();
  auto rec = overrides_.find(displayID);
  // The empty key is ruled out first, as it would equal a record whose DisplayKey is empty.
  if (rec && !key.empty() && sameText(rec->DisplayKey, key) && !rec->ZoneID.empty()) return rec->ZoneID;
  return std::nullopt;
}

void ManifestRoad::invalidate() {
  const auto old = settings_.now() - std::chrono::hours(8760);
  std::lock_guard lk(mu_);
  for (auto& [k, e] : live_) {
    // Readers may hold the old entry without the lock, so it is copied and the pointer replaced;
    // the body stays for the time CORE cannot be reached.
    auto stale = std::make_shared<LiveManifest>(*e);
    stale->fetched = old;
    stale->forced = true;
    e = std::move(stale);
  }
}

void ManifestRoad::remember(const std::string& displayID, const std::string& key, int status, const std::string& body,
                            Clock::time_point fetched) {
  auto e = std::make_shared<LiveManifest>(LiveManifest{status, ServedManifest(body), fetched, false});
  std::lock_guard lk(mu_);
  live_[liveKeyOf(displayID, key)] = std::move(e);
}

std::optional<LiveManifest> ManifestRoad::liveEntry(const std::string& displayID, const std::string& key) const {
  std::shared_lock lk(mu_);
  auto it = live_.find(liveKeyOf(displayID, key));
  if (it == live_.end()) return std::nullopt;
  return *it->second;
}

std::size_t ManifestRoad::liveCount() const {
  std::shared_lock lk(mu_);
  return live_.size();
}

void ManifestRoad::mediaNames(std::set<std::string>& out) const {
  std::shared_lock lk(mu_);
  // Stale entries are included because they may still be served. Names are added to what out
  // already holds.
  for (const auto& [k, e] : live_) MediaCache::namesInText(e->served.text(), out);
}

void ManifestRoad::refreshInBackground(const std::string& key, std::function<void(std::stop_token)> work) {
  if (!refreshing_.insert(key)) return;
  refreshes_.add();
  const bool started = tasks_.start([this, key, work = std::move(work)](std::stop_token stop) {
    try {
      work(stop);
    } catch (...) {
    }
    refreshing_.erase(key);
    refreshes_.done();
  });
  // The task did not start, so its clean-up will not run: without these two calls the key would
  // stay taken and waitRefreshes would wait for good.
  if (!started) {
    refreshing_.erase(key);
    refreshes_.done();
  }
}

void ManifestRoad::waitRefreshes() { refreshes_.wait(); }

}  // namespace velora::halvo
