// What the box can play from its own caches: offline readiness, the
// display catalog (for each kiosk program of a display's zone, the files the
// display's slot needs, as local media links), and the manifest the box
// builds itself for a display while a local kiosk choice plays in its zone:
// the program from the kiosk catalog, the slot's own placements, and the
// slot's tile of each video wall (cut now when the wall's source is cached
// but its tiles are not recorded yet).
#include "halvo/catalog.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "halvo/kiosks.hpp"
#include "halvo/media_cache.hpp"
#include "halvo/refusal.hpp"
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
  answeringRefusals(w, [&] {
    const std::string key = r.header("X-Display-Key");
    if (key.empty()) throw Refusal(RefusalKind::Unauthorized, kMissingDisplayKey);
    auto stored = state_.displayManifest(displayID);
    json::Value programs = json::Value::array();
    if (stored) {
      const auto* rec = &stored->record;
      if (!displayKeyMatches(key, rec->KeyHash)) throw Refusal(RefusalKind::Unauthorized, kUnknownDisplayKey);
      for (const auto& id : state_.zoneProgramIDs(rec->ZoneID)) {
        auto files = filesForSlot(rec->ZoneID, id, rec->SlotNo);
        if (files.empty()) continue;
        json::Value list = json::Value::array();
        for (auto& f : files) {
          // A tile cut on the box has no origin: its source names none.
          const std::string src = f.URL.empty() ? "halvo-local://" + f.Checksum : f.URL;
          f.URL =
              "/halvo-media/" + safeChecksum(f.Checksum) + "?src=" + queryEscape(src) + "&mime=" + queryEscape(f.Mime);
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
  });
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

// One placement of a synthesized scene.
json::Value placementJSON(int slot, const std::string& checksum, const std::string& fit, bool audio) {
  json::Value p = json::Value::object();
  p["audio"] = audio;
  p["checksum"] = checksum;
  p["fit"] = fit;
  p["slotNo"] = slot;
  return p;
}

// One synthesized scene with the slot's placements.
json::Value sceneJSON(const precacheScene& scene, json::Value placements) {
  json::Value s = json::Value::object();
  s["durationSec"] = scene.DurationSec;
  s["placements"] = std::move(placements);
  s["seq"] = scene.Seq;
  s["transition"] = scene.Transition;
  return s;
}

// The file list of a synthesized manifest, in checksum order.
json::Value fileListJSON(const std::map<std::string, precacheManifestFile>& files) {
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
  return fileList;
}

// The "resolution" of a manifest while the local choice plays.
json::Value resolutionJSON(const localKioskOverride& o) {
  json::Value res = json::Value::object();
  res["programId"] = o.ProgramID;
  res["programTitle"] = o.ProgramTitle;
  res["since"] = rfc3339(o.StartedAtUTC);
  res["source"] = "override";
  res["until"] = rfc3339(o.EndsAtUTC);
  return res;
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

// One synthesize call's working state: the program, the zone's canvas, the
// wall sources of the program, the walls this call had cut and the files
// the answer names (by checksum, byte order).
struct Catalog::Synthesis {
  const std::string& zoneID;
  const std::string& programID;
  int slotNo;
  const programSnapshot& snap;
  std::optional<zoneLayout> layout;
  std::map<std::string, precacheManifestFile> wallSources;
  std::set<std::string> wallsTried;  // "anchor|checksum"
  std::map<std::string, precacheManifestFile> files;
};

std::optional<std::string> Catalog::synthesize(const std::string& zoneID, int slotNo, const localKioskOverride& o,
                                              std::string* err) {
  auto snap = state_.catalogEntry(zoneID, o.ProgramID);
  if (!snap) {
    if (err) *err = fmt::format("program {} is not in this zone's local catalog", o.ProgramID);
    return std::nullopt;
  }
  Synthesis s{zoneID, o.ProgramID, slotNo, *snap, state_.zoneLayoutFor(zoneID), {}, {}, {}};
  for (const auto& f : snap->WallSourceFiles) s.wallSources.emplace(f.Checksum, f);

  double cycle = 0;
  json::Value scenes = json::Value::array();
  for (const auto& scene : snap->Scenes) {
    cycle += scene.DurationSec;
    scenes.push_back(sceneJSON(scene, slotPlacements(s, scene)));
  }
  json::Value m = overrideManifest(s, o, std::move(scenes), cycle);
  m["version"] = synthesizedVersion(m);
  media_.rewriteFileURLs(m);
  try {
    return json::encode(json::Sorted(m));
  } catch (const std::exception& e) {
    if (err) *err = e.what();
    return std::nullopt;
  }
}

json::Value Catalog::slotPlacements(Synthesis& s, const precacheScene& scene) {
  json::Value placements = json::Value::array();
  for (const auto& pl : scene.Placements) {
    if (pl.isWall()) {
      auto tile = wallTile(s, pl);
      if (!tile) continue;
      const int audioSlot = pl.AudioSlotNo != 0 ? pl.AudioSlotNo : pl.SlotNo;
      placements.push_back(placementJSON(s.slotNo, tile->Checksum, "contain", s.slotNo == audioSlot));
      s.files.emplace(tile->Checksum, *tile);
      continue;
    }
    if (pl.SlotNo != s.slotNo) continue;
    placements.push_back(placementJSON(pl.SlotNo, pl.Checksum, pl.Fit, pl.Audio));
    for (const auto& f : s.snap.Files) {
      if (f.Checksum == pl.Checksum) {
        s.files.emplace(f.Checksum, f);
        break;
      }
    }
  }
  return placements;
}

std::optional<precacheManifestFile> Catalog::wallTile(Synthesis& s, const precachePlacement& wall) {
  // Walls need the zone's canvas. A wall whose tiles are not recorded yet
  // is cut now from its cached source, in this request and once per
  // request; each crop ends at the crop time-out. When another task is
  // cutting the same wall, or the cut fails, the wall is left out of this
  // answer.
  if (!s.layout) return std::nullopt;
  auto tile = tiles_.tileForSlot(s.zoneID, s.programID, s.slotNo, *s.layout, wall);
  if (!tile && wallCoversSlot(*s.layout, wall, s.slotNo)) {
    auto src = s.wallSources.find(wall.Checksum);
    if (src != s.wallSources.end() && s.wallsTried.insert(fmt::format("{}|{}", wall.SlotNo, wall.Checksum)).second) {
      tiles_.ensureCached({}, s.zoneID, s.programID, wall, src->second, *s.layout);
      tile = tiles_.tileForSlot(s.zoneID, s.programID, s.slotNo, *s.layout, wall);
    }
  }
  return tile;
}

json::Value Catalog::overrideManifest(const Synthesis& s, const localKioskOverride& o, json::Value scenes,
                                      double cycle) const {
  json::Value m = json::Value::object();
  m["anchorAt"] = rfc3339(o.StartedAtUTC);
  m["cycleSeconds"] = cycle;
  m["emptySlotPolicy"] = s.snap.EmptySlotPolicy;
  m["files"] = fileListJSON(s.files);
  m["loop"] = s.snap.Loop;
  m["programId"] = o.ProgramID;
  m["resolution"] = resolutionJSON(o);
  m["scenes"] = std::move(scenes);
  m["serverTime"] = rfc3339Nano(settings_.now());
  m["slotNo"] = s.slotNo;
  m["validUntil"] = rfc3339(o.EndsAtUTC);
  m["zoneId"] = s.zoneID;
  return m;
}

}  // namespace velora::halvo
