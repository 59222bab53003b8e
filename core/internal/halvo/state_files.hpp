#pragma once
// The box's state files: what the warmer pre-caches for each zone (display
// manifests, kiosk menus, layouts, kiosk program lists and the kiosk
// catalog) and the wall tiles cut on the box, each map behind typed
// operations and written whole through the one atomic helper.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "halvo/halvo.hpp"
#include "halvo/served_manifest.hpp"

namespace velora::halvo {

inline constexpr std::string_view kDeviceFile = "halvo-device.json";
inline constexpr std::string_view kDisplayManifestsFile = "halvo-display-manifests.json";
inline constexpr std::string_view kZoneKioskMenusFile = "halvo-zone-kiosk-menus.json";
inline constexpr std::string_view kZoneLayoutFile = "halvo-zone-layout.json";
inline constexpr std::string_view kZoneProgramIDsFile = "halvo-zone-program-ids.json";
inline constexpr std::string_view kCatalogFile = "halvo-kiosk-catalog.json";
inline constexpr std::string_view kKioskStateFile = "halvo-kiosk-state.json";
inline constexpr std::string_view kWallTilesFile = "halvo-wall-tiles.json";

// Writes the value whole to path: a temporary file (mode 0600) in the same
// folder (created with mode 0755), written, synced, renamed over path, then
// the folder synced. A crash at any moment leaves the old file or the new
// one, never a part. An empty path does nothing. False (the cause logged)
// when any step failed; the old file then stays as it was.
bool saveLocalJSON(const std::string& path, const json::Value& value);
// The state files a box found unusable, each logged once: one set for each
// box, held by its StateFiles, so that boxes in one process log their own.
class UnusableStateFiles {
 public:
  // Logs that the file was left as it is, the first time for path.
  void note(const std::string& path, std::string_view why);

 private:
  std::mutex mu_;
  std::set<std::string> paths_;
};

// Reads path into out. A missing file or an empty path is success with out
// left as it was; a file that cannot be read or decoded is noted in
// unusable (logged once per path) and gives false, and is left in place.
bool loadLocalJSON(const std::string& path, json::Value& out, UnusableStateFiles& unusable);
// Removes from dir the temporary files that saveLocalJSON leaves when the
// process ends during a write (".<state file>.tmp-XXXXXX" of the box's state
// files). An empty dir does nothing; failures are ignored.
void sweepStateTempFiles(const std::string& dir);

class MediaCache;

// One display's pre-cached manifest with its body ready to serve.
struct StoredManifest {
  precacheDisplayManifest record;
  ServedManifest served;
};
using StoredManifestRef = std::shared_ptr<const StoredManifest>;

class StateFiles {
 public:
  // The files' origin links are taught to media as they are read or set.
  StateFiles(const Settings& settings, MediaCache& media);

  // Every file of this owner, before the server listens.
  void load();
  // The box's record of state files it found unusable (its kiosk
  // overrides read theirs through it too).
  UnusableStateFiles& unusableFiles() { return unusable_; }

  // ---- display manifests ----
  StoredManifestRef displayManifest(const std::string& displayID) const;
  // The same without waiting for the lock, which a write of the state file
  // holds: nothing (rather than a null entry) while it is taken.
  std::optional<StoredManifestRef> displayManifestIfFree(const std::string& displayID) const;
  std::vector<std::string> displayIDs() const;
  void setDisplayManifest(const std::string& displayID, const std::string& zoneID, int slotNo,
                          const std::string& keyHash, const std::string& manifest);
  // One zone's pass in one write: fresh entries (keeping the stored body of
  // those in keepBody), and the drop of the zone's displays not in seen.
  // True when the stored manifests changed.
  bool replaceZoneManifests(const std::string& zoneID, std::map<std::string, precacheDisplayManifest> fresh,
                            const std::set<std::string>& keepBody, const std::set<std::string>& seen);
  // Drops the manifests and kiosk menus of zones outside listed.
  void keepZones(const std::set<std::string>& listed);
  // The last zone list CORE gave; nothing before the first.
  void noteZonesSeen(const std::set<std::string>& zones);
  std::optional<std::set<std::string>> zonesSeen() const;

  // ---- kiosk menus ----
  std::optional<precacheZoneKioskMenu> zoneKioskMenu(const std::string& zoneID) const;
  void setZoneKioskMenu(const std::string& zoneID, bool hasKiosk, const std::string& kioskDisplayID,
                        const std::string& menu);
  void dropZoneKioskMenu(const std::string& zoneID);
  // Whether the zone's menu names the display as its kiosk; nothing when
  // the box holds no menu for the zone (CORE decides).
  std::optional<bool> isZoneKiosk(const std::string& zoneID, const std::string& displayID) const;

  // ---- layouts and kiosk programs ----
  std::optional<zoneLayout> zoneLayoutFor(const std::string& zoneID) const;
  void setZoneLayout(const std::string& zoneID, const zoneLayout& l);
  void dropZoneLayout(const std::string& zoneID);
  std::vector<std::string> zoneProgramIDs(const std::string& zoneID) const;
  std::map<std::string, std::vector<std::string>> allZoneProgramIDs() const;
  void setZoneProgramIDs(const std::string& zoneID, const std::vector<std::string>& ids);
  std::optional<programSnapshot> catalogEntry(const std::string& zoneID, const std::string& programID) const;
  void setCatalogEntry(const std::string& zoneID, const std::string& programID, const programSnapshot& p);

  // ---- wall tiles: "zone|program|anchor|row|col" ----
  std::optional<precacheManifestFile> wallTileFor(const std::string& key) const;
  void setWallTile(const std::string& key, const precacheManifestFile& f);
  void dropWallTile(const std::string& key);
  std::size_t wallTileCount() const;

  // Adds the cache file names that the stored display manifests, the kiosk
  // catalog and the wall tiles name.
  void mediaNames(std::set<std::string>& out) const;

 private:
  void saveDisplayManifestsLocked();
  StoredManifestRef displayManifestLocked(const std::string& displayID) const;

  const Settings& settings_;
  MediaCache& media_;
  UnusableStateFiles unusable_;
  // Shared by readers (the connections' own threads among them), so that a
  // look-up that must not wait fails only against a write.
  mutable std::shared_mutex displayMu_;
  std::map<std::string, StoredManifestRef> displayManifests_;
  std::optional<std::set<std::string>> zonesSeen_;  // under displayMu_
  mutable std::mutex menuMu_;
  std::map<std::string, precacheZoneKioskMenu> zoneKioskMenus_;
  mutable std::mutex layoutMu_;
  std::map<std::string, zoneLayout> zoneLayouts_;
  mutable std::mutex programsMu_;
  std::map<std::string, std::vector<std::string>> zoneProgramIDs_;
  mutable std::mutex catalogMu_;
  std::map<std::string, std::map<std::string, programSnapshot>> catalog_;
  mutable std::mutex tilesMu_;
  std::map<std::string, precacheManifestFile> wallTiles_;
};

// The state file's JSON object (null for a missing file); nothing when the
// file holds no object (logged, and the owner keeps what it holds).
std::optional<json::Value> loadStateObject(const std::string& path, UnusableStateFiles& unusable);

}  // namespace velora::halvo
