// The pre-cache warmer: for every zone the box serves it keeps the layout,
// one ready manifest per display, the kiosk menu, the kiosk programs and
// their media, so that the screens play on while CORE cannot be reached.
#include <condition_variable>
#include <thread>

#include "halvo/halvo.hpp"
#include "logging/logging.hpp"

namespace velora::halvo {

namespace fs = std::filesystem;

json::Value Relay::halvoGet(const std::string& path, std::optional<Duration> timeout) {
  httpclient::Request req;
  req.url = CoreURL + path;
  setHalvoAuth(req);
  httpclient::CallOptions call;
  call.maxBody = MaxCoreBody;
  call.followRedirects = false;
  call.timeout = timeout;
  httpclient::Response resp;
  try {
    resp = Client->send(req, call);
  } catch (const std::exception&) {
    noteCoreUnreachable();
    throw;  // transport failures pass unchanged
  }
  noteCoreAnswered();
  if (resp.status != 200) throw std::runtime_error(fmt::format("{}: status {}", path, resp.status));
  if (resp.truncated) throw std::runtime_error(fmt::format("{}: answer larger than {} bytes", path, MaxCoreBody));
  auto v = json::Value::parse(resp.body, nullptr, false);
  if (v.is_discarded()) throw std::runtime_error(path + ": answer is not JSON");
  return v;
}

void Relay::RunPreCacheWarmer(std::stop_token stop) {
  // The state files were read before the server listened (loadState), so
  // nothing a screen or kiosk changed since is overwritten here.
  const Duration every = PreCacheInterval.count() > 0 ? PreCacheInterval : Duration(300000);
  std::mutex m;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    requestWarmPass();
    next += every;
    const auto t = std::chrono::steady_clock::now();
    while (next <= t) next += every;
    std::unique_lock lk(m);
    cv.wait_until(lk, stop, next, [] { return false; });
  }
}

// One task runs the passes, one at a time: the zones asked for first (a
// zone's manifests only, under the live time-out), then a full pass when one
// is asked for.
void Relay::requestWarmPass() {
  {
    std::lock_guard lk(warmMu_);
    if (warmRunning_) {
      warmPending_ = true;  // one more pass once the running one ends
      return;
    }
    warmRunning_ = true;
  }
  startWarmTask({});
}

void Relay::requestZoneWarm(const std::string& zoneID) {
  {
    std::lock_guard lk(warmMu_);
    if (warmRunning_) {
      warmZonesPending_.insert(zoneID);
      return;
    }
    warmRunning_ = true;
  }
  startWarmTask({zoneID});
}

// first: the zones of the first job; none: a full pass.
void Relay::startWarmTask(std::set<std::string> first) {
  background_.add();
  std::thread([this, zones = std::move(first)]() mutable {
    for (bool taken = true;; taken = false) {
      if (!taken) {
        std::lock_guard lk(warmMu_);
        zones.clear();
        if (!warmZonesPending_.empty()) {
          zones.swap(warmZonesPending_);
        } else if (warmPending_) {
          warmPending_ = false;
        } else {
          warmRunning_ = false;
          warmCv_.notify_all();
          break;
        }
      }
      try {
        if (zones.empty()) {
          WarmOnce();
        } else {
          for (const auto& z : zones) {
            bool changed = false;
            {
              std::lock_guard pass(passMu_);
              changed = warmZoneManifests(z, LiveCallTimeout);
            }
            if (changed) notifyZoneReload(z);
          }
        }
      } catch (const std::exception& e) {
        logging::info("HALVO: pre-cache: pass failed: {}", e.what());
      }
    }
    background_.done();
  }).detach();
}

void Relay::waitWarmPasses() {
  std::unique_lock lk(warmMu_);
  warmCv_.wait(lk, [&] { return !warmRunning_ && !warmPending_ && warmZonesPending_.empty(); });
}

