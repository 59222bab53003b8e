// Local kiosk overrides: the box's own record of each kiosk display's
// choice (or of a stop CORE has not taken yet), kept in a state file,
// replayed to CORE when the upstream stream connects, and ended by a
// watcher when its time is up.
#include <algorithm>
#include <condition_variable>
#include <thread>

#include "halvo/halvo.hpp"
#include "logging/logging.hpp"

namespace velora::halvo {

namespace {
constexpr std::string_view kReloadImmediate = R"({"immediate":true})";
}  // namespace

bool Relay::coreWorthTrying() {
  if (coreOnline.load()) return true;
  // "Known offline" does not latch: after a quiet spell CORE is tried again.
  const auto last =
      Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(lastFailureNs_.load())));
  return now() - last > OfflineRetryAfter;
}

void Relay::setLocalKioskOverride(const std::string& displayID, overrideRef rec) {
  std::lock_guard lk(kioskMu);
  kioskOverrides[displayID] = std::move(rec);
  saveKioskStateLocked();
}

void Relay::clearLocalKioskOverride(const std::string& displayID) {
  std::lock_guard lk(kioskMu);
  if (kioskOverrides.erase(displayID) == 0) return;
  saveKioskStateLocked();
}

bool Relay::clearIfStillCurrent(const std::string& displayID, const overrideRef& rec) {
  if (!rec) return false;
  std::lock_guard lk(kioskMu);
  auto it = kioskOverrides.find(displayID);
  if (it == kioskOverrides.end() || it->second != rec) return false;
  kioskOverrides.erase(it);
  saveKioskStateLocked();
  return true;
}

std::map<std::string, Relay::overrideRef> Relay::kioskOverridesSnapshot() {
  std::lock_guard lk(kioskMu);
  return kioskOverrides;
}

std::int64_t Relay::replayMinutes(Clock::duration left) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(left).count();
  return std::clamp<std::int64_t>(minutes, 1, kMaxKioskMinutes);
}

void Relay::reconcileKioskOverrides() {
  const auto t = now();
  for (const auto& [displayID, rec] : kioskOverridesSnapshot()) {
    if (!rec) continue;
    if (rec->PendingStop) {
      forwardStopAndComplete(displayID, rec, false);
      continue;
    }
    if (!(rec->EndsAtUTC > t)) {
      // Ended while nobody looked; CORE's own entry ends by itself.
      clearIfStillCurrent(displayID, rec);
      continue;
    }
    json::Value body = json::Value::object();
    body["durationMinutes"] = replayMinutes(rec->EndsAtUTC - t);
    body["programId"] = rec->ProgramID;
    auto answer = forwardKioskWrite(displayID, "kiosk-select", rec->DisplayKey, false, json::encode(body));
    if (!answer) continue;  // tried again at the next connect
    const bool taken = answer->status >= 200 && answer->status < 300;
    if (taken) {
      logging::info("HALVO: reconciled an offline kiosk selection for display {} with CORE", displayID);
    } else {
      logging::info("HALVO: dropping an offline kiosk selection for display {} -- CORE refused the replay with status {}",
                    displayID, answer->status);
    }
    if (!clearIfStillCurrent(displayID, rec)) {
      logging::info("HALVO: offline kiosk-select replay for display {} superseded by a newer decision -- leaving it alone",
                    displayID);
    } else if (!taken) {
      // CORE pushes a reload for a choice it takes; for a refused one the
      // zone's displays leave the choice here.
      notifyZoneReload(rec->ZoneID);
    }
  }
}

void Relay::requestReconcile() {
  {
    std::lock_guard lk(reconcileMu_);
    if (reconcileRunning_) {
      reconcileAgain_ = true;  // records may have changed since it began
      return;
    }
    reconcileRunning_ = true;
  }
  background_.add();
  std::thread([this] {
    for (;;) {
      try {
        reconcileKioskOverrides();
      } catch (const std::exception& e) {
        logging::info("HALVO: kiosk override replay: {}", e.what());
      }
      std::lock_guard lk(reconcileMu_);
      if (!reconcileAgain_) {
        reconcileRunning_ = false;
        break;
      }
      reconcileAgain_ = false;
    }
    background_.done();
  }).detach();
}

void Relay::dropRefusedChoice(const std::string& displayID, const overrideRef& rec) {
  if (clearIfStillCurrent(displayID, rec)) notifyZoneReload(rec->ZoneID);
}

