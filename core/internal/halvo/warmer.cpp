// The pre-cache warmer: for every zone the box serves it keeps the layout,
// one ready manifest per display, the kiosk menu, the kiosk programs and
// their media, so that the screens play on while CORE cannot be reached.
#include "halvo/warmer.hpp"

#include <condition_variable>
#include <map>

#include "halvo/kiosks.hpp"
#include "halvo/link.hpp"
#include "halvo/media_cache.hpp"
#include "halvo/state_files.hpp"
#include "halvo/wall_tiles.hpp"
#include "hub/hub.hpp"
#include "logging/logging.hpp"
#include "tasks/task_group.hpp"

namespace velora::halvo {

namespace {
constexpr std::string_view kReloadImmediate = R"({"immediate":true})";
}  // namespace

Warmer::Warmer(const Settings& settings, CoreLink& link, StateFiles& state, KioskOverrides& overrides,
               MediaCache& media, WallTiles& tiles, hub::Hub& hub, tasks::TaskGroup& tasks)
    : settings_(settings),
      link_(link),
      state_(state),
      overrides_(overrides),
      media_(media),
      tiles_(tiles),
      hub_(hub),
      tasks_(tasks) {}

void Warmer::run(std::stop_token stop) {
  // The state files were read before the server listened, so nothing a
  // screen or kiosk changed since is overwritten here.
  const Duration every = settings_.preCacheInterval();
  std::mutex m;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    requestPass();
    next += every;
    const auto t = std::chrono::steady_clock::now();
    while (next <= t) next += every;
    std::unique_lock lk(m);
    cv.wait_until(lk, stop, next, [] { return false; });
  }
}

// One task runs the full passes, one at a time; another the zone
// refreshes, so that a reload is never queued behind a pass's downloads.
void Warmer::requestPass() {
  {
    std::lock_guard lk(mu_);
    if (running_) {
      pending_ = true;  // one more pass once the running one ends
      return;
    }
    running_ = true;
  }
  startPassTask();
}

void Warmer::requestZoneWarm(const std::string& zoneID) {
  {
    std::lock_guard lk(mu_);
    zonesPending_.insert(zoneID);
    if (zoneRunning_) return;  // taken by the running task once its zones are done
    zoneRunning_ = true;
  }
  startZoneTask();
}

void Warmer::requestKnownZonesWarm() {
  const auto zones = state_.zonesSeen();
  if (!zones || zones->empty()) return;  // the full pass learns them
  {
    std::lock_guard lk(mu_);
    zonesPending_.insert(zones->begin(), zones->end());
    if (zoneRunning_) return;
    zoneRunning_ = true;
  }
  startZoneTask();
}

void Warmer::startPassTask() {
  auto ended = [this] {
    std::lock_guard lk(mu_);
    running_ = false;
    pending_ = false;
    cv_.notify_all();
  };
  const bool started = tasks_.start([this, ended](std::stop_token stop) {
    for (bool first = true;; first = false) {
      if (stop.stop_requested()) return ended();
      if (!first) {
        std::lock_guard lk(mu_);
        if (!pending_) {
          running_ = false;
          cv_.notify_all();
          return;
        }
        pending_ = false;
      }
      try {
        warmOnce(stop);
      } catch (const std::exception& e) {
        logging::info("HALVO: pre-cache: pass failed: {}", e.what());
      }
    }
  });
  if (!started) ended();
}

void Warmer::startZoneTask() {
  auto ended = [this] {
    std::lock_guard lk(mu_);
    zoneRunning_ = false;
    zonesPending_.clear();
    cv_.notify_all();
  };
  const bool started = tasks_.start([this, ended](std::stop_token stop) {
    for (;;) {
      if (stop.stop_requested()) return ended();
      std::set<std::string> zones;
      {
        std::lock_guard lk(mu_);
        if (zonesPending_.empty()) {
          zoneRunning_ = false;
          cv_.notify_all();
          return;
        }
        zones.swap(zonesPending_);
      }
      for (const auto& z : zones) {
        if (stop.stop_requested()) break;
        try {
          bool changed = warmZoneManifests(z, settings_.LiveCallTimeout, stop);
          if (warmZoneKioskMenu(z, settings_.LiveCallTimeout, stop)) changed = true;
          if (changed) hub_.Broadcast("reload", std::string(kReloadImmediate));
        } catch (const std::exception& e) {
          logging::info("HALVO: pre-cache: zone {} refresh failed: {}", z, e.what());
        }
      }
    }
  });
  if (!started) ended();
}

void Warmer::waitPasses() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !running_ && !pending_ && !zoneRunning_ && zonesPending_.empty(); });
}

void Warmer::rewarmZoneManifests(const std::string& zoneID, std::stop_token stop) {
  warmZoneManifests(zoneID, std::nullopt, stop);
}

bool Warmer::newerLocked(std::map<std::string, std::uint64_t>& stored, const std::string& zoneID,
                         std::uint64_t ticket) {
  auto& at = stored[zoneID];
  if (ticket < at) return false;
  at = ticket;
  return true;
}

