#pragma once
// What plays on a zone and the manifests of zones, displays and relay boxes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/canvas.hpp"
#include "domain/displays.hpp"
#include "domain/manifest_cache.hpp"
#include "domain/manifests.hpp"
#include "domain/media.hpp"
#include "domain/program_doc.hpp"
#include "domain/sites_zones.hpp"
#include "protocol/protocol.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::pg {
class Pool;
class Tx;
class Param;
template <class Value>
class BatchedReads;
}  // namespace velora::pg

namespace velora::domain {

class SitesZones;
class ProgramsMedia;
class OrgSettings;
class WallTiles;

class Manifests {
 public:
  // Every read works on `db`; zones come from `sites`, programs from
  // `programs`, the debug overlay from `settings` and wall tiles from
  // `wallTiles`; `watch` holds the display rows of the key check
  // (DisplayKeys::ManifestFeed).
  Manifests(std::shared_ptr<pg::Pool> db, std::shared_ptr<ManifestWatch> watch, std::shared_ptr<SitesZones> sites,
            std::shared_ptr<ProgramsMedia> programs, std::shared_ptr<OrgSettings> settings,
            std::shared_ptr<WallTiles> wallTiles)
      : db(std::move(db)),
        manifestWatch(std::move(watch)),
        sites(std::move(sites)),
        programs(std::move(programs)),
        settings(std::move(settings)),
        wallTiles(std::move(wallTiles)) {}

  // (Inside Manifests the name ZoneManifest is the operation; the record is
  // domain::ZoneManifest.) They only read, except that ForDisplaySlot may start
  // the generation of wall tiles.

  // What plays on the zone at the instant: an override occurrence, else a
  // schedule occurrence, else the zone's default program, else the logo; only
  // published programs that need no review play. NotFound for an unknown zone.
  Resolution Resolve(std::string_view orgID, std::string_view zoneID, timeutil::Instant at);
  // The manifest of the whole zone at the instant, versioned over its content.
  domain::ZoneManifest ZoneManifest(std::string_view orgID, std::string_view zoneID, timeutil::Instant at);
  // The zone manifest narrowed to what the display in slotNo shows: only the
  // placements covering its cell, spanning ones replaced by its wall tile (left
  // out while the tile is not ready), with a version of its own.
  // tilesComplete, when given, is cleared when a wall tile was left out for not
  // being ready.
  domain::ZoneManifest ForDisplaySlot(std::string_view orgID, std::string_view zoneID, int slotNo, const Canvas& canvas,
                                      const domain::ZoneManifest& zoneManifest, bool* tilesComplete = nullptr);
  // The display's manifest at the instant: its zone's manifest narrowed to its
  // slot, as ForDisplaySlot gives it, served from the cache while the
  // organisation's change counter read with the key check is the one it was
  // built under and no schedule boundary has passed since.
  domain::ZoneManifest DisplayManifest(const KeyedDisplay& display, timeutil::Instant at);
  // The answer of CheckDisplayKey and DisplayManifest when memory holds all
  // of it, else nothing: the feed listens and the display's row is held,
  // key is its key (a missing or wrong one is nothing too) and the manifest
  // kept for the display holds for that row's counter and the instant. Runs
  // no statement and takes only locks never held across one.
  std::optional<HeldManifest> HeldDisplayManifest(std::string_view displayID, std::string_view key,
                                                  timeutil::Instant at) const;
  // A program's scenes and files for a relay box, with the sources of wall
  // placements listed apart. NotFound for an unknown program.
  ProgramSnapshot ProgramManifestFiles(std::string_view orgID, std::string_view programID);

  // The zone's manifest at the instant with what it was built from, so that
  // the manifests of its displays are cut without reading them again.
  struct ZoneBuild {
    Zone zone;
    std::optional<Program> program;  // none when the logo plays
    std::map<std::string, Media, std::less<>> media;
    domain::ZoneManifest manifest;
    // False when a read that failed was passed over (the answer is served,
    // not kept).
    bool complete = true;
  };
  ZoneBuild buildZoneManifest(std::string_view orgID, std::string_view zoneID, timeutil::Instant at);
  domain::ZoneManifest forDisplaySlot(std::string_view orgID, const ZoneBuild& build, int slotNo, bool* tilesComplete);

  // The built display manifests (DisplayManifest).
  DisplayManifestCache& displayManifestCache() { return *displayManifests; }

 private:
  // The manifest scenes of a program (approved media only) and each of their
  // files once, in order of first use, from its media as placedMedia read
  // them (NotFound for one missing).
  ManifestContent programScenesAndFiles(const Program& program, const std::map<std::string, Media, std::less<>>& media);
  // The media items the placements of a program name, by ID, read in one
  // statement (their usage left unset). NotFound when one of them is gone.
  std::map<std::string, Media, std::less<>> placedMedia(std::string_view orgID, const Program& program);
  Resolution resolveIn(std::string_view orgID, const Zone& zone, timeutil::Instant at);
  domain::ZoneManifest forDisplaySlot(std::string_view orgID, std::string_view zoneID, int slotNo, const Canvas& canvas,
                                      const domain::ZoneManifest& zoneManifest, const Program* program,
                                      const std::map<std::string, Media, std::less<>>& media, bool* tilesComplete);

  std::shared_ptr<pg::Pool> db;
  // Built display manifests (DisplayManifest); shared by copies of the service.
  std::shared_ptr<DisplayManifestCache> displayManifests = std::make_shared<DisplayManifestCache>();
  std::shared_ptr<ManifestWatch> manifestWatch;
  std::shared_ptr<SitesZones> sites;
  std::shared_ptr<ProgramsMedia> programs;
  std::shared_ptr<OrgSettings> settings;
  std::shared_ptr<WallTiles> wallTiles;
};

}  // namespace velora::domain
