// Whether the box can do without CORE: per kiosk program (all its files and
// wall tiles cached) and box-wide for the check-in.
#include "halvo/halvo.hpp"

namespace velora::halvo {

namespace fs = std::filesystem;

namespace {
bool cachedFile(const std::string& cacheDir, const std::string& checksum) {
  std::error_code ec;
  return !checksum.empty() && fs::exists(fs::path(cacheDir) / safeChecksum(checksum), ec);
}
}  // namespace

bool Relay::offlineReadySummary() {
  std::map<std::string, std::vector<std::string>> lists;
  {
    std::lock_guard lk(zoneProgramIDsMu);
    lists = zoneProgramIDs;
  }
  {
    // Zones that CORE no longer lists for the box do not count.
    std::lock_guard lk(zonesSeenMu_);
    if (zonesSeen_)
      for (auto it = lists.begin(); it != lists.end();) it = zonesSeen_->count(it->first) ? std::next(it) : lists.erase(it);
  }
  if (lists.empty()) return false;
  for (const auto& [zone, programs] : lists) {
    for (const auto& p : programs) {
      auto snap = catalogEntry(zone, p);
      if (!snap || !isFullyCached(zone, p, *snap)) return false;
    }
  }
  return true;
}

bool Relay::isFullyCached(const std::string& zoneID, const std::string& programID, const programSnapshot& snap) {
  for (const auto& f : snap.Files)
    if (!cachedFile(CacheDir, f.Checksum)) return false;
  for (const auto& scene : snap.Scenes)
    for (const auto& pl : scene.Placements)
      if (pl.isWall() && !wallPlacementFullyCached(zoneID, programID, pl)) return false;
  return true;
}

bool Relay::wallPlacementFullyCached(const std::string& zoneID, const std::string& programID,
                                     const precachePlacement& placement) {
  auto layout = zoneLayoutFor(zoneID);
  if (!layout) return false;
  const auto& slots = layout->Canvas.Slots;
  auto anchor = std::find_if(slots.begin(), slots.end(), [&](const localCanvasSlot& s) { return s.No == placement.SlotNo; });
  if (anchor == slots.end()) return false;
  const int rows = std::max(placement.RowSpan, 1), cols = std::max(placement.ColSpan, 1);
  for (int row = anchor->Row; row < anchor->Row + rows; ++row) {
    for (int col = anchor->Col; col < anchor->Col + cols; ++col) {
      auto cover = std::find_if(slots.begin(), slots.end(), [&](const localCanvasSlot& s) {
        return s.Row <= row && row < s.Row + s.RowSpan && s.Col <= col && col < s.Col + s.ColSpan;
      });
      if (cover == slots.end()) continue;
      auto tile = resolveWallPlacementForSlot(zoneID, programID, cover->No, *layout, placement);
      if (!tile || !cachedFile(CacheDir, tile->Checksum)) return false;
    }
  }
  return true;
}

}  // namespace velora::halvo