void Warmer::warmOnce(std::stop_token stop) {
  std::lock_guard pass(passMu_);
  std::vector<std::string> zones;
  try {
    auto v = link_.getJSON("/api/v2/halvo/zones", std::nullopt, stop);
    if (v.is_object() && v.contains("zoneIds") && v["zoneIds"].is_array())
      for (const auto& z : v["zoneIds"])
        if (z.is_string()) zones.push_back(z.get<std::string>());
  } catch (const std::exception& e) {
    logging::info("HALVO: pre-cache: could not learn this box's zones (will retry): {}", e.what());
    return;
  }
  const std::set<std::string> listed(zones.begin(), zones.end());
  state_.noteZonesSeen(listed);
  for (const auto& z : zones) {
    if (stop.stop_requested()) return;
    warmZone(z, stop);
  }
  state_.keepZones(listed);
  logging::info("HALVO: pre-cache: pass over {} zone(s) done", zones.size());
}

void Warmer::warmZone(const std::string& zoneID, std::stop_token stop) {
  if (!validSegment(zoneID)) {
    logging::info("HALVO: pre-cache: zone {:?} skipped: not a usable ID", zoneID);
    return;
  }
  warmZoneLayout(zoneID, stop);
  warmZoneManifests(zoneID, std::nullopt, stop);
  warmZoneKioskMenu(zoneID, std::nullopt, stop);
  warmZonePrograms(zoneID, stop);
}

void Warmer::warmZoneLayout(const std::string& zoneID, std::stop_token stop) {
  try {
    auto v = link_.getJSON("/api/v2/halvo/zones/" + pathEscape(zoneID) + "/layout", std::nullopt, stop);
    zoneLayout l;
    json::readValue(v, l);
    state_.setZoneLayout(zoneID, l);
  } catch (const std::exception& e) {
    logging::info("HALVO: pre-cache: zone {} layout: {}", zoneID, e.what());
  }
}

// The zone's kiosk programs, their files and wall sources in the cache,
// then their wall tiles.
void Warmer::warmZonePrograms(const std::string& zoneID, std::stop_token stop) {
  std::vector<std::string> programs;
  try {
    auto v = link_.getJSON("/api/v2/halvo/zones/" + pathEscape(zoneID) + "/kiosk-programs", std::nullopt, stop);
    if (v.is_object() && v.contains("programIds") && !v["programIds"].is_null()) json::read(v, "programIds", programs);
    state_.setZoneProgramIDs(zoneID, programs);
  } catch (const std::exception& e) {
    logging::info("HALVO: pre-cache: zone {}: {}", zoneID, e.what());
    return;
  }
  for (const auto& p : programs) {
    if (stop.stop_requested()) return;
    programSnapshot snap;
    try {
      if (!validSegment(p)) throw std::runtime_error("not a usable program ID");
      auto v = link_.getJSON("/api/v2/programs/" + pathEscape(p) + "/manifest-files", std::nullopt, stop);
      json::readValue(v, snap);
    } catch (const std::exception& e) {
      logging::info("HALVO: pre-cache: program {}: {}", p, e.what());
      continue;
    }
    state_.setCatalogEntry(zoneID, p, snap);
    for (const auto& f : snap.Files) {
      const std::string err = media_.ensureCached(f.Checksum, f.URL);
      if (!err.empty()) logging::info("HALVO: pre-cache: file {}: {}", f.Checksum, err);
    }
    for (const auto& f : snap.WallSourceFiles) {
      const std::string err = media_.ensureCached(f.Checksum, f.URL);
      if (!err.empty()) logging::info("HALVO: pre-cache: wall source {}: {}", f.Checksum, err);
    }
  }
  tiles_.warmZone(zoneID, stop);
}

bool Warmer::warmZoneManifests(const std::string& zoneID, std::optional<Duration> timeout, std::stop_token stop) {
  const std::uint64_t ticket = ++ticket_;
  json::Value v;
  try {
    if (!validSegment(zoneID)) throw std::runtime_error("not a usable zone ID");
    v = link_.getJSON("/api/v2/halvo/zones/" + pathEscape(zoneID) + "/manifests", timeout, stop);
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
      if (overrides_.showsLocalChoice(zoneID, manifest, state_)) keepStored.insert(id);
      media_.rewriteFileURLs(manifest);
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
  std::lock_guard lk(storeMu_);
  if (!newerLocked(manifestsAt_, zoneID, ticket)) return false;  // a later answer is stored
  return state_.replaceZoneManifests(zoneID, std::move(fresh), keepStored, seen);
}

bool Warmer::warmZoneKioskMenu(const std::string& zoneID, std::optional<Duration> timeout, std::stop_token stop) {
  const std::uint64_t ticket = ++ticket_;
  try {
    if (!validSegment(zoneID)) throw std::runtime_error("not a usable zone ID");
    auto v = link_.getJSON("/api/v2/halvo/zones/" + pathEscape(zoneID) + "/kiosk-menu", timeout, stop);
    precacheZoneKioskMenu m;
    if (v.is_object()) {
      json::read(v, "hasKiosk", m.HasKiosk);
      json::read(v, "kioskDisplayId", m.KioskDisplayID);
      if (v.contains("menu")) m.Menu = json::encode(v["menu"]);
    }
    std::lock_guard lk(storeMu_);
    if (!newerLocked(menusAt_, zoneID, ticket)) return false;
    const bool changed = state_.zoneKioskMenu(zoneID) != m;
    state_.setZoneKioskMenu(zoneID, m.HasKiosk, m.KioskDisplayID, m.Menu);
    return changed;
  } catch (const std::exception& e) {
    logging::info("HALVO: pre-cache: zone {} kiosk-menu: {}", zoneID, e.what());
    return false;
  }
}

}  // namespace velora::halvo
