// What the box can play from its own caches: offline readiness, the
// display catalog (for each kiosk program of a display's zone, the files the
// display's slot needs, as local media links), and the manifest the box
// builds itself for a display while a local kiosk choice plays in its zone:
// the program from the kiosk catalog, the slot's own placements, and the
// slot's tile of each video wall (cut now when the wall's source is cached
// but its tiles are not recorded yet).
#include "halvo/catalog.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "halvo/kiosks.hpp"
#include "halvo/media_cache.hpp"
#include "halvo/state_files.hpp"
#include "halvo/wall_tiles.hpp"
#include "http/http.hpp"

namespace velora::halvo {

Catalog::Catalog(const Settings& settings, StateFiles& state, MediaCache& media, WallTiles& tiles)
    : settings_(settings), state_(state), media_(media), tiles_(tiles) {}

bool Catalog::isFullyCached(const std::string& zoneID, const std::string& programID, const programSnapshot& p) const {
  for (const auto& f : p.Files)
    if (!media_.cached(f.Checksum)) return false;
  for (const auto& scene : p.Scenes)
    for (const auto& pl : scene.Placements)
      if (pl.isWall() && !tiles_.placementCached(zoneID, programID, pl)) return false;
  return true;
}

bool Catalog::offlineReady() const {
  auto lists = state_.allZoneProgramIDs();
  // Zones that CORE no longer lists for the box do not count.
  if (auto seen = state_.zonesSeen())
    for (auto it = lists.begin(); it != lists.end();) it = seen->count(it->first) ? std::next(it) : lists.erase(it);
  if (lists.empty()) return false;
  for (const auto& [zone, programs] : lists) {
    for (const auto& p : programs) {
      auto snap = state_.catalogEntry(zone, p);
      if (!snap || !isFullyCached(zone, p, *snap)) return false;
    }
  }
  return true;
}

std::vector<precacheManifestFile> Catalog::filesForSlot(const std::string& zoneID, const std::string& programID,
                                                        int slotNo) const {
  std::vector<precacheManifestFile> out;
  auto snap = state_.catalogEntry(zoneID, programID);
  if (!snap) return out;
  auto layout = state_.zoneLayoutFor(zoneID);
  std::set<std::string> seen;
  auto add = [&](const precacheManifestFile& f) {
    if (seen.insert(f.Checksum).second) out.push_back(f);
  };
  for (const auto& scene : snap->Scenes)
    for (const auto& p : scene.Placements) {
      if (p.isWall()) {
        if (!layout) continue;
        if (auto tile = tiles_.tileForSlot(zoneID, programID, slotNo, *layout, p)) add(*tile);
        continue;
      }
      if (p.SlotNo != slotNo) continue;
      for (const auto& f : snap->Files)
        if (f.Checksum == p.Checksum) {
          add(f);
          break;
        }
    }
  return out;
}

void Catalog::serve(http::ResponseWriter& w, http::Request& r, const std::string& displayID) {
  const std::string key = r.header("X-Display-Key");
  if (key.empty()) {
    plainFail(w, 401, "missing display key");
    return;
  }
  auto stored = state_.displayManifest(displayID);
  json::Value programs = json::Value::array();
  if (stored) {
    const auto* rec = &stored->record;
    if (!displayKeyMatches(key, rec->KeyHash)) {
      plainFail(w, 401, "unknown or revoked display key");
      return;
    }
    for (const auto& id : state_.zoneProgramIDs(rec->ZoneID)) {
      auto files = filesForSlot(rec->ZoneID, id, rec->SlotNo);
      if (files.empty()) continue;
      json::Value list = json::Value::array();
      for (auto& f : files) {
        // A tile cut on the box has no origin: its source names none.
        const std::string src = f.URL.empty() ? "halvo-local://" + f.Checksum : f.URL;
        f.URL = "/halvo-media/" + safeChecksum(f.Checksum) + "?src=" + queryEscape(src) + "&mime=" + queryEscape(f.Mime);
        list.push_back(json::Value(f));
      }
      json::Value prog = json::Value::object();
      prog["programId"] = id;
      prog["files"] = std::move(list);
      programs.push_back(std::move(prog));
    }
  }
  json::Value body = json::Value::object();
  body["programs"] = std::move(programs);
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  w.write(json::encode(body) + "\n");
}


namespace {
// Whether the display in slot slotNo stands under the wall, so that the wall
// has a tile for it.
bool wallCoversSlot(const zoneLayout& layout, const precachePlacement& wall, int slotNo) {
  const localCanvasSlot *anchor = nullptr, *target = nullptr;
  for (const auto& s : layout.Canvas.Slots) {
    if (!anchor && s.No == wall.SlotNo) anchor = &s;
    if (!target && s.No == slotNo) target = &s;
  }
  if (!anchor || !target) return false;
  const int rows = std::max<std::int64_t>(1, wall.RowSpan), cols = std::max<std::int64_t>(1, wall.ColSpan);
  return target->Row >= anchor->Row && target->Row < anchor->Row + rows && target->Col >= anchor->Col &&
         target->Col < anchor->Col + cols;
}
}  // namespace

std::string Catalog::synthesizedVersion(const json::Value& manifest) {
  json::Value basis = json::Value::object();
  for (const char* k : {"programId", "loop", "emptySlotPolicy", "scenes", "files"}) {
    auto it = manifest.find(k);
    basis[k] = it == manifest.end() ? json::Value() : *it;
  }
  return "v-" + hashDisplayKeyLocal(json::encode(json::Sorted(basis))).substr(0, 16);
}

std::optional<std::string> Catalog::synthesize(const std::string& zoneID, int slotNo, const localKioskOverride& o,
                                              std::string* err) {
  auto snap = state_.catalogEntry(zoneID, o.ProgramID);
  if (!snap) {
    if (err) *err = fmt::format("program {} is not in this zone's local catalog", o.ProgramID);
    return std::nullopt;
  }
  const auto layout = state_.zoneLayoutFor(zoneID);
  std::map<std::string, precacheManifestFile> wallSources;
  for (const auto& f : snap->WallSourceFiles) wallSources.emplace(f.Checksum, f);
  std::set<std::string> wallsTried;  // "anchor|checksum" of the walls this request had cut

  std::map<std::string, precacheManifestFile> files;  // by checksum, byte order
  auto addFile = [&](const precacheManifestFile& f) { files.emplace(f.Checksum, f); };
  auto placementJSON = [](int slot, const std::string& checksum, const std::string& fit, bool audio) {
    json::Value p = json::Value::object();
    p["audio"] = audio;
    p["checksum"] = checksum;
    p["fit"] = fit;
    p["slotNo"] = slot;
    return p;
  };

  double cycle = 0;
  json::Value scenes = json::Value::array();
  for (const auto& scene : snap->Scenes) {
    cycle += scene.DurationSec;
    json::Value placements = json::Value::array();
    for (const auto& pl : scene.Placements) {
      if (pl.isWall()) {
        // Walls need the zone's canvas. A wall whose tiles are not
        // recorded yet is cut now from its cached source, in this request
        // and once per request; each crop ends at the crop time-out. When
        // another task is cutting the same wall, or the cut fails, the wall
        // is left out of this answer.
        if (!layout) continue;
        auto tile = tiles_.tileForSlot(zoneID, o.ProgramID, slotNo, *layout, pl);
        if (!tile && wallCoversSlot(*layout, pl, slotNo)) {
          auto src = wallSources.find(pl.Checksum);
          if (src != wallSources.end() && wallsTried.insert(fmt::format("{}|{}", pl.SlotNo, pl.Checksum)).second) {
            tiles_.ensureCached({}, zoneID, o.ProgramID, pl, src->second, *layout);
            tile = tiles_.tileForSlot(zoneID, o.ProgramID, slotNo, *layout, pl);
          }
        }
        if (!tile) continue;
        const int audioSlot = pl.AudioSlotNo != 0 ? pl.AudioSlotNo : pl.SlotNo;
        placements.push_back(placementJSON(slotNo, tile->Checksum, "contain", slotNo == audioSlot));
        addFile(*tile);
        continue;
      }
      if (pl.SlotNo != slotNo) continue;
      placements.push_back(placementJSON(pl.SlotNo, pl.Checksum, pl.Fit, pl.Audio));
      for (const auto& f : snap->Files) {
        if (f.Checksum == pl.Checksum) {
          addFile(f);
          break;
        }
      }
    }
    json::Value s = json::Value::object();
    s["durationSec"] = scene.DurationSec;
    s["placements"] = std::move(placements);
    s["seq"] = scene.Seq;
    s["transition"] = scene.Transition;
    scenes.push_back(std::move(s));
  }

  json::Value fileList = json::Value::array();
  for (const auto& [checksum, f] : files) {
    json::Value e = json::Value::object();
    e["bytes"] = f.Bytes;
    e["checksum"] = f.Checksum;
    e["mime"] = f.Mime;
    e["type"] = f.Type;
    // A tile exists only on the box: its link names no place to fetch from.
    e["url"] = f.URL.empty() ? "halvo-local://" + f.Checksum : f.URL;
    fileList.push_back(std::move(e));
  }

  json::Value m = json::Value::object();
  m["anchorAt"] = rfc3339(o.StartedAtUTC);
  m["cycleSeconds"] = cycle;
  m["emptySlotPolicy"] = snap->EmptySlotPolicy;
  m["files"] = std::move(fileList);
  m["loop"] = snap->Loop;
  m["programId"] = o.ProgramID;
  json::Value res = json::Value::object();
  res["programId"] = o.ProgramID;
  res["programTitle"] = o.ProgramTitle;
  res["since"] = rfc3339(o.StartedAtUTC);
  res["source"] = "override";
  res["until"] = rfc3339(o.EndsAtUTC);
  m["resolution"] = std::move(res);
  m["scenes"] = std::move(scenes);
  m["serverTime"] = rfc3339Nano(settings_.now());
  m["slotNo"] = slotNo;
  m["validUntil"] = rfc3339(o.EndsAtUTC);
  m["zoneId"] = zoneID;
  m["version"] = synthesizedVersion(m);
  media_.rewriteFileURLs(m);
  try {
    return json::encode(json::Sorted(m));
  } catch (const std::exception& e) {
    if (err) *err = e.what();
    return std::nullopt;
  }
}

}  // namespace velora::halvo
