// The manifest the box builds itself for a display while a local kiosk
// choice plays in its zone: the program from the kiosk catalog, the slot's
// own placements, and the slot's tile of each video wall (cut now when the
// wall's source is cached but its tiles are not recorded yet).
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "halvo/halvo.hpp"

namespace velora::halvo {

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

std::string Relay::synthesizedVersion(const json::Value& manifest) {
  json::Value basis = json::Value::object();
  for (const char* k : {"programId", "loop", "emptySlotPolicy", "scenes", "files"}) {
    auto it = manifest.find(k);
    basis[k] = it == manifest.end() ? json::Value() : *it;
  }
  return "v-" + hashDisplayKeyLocal(json::encode(json::Sorted(basis))).substr(0, 16);
}

std::optional<std::string> Relay::synthesizeManifest(const std::string& zoneID, int slotNo,
                                                     const localKioskOverride& o, std::string* err) {
  auto snap = catalogEntry(zoneID, o.ProgramID);
  if (!snap) {
    if (err) *err = fmt::format("program {} is not in this zone's local catalog", o.ProgramID);
    return std::nullopt;
  }
  const auto layout = zoneLayoutFor(zoneID);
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
        auto tile = resolveWallPlacementForSlot(zoneID, o.ProgramID, slotNo, *layout, pl);
        if (!tile && wallCoversSlot(*layout, pl, slotNo)) {
          auto src = wallSources.find(pl.Checksum);
          if (src != wallSources.end() && wallsTried.insert(fmt::format("{}|{}", pl.SlotNo, pl.Checksum)).second) {
            ensureWallTilesCached({}, zoneID, o.ProgramID, pl, src->second, *layout);
            tile = resolveWallPlacementForSlot(zoneID, o.ProgramID, slotNo, *layout, pl);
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
  m["serverTime"] = rfc3339Nano(now());
  m["slotNo"] = slotNo;
  m["validUntil"] = rfc3339(o.EndsAtUTC);
  m["zoneId"] = zoneID;
  m["version"] = synthesizedVersion(m);
  rewriteFileURLs(m);
  try {
    return json::encode(json::Sorted(m));
  } catch (const std::exception& e) {
    if (err) *err = e.what();
    return std::nullopt;
  }
}

}  // namespace velora::halvo