void Relay::WarmOnce() {
  std::lock_guard pass(passMu_);
  std::vector<std::string> zones;
  try {
    auto v = halvoGet("/api/v2/halvo/zones");
    if (v.is_object() && v.contains("zoneIds") && v["zoneIds"].is_array())
      for (const auto& z : v["zoneIds"])
        if (z.is_string()) zones.push_back(z.get<std::string>());
  } catch (const std::exception& e) {
    logging::info("HALVO: pre-cache: could not learn this box's zones (will retry): {}", e.what());
    return;
  }
  {
    std::lock_guard lk(zonesSeenMu_);
    zonesSeen_ = std::set<std::string>(zones.begin(), zones.end());
  }
  for (const auto& z : zones) warmZone(z);
  const std::set<std::string> listed(zones.begin(), zones.end());
  {
    std::lock_guard lk(displayMu);
    bool dropped = false;
    for (auto it = displayManifests.begin(); it != displayManifests.end();) {
      if (!listed.count(it->second.ZoneID)) {
        it = displayManifests.erase(it);
        dropped = true;
      } else {
        ++it;
      }
    }
    if (dropped) saveLocalJSON(statePath(kDisplayManifestsFile), json::Value(displayManifests));
  }
  {
    std::lock_guard lk(zoneKioskMu);
    bool dropped = false;
    for (auto it = zoneKioskMenus.begin(); it != zoneKioskMenus.end();) {
      if (!listed.count(it->first)) {
        it = zoneKioskMenus.erase(it);
        dropped = true;
      } else {
        ++it;
      }
    }
    if (dropped) saveLocalJSON(statePath(kZoneKioskMenusFile), json::Value(zoneKioskMenus));
  }
  logging::info("HALVO: pre-cache: pass over {} zone(s) done", zones.size());
}

void Relay::warmZone(const std::string& zoneID) {
  if (!validSegment(zoneID)) {
    logging::info("HALVO: pre-cache: zone {:?} skipped: not a usable ID", zoneID);
    return;
  }
  try {
    auto v = halvoGet("/api/v2/halvo/zones/" + pathEscape(zoneID) + "/layout");
    zoneLayout l;
    json::readValue(v, l);
    setZoneLayout(zoneID, l);
  } catch (const std::exception& e) {
    logging::info("HALVO: pre-cache: zone {} layout: {}", zoneID, e.what());
  }
  warmZoneManifests(zoneID);
  warmZoneKioskMenu(zoneID);
  std::vector<std::string> programs;
  try {
    auto v = halvoGet("/api/v2/halvo/zones/" + pathEscape(zoneID) + "/kiosk-programs");
    if (v.is_object() && v.contains("programIds") && !v["programIds"].is_null()) json::read(v, "programIds", programs);
    setZoneProgramIDs(zoneID, programs);
  } catch (const std::exception& e) {
    logging::info("HALVO: pre-cache: zone {}: {}", zoneID, e.what());
    return;
  }
  for (const auto& p : programs) {
    programSnapshot snap;
    try {
      if (!validSegment(p)) throw std::runtime_error("not a usable program ID");
      auto v = halvoGet("/api/v2/programs/" + pathEscape(p) + "/manifest-files");
      json::readValue(v, snap);
    } catch (const std::exception& e) {
      logging::info("HALVO: pre-cache: program {}: {}", p, e.what());
      continue;
    }
    setCatalogEntry(zoneID, p, snap);
    for (const auto& f : snap.Files) {
      const std::string err = ensureCached(f.Checksum, f.URL);
      if (!err.empty()) logging::info("HALVO: pre-cache: file {}: {}", f.Checksum, err);
    }
    for (const auto& f : snap.WallSourceFiles) {
      const std::string err = ensureCached(f.Checksum, f.URL);
      if (!err.empty()) logging::info("HALVO: pre-cache: wall source {}: {}", f.Checksum, err);
    }
  }
  warmWallTiles(zoneID);
}

