// Whether a kiosk program can play from the box's cache alone, and the
// look-up of the recorded wall tile that one display slot shows.
#include <fmt/format.h>

#include "halvo/halvo.hpp"

namespace velora::halvo {

namespace fs = std::filesystem;

namespace {
const localCanvasSlot* canvasSlot(const zoneLayout& l, int no) {
  for (const auto& s : l.Canvas.Slots)
    if (s.No == no) return &s;
  return nullptr;
}
}  // namespace

bool Relay::mediaCached(std::string_view checksum) const {
  const std::string name = safeChecksum(checksum);
  // safeChecksum has already turned ':' and '/' into '_', so what is left to refuse is an empty
  // name, the two dot names and a backslash.
  if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos) return false;
  std::error_code ec;
  // The error_code overload reports a failed look-up as false instead of throwing, so a cache that
  // cannot be read counts as not cached.
  return fs::exists(fs::path(CacheDir) / name, ec);
}

bool Relay::wallPlacementFullyCached(const std::string& zoneID, const std::string& programID,
                                     const precachePlacement& placement) {
  auto layout = zoneLayoutFor(zoneID);
  if (!layout) return false;
  const auto* anchor = canvasSlot(*layout, placement.SlotNo);
  if (!anchor) return false;
  // A span of 0 counts as 1. With the anchor at row 1, column 2 and spans of 2 rows by 0 columns,
  // the cells looked at are (1,2) and (2,2).
  const int rows = std::max<std::int64_t>(placement.RowSpan, 1);
  const int cols = std::max<std::int64_t>(placement.ColSpan, 1);
  for (int row = anchor->Row; row < anchor->Row + rows; ++row) {
    for (int col = anchor->Col; col < anchor->Col + cols; ++col) {
      const localCanvasSlot* cover = nullptr;
      for (const auto& s : layout->Canvas.Slots) {
        if (s.Row <= row && row < s.Row + s.RowSpan && s.Col <= col && col < s.Col + s.ColSpan) {
          cover = &s;
          break;
        }
      }
      // A cell that no slot covers needs no tile, so it does not hold the placement back. A slot
      // that spans several cells is resolved again for each of them, with the same answer wanted.
      if (!cover) continue;
      auto tile = resolveWallPlacementForSlot(zoneID, programID, cover->No, *layout, placement);
      if (!tile || !mediaCached(tile->Checksum)) return false;
    }
  }
  return true;
}

bool Relay::isFullyCached(const std::string& zoneID, const std::string& programID, const programSnapshot& p) {
  for (const auto& f : p.Files)
    if (!mediaCached(f.Checksum)) return false;
  for (const auto& scene : p.Scenes)
    for (const auto& pl : scene.Placements)
      if (pl.isWall() && !wallPlacementFullyCached(zoneID, programID, pl)) return false;
  return true;
}

}  // namespace velora::halvo