bool Relay::manifestShowsLocalKioskChoice(const std::string& zoneID, const json::Value& manifest) {
  if (!manifest.is_object()) return false;
  auto res = manifest.find("resolution");
  if (res == manifest.end() || !res->is_object()) return false;
  auto source = res->find("source");
  if (source == res->end() || !source->is_string() || source->get<std::string>() != "override") return false;
  std::string program;
  if (auto p = res->find("programId"); p != res->end() && p->is_string()) program = p->get<std::string>();
  const auto t = now();
  for (const auto& [displayID, rec] : kioskOverridesSnapshot()) {
    if (!rec || rec->ZoneID != zoneID) continue;
    // CORE still plays what was stopped here until the stop reaches it.
    if (rec->PendingStop) return true;
    // A choice the box synthesizes itself; one it cannot build plays from
    // CORE's manifests.
    if (rec->EndsAtUTC > t && !program.empty() && rec->ProgramID == program && catalogEntry(zoneID, program))
      return true;
  }
  return false;
}

bool Relay::forwardStopAndComplete(const std::string& displayID, const overrideRef& rec, bool onlyWhenOnline) {
  if (!rec) return false;
  auto answer = forwardKioskWrite(displayID, "kiosk-stop", rec->DisplayKey, onlyWhenOnline, std::nullopt);
  if (!answer) return false;
  if (answer->status >= 200 && answer->status < 300) {
    logging::info("HALVO: kiosk-stop for display {} confirmed by CORE", displayID);
  } else {
    logging::info("HALVO: kiosk-stop for display {} rejected by CORE with status {} -- dropping it locally", displayID,
                  answer->status);
  }
  completeStopReconciliation(displayID, rec);
  return true;
}

std::optional<Relay::forwardedResponse> Relay::forwardKioskWrite(const std::string& displayID, std::string_view route,
                                                                 const std::string& key, bool onlyWhenOnline,
                                                                 const std::optional<std::string>& body) {
  if (onlyWhenOnline && !coreWorthTrying()) return std::nullopt;
  if (!validSegment(displayID)) return std::nullopt;
  httpclient::Request req;
  req.method = "POST";
  req.url = CoreURL + "/api/v2/displays/" + pathEscape(displayID) + "/" + std::string(route);
  req.headers.set("X-Display-Key", key);
  if (body) {
    req.headers.set("Content-Type", "application/json");
    req.body = *body;
  }
  auto resp = liveCallToCore(std::move(req));
  if (!resp) return std::nullopt;
  return forwardedResponse{resp->status, resp->body, resp->headers.value("Content-Type")};
}

// Nothing here waits for CORE: the displays reload at once (to what the
// box holds without the choice), and the zone's manifests are fetched again
// by the warm task, which tells the displays to reload once more when they
// changed.
void Relay::completeStopReconciliation(const std::string& displayID, const overrideRef& rec) {
  if (!clearIfStillCurrent(displayID, rec)) return;
  invalidateCache();
  if (rec->ZoneID.empty()) return;
  auto [id, key] = identity();
  if (id.empty() || key.empty()) return;
  notifyZoneReload(rec->ZoneID);
  requestZoneWarm(rec->ZoneID);
}

void Relay::RunKioskOverrideExpiryWatcher(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  while (!stop.stop_requested()) {
    if (cv.wait_for(lk, stop, KioskWatchInterval, [] { return false; })) break;
    if (stop.stop_requested()) break;
    lk.unlock();
    try {
      expireNaturallyEndedOverrides();
    } catch (const std::exception& e) {
      logging::info("HALVO: kiosk override watcher: {}", e.what());
    }
    lk.lock();
  }
}

void Relay::expireNaturallyEndedOverrides() {
  const auto t = now();
  for (const auto& [displayID, rec] : kioskOverridesSnapshot()) {
    if (!rec || rec->PendingStop || rec->EndsAtUTC > t) continue;
    logging::info("HALVO: local kiosk override for display {} ended naturally -- refreshing its zone", displayID);
    completeStopReconciliation(displayID, rec);
  }
}

void Relay::notifyZoneReload(const std::string&) {
  // The local streams are keyed by display; every display of the box
  // reloads, which covers the zone's.
  if (Hub) Hub->Broadcast("reload", std::string(kReloadImmediate));
}

}  // namespace velora::halvo