bool Relay::warmZoneManifests(const std::string& zoneID, std::optional<Duration> timeout) {
  json::Value v;
  try {
    if (!validSegment(zoneID)) throw std::runtime_error("not a usable zone ID");
    v = halvoGet("/api/v2/halvo/zones/" + pathEscape(zoneID) + "/manifests", timeout);
  } catch (const std::exception& e) {
    logging::info("HALVO: pre-cache: zone {} manifests: {}", zoneID, e.what());
    return false;
  }
  std::set<std::string> seen, keepStored;
  std::map<std::string, precacheDisplayManifest> fresh;
  if (v.is_object() && v.contains("displays") && v["displays"].is_array()) {
    for (const auto& d : v["displays"]) {
      if (!d.is_object() || !d.contains("displayId") || !d["displayId"].is_string()) continue;
      const std::string id = d["displayId"].get<std::string>();
      seen.insert(id);
      auto m = d.find("manifest");
      if (m == d.end() || !m->is_object()) continue;  // the stored one, if any, stays
      json::Value manifest = *m;
      // While the box plays a kiosk choice itself, or a stop made on the LAN
      // has not reached CORE, CORE's manifest of that choice is not what the
      // zone falls back to once the choice ends here.
      if (manifestShowsLocalKioskChoice(zoneID, manifest)) keepStored.insert(id);
      rewriteFileURLs(manifest);
      precacheDisplayManifest e;
      e.ZoneID = zoneID;
      if (auto s = d.find("slotNo"); s != d.end() && s->is_number()) e.SlotNo = s->get<int>();
      if (auto k = d.find("keyHash"); k != d.end() && k->is_string()) e.KeyHash = k->get<std::string>();
      try {
        e.Manifest = json::encode(json::Sorted(manifest));
      } catch (...) {
        continue;
      }
      fresh[id] = std::move(e);
    }
  }
  // One write for the zone: its new entries and the drop of displays no
  // longer listed, so the file never holds half a zone's pass.
  std::lock_guard lk(displayMu);
  bool changed = false;
  for (auto& [id, e] : fresh) {
    auto it = displayManifests.find(id);
    if (it != displayManifests.end() && keepStored.count(id)) e.Manifest = it->second.Manifest;
    if (it == displayManifests.end() || !(it->second == e)) {
      displayManifests[id] = std::move(e);
      changed = true;
    }
  }
  for (auto it = displayManifests.begin(); it != displayManifests.end();) {
    if (it->second.ZoneID == zoneID && !seen.count(it->first)) {
      it = displayManifests.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  if (changed) saveLocalJSON(statePath(kDisplayManifestsFile), json::Value(displayManifests));
  return changed;
}

void Relay::pruneDisplayManifestsForZone(const std::string& zoneID, const std::set<std::string>& seen) {
  std::lock_guard lk(displayMu);
  bool dropped = false;
  for (auto it = displayManifests.begin(); it != displayManifests.end();) {
    if (it->second.ZoneID == zoneID && !seen.count(it->first)) {
      it = displayManifests.erase(it);
      dropped = true;
    } else {
      ++it;
    }
  }
  if (dropped) saveLocalJSON(statePath(kDisplayManifestsFile), json::Value(displayManifests));
}

void Relay::warmZoneKioskMenu(const std::string& zoneID) {
  try {
    if (!validSegment(zoneID)) throw std::runtime_error("not a usable zone ID");
    auto v = halvoGet("/api/v2/halvo/zones/" + pathEscape(zoneID) + "/kiosk-menu");
    bool hasKiosk = false;
    std::string kioskID;
    std::string menu = "null";
    if (v.is_object()) {
      json::read(v, "hasKiosk", hasKiosk);
      json::read(v, "kioskDisplayId", kioskID);
      if (v.contains("menu")) menu = json::encode(v["menu"]);
    }
    setZoneKioskMenu(zoneID, hasKiosk, kioskID, menu);
  } catch (const std::exception& e) {
    logging::info("HALVO: pre-cache: zone {} kiosk-menu: {}", zoneID, e.what());
  }
}

std::string Relay::ensureCached(const std::string& checksum, const std::string& url) {
  const std::string raw = safeChecksum(checksum);
  if (!validMediaName(raw)) return "not a sha256 checksum";
  const std::string name = canonicalMediaName(raw);
  std::error_code ec;
  if (fs::exists(fs::path(CacheDir) / name, ec)) return "";
  return fetchAndCacheOnce(name, url);
}

}  // namespace velora::halvo

namespace velora::halvo {

void Relay::servePrecachedKeyMismatch(http::ResponseWriter& w, const std::string& displayID, const std::string& key,
                                      const std::string& zoneID) {
  if (key.empty() || !coreOnline.load()) {
    plainFail(w, 401, "unknown or revoked display key");
    return;
  }
  auto answer = fetchAndCacheManifest(displayID, key, displayID + "|" + key);
  if (!answer || answer->status != 200 || !parseLastKnown(answer->body)) {
    plainFail(w, 401, "unknown or revoked display key");
    return;
  }
  // CORE took the key: the stored hash is out of date.
  refreshInBackground("rewarm|" + zoneID, [this, zoneID] {
    std::lock_guard pass(passMu_);
    warmZoneManifests(zoneID);
  });
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  w.write(answer->body);
}

}  // namespace velora::halvo
