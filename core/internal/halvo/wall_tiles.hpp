#pragma once
// Video-wall tiles cut on the box: each tile of a kiosk program's wall is
// cut from the wall's source in the media cache (one video crop at a time),
// stored in the cache under its checksum and recorded in the state files.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "halvo/halvo.hpp"

namespace velora::halvo {

class MediaCache;
class StateFiles;

class WallTiles {
 public:
  WallTiles(const Settings& settings, StateFiles& state, MediaCache& media);

  // "zone|program|anchor|row|col"; the in-flight key of a wall has -1, -1.
  static std::string tileKey(const std::string& zoneID, const std::string& programID, int anchorSlot, int row,
                             int col);
  // Cuts and records the wall's tiles when any is missing; returns at once
  // when another task cuts the same wall. Records all tiles or none.
  void ensureCached(std::stop_token stop, const std::string& zoneID, const std::string& programID,
                    const precachePlacement& placement, const precacheManifestFile& source,
                    const zoneLayout& layout);
  // Every wall of one cached kiosk program / of every kiosk program of a zone.
  void warmProgram(std::stop_token stop, const std::string& zoneID, const std::string& programID,
                   const programSnapshot& snapshot);
  void warmZone(const std::string& zoneID, std::stop_token stop = {});
  // The recorded tile that the display in slot slotNo shows of the wall.
  std::optional<precacheManifestFile> tileForSlot(const std::string& zoneID, const std::string& programID,
                                                  int slotNo, const zoneLayout& layout,
                                                  const precachePlacement& placement) const;
  // Whether every tile the wall's displays show is recorded and in the cache.
  bool placementCached(const std::string& zoneID, const std::string& programID,
                       const precachePlacement& placement) const;
  // Whether every wall of every kiosk program the zone lists is cached so.
  bool zoneReady(const std::string& zoneID) const;
  // Claims a wall's in-flight key for one cutter; false when another holds it.
  bool claim(const std::string& flight) { return cutting_.insert(flight); }
  void release(const std::string& flight) { cutting_.erase(flight); }
  // At start: removes the temporary crop files of processes that are gone.
  void sweepTempFiles();

  static std::pair<int, int> tileDimensions(const zoneLayout& layout, const localCanvasSlot& anchor, int rows,
                                            int cols);
  static std::optional<std::pair<int, int>> parseResolution(std::string_view s);
  // The extension of a URL's path (".mp4", ".mov"), else fallback.
  static std::string extOf(std::string_view url, const std::string& fallback);

 private:
  struct keptTile;
  // The cut tiles of a video / image source; false when the cut failed (logged).
  bool cutVideo(std::stop_token stop, const std::string& programID, const precacheManifestFile& source,
                const std::string& srcPath, int rows, int cols, std::pair<int, int> size, std::pair<int, int> audio,
                std::vector<keptTile>& kept, std::vector<std::string>& temps);
  bool cutImage(const std::string& programID, const precacheManifestFile& source, const std::string& srcPath,
                int rows, int cols, std::pair<int, int> size, std::vector<keptTile>& kept);
  // Stores each cut tile in the cache and records it.
  void record(const std::string& zoneID, const std::string& programID, int anchor, const std::vector<keptTile>& kept);
  bool complete(const std::string& zoneID, const std::string& programID, int anchor, int rows, int cols) const;

  const Settings& settings_;
  StateFiles& state_;
  MediaCache& media_;
  ConcurrentSet cutting_;
};

}  // namespace velora::halvo
