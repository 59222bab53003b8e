#pragma once
// What the box can play from its own caches: whether a kiosk program is
// complete offline, the display catalog of a screen's slot, and the manifest
// the box builds itself while a local kiosk choice plays.
#include <optional>
#include <string>
#include <vector>

#include "halvo/halvo.hpp"

namespace velora::http {
class Request;
}  // namespace velora::http

namespace velora::halvo {

class MediaCache;
class StateFiles;
class WallTiles;
struct localKioskOverride;

class Catalog {
 public:
  Catalog(const Settings& settings, StateFiles& state, MediaCache& media, WallTiles& tiles);

  // Whether every file and wall tile of the program is in the cache.
  bool isFullyCached(const std::string& zoneID, const std::string& programID, const programSnapshot& snap) const;
  // Box-wide for the check-in: every kiosk program of every zone CORE lists.
  bool offlineReady() const;
  // The files the program shows in one slot (walls as the slot's tile).
  std::vector<precacheManifestFile> filesForSlot(const std::string& zoneID, const std::string& programID,
                                                 int slotNo) const;
  // GET .../displays/{id}/catalog.
  void serve(http::ResponseWriter& w, http::Request& r, const std::string& displayID);

  // The manifest of one display while a local choice plays in its zone;
  // nothing (err set) when the zone's catalog lacks the program. A wall the
  // slot shows whose source is cached but whose tiles are not recorded is
  // cut first, in the calling task.
  std::optional<std::string> synthesize(const std::string& zoneID, int slotNo, const localKioskOverride& o,
                                        std::string* err = nullptr);
  static std::string synthesizedVersion(const json::Value& manifest);

 private:
  struct Synthesis;
  // The placements one scene has in the slot; gathers the files they use.
  json::Value slotPlacements(Synthesis& s, const precacheScene& scene);
  // The slot's tile of a wall, cut now from its cached source when it is
  // not recorded yet (once per wall in a call); nothing without one.
  std::optional<precacheManifestFile> wallTile(Synthesis& s, const precachePlacement& wall);
  // The manifest of the slot while the local choice plays, without its version.
  json::Value overrideManifest(const Synthesis& s, const localKioskOverride& o, json::Value scenes,
                               double cycle) const;

  const Settings& settings_;
  StateFiles& state_;
  MediaCache& media_;
  WallTiles& tiles_;
};

}  // namespace velora::halvo
