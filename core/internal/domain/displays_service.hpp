#pragma once
// The displays of the zones' canvas slots and their keys.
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

#include "domain/displays.hpp"
#include "domain/manifest_cache.hpp"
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

class DisplayKeys {
 public:
  // Every operation works on `db`; creation times come from `now`; zones are
  // read from `sites`.
  DisplayKeys(std::shared_ptr<pg::Pool> db, std::function<timeutil::Instant()> now, std::shared_ptr<SitesZones> sites);

  // The display with that ID, whatever its organisation, when `key` is its
  // current key; Unauthorized otherwise (unknown, unbound, empty or wrong key).
  // A failed read of the database throws its own error, never Unauthorized.
  Display DisplayForKey(std::string_view displayID, std::string_view key);
  // DisplayForKey with the organisation's manifest change counter, read in the
  // same statement, for DisplayManifest. While the change feed listens, a
  // row read before answers from memory (no statement) until the feed tells
  // of a change of its organisation.
  KeyedDisplay CheckDisplayKey(std::string_view displayID, std::string_view key);
  // What the change feed tells of the manifest change counters (wired to the
  // feed's watch of kManifestChannel); shared by copies of the service.
  const std::shared_ptr<ManifestWatch>& ManifestFeed() const { return manifestWatch; }
  // A change made here to what the organisation's display manifests are
  // built from, committed: the rows held in memory for it are read again
  // (before the feed tells of it), so that a push that follows is answered
  // with the change.
  void ManifestsChangedHere(std::string_view orgID) { manifestWatch->changed(orgID); }
  // Binds a device to a slot (a new key in DeviceKey), or unbinds the slot
  // when deviceID is empty. ValidationError for a slot off the canvas or a bad
  // orientation; NotFound for a missing zone or another organisation's row.
  Display BindDisplay(std::string_view orgID, std::string_view zoneID, int slotNo, std::string_view deviceID,
                      std::string_view resolution, std::string_view orientation);
  // The zone's displays in slot order, bound or not; empty when the zone has
  // none (null in JSON). NotFound for a missing zone.
  std::vector<Display> ListDisplays(std::string_view orgID, std::string_view zoneID);
  // The zone's displays in slot order with their key hashes; an unknown zone
  // gives an empty list.
  std::vector<HalvoDisplaySync> ListDisplaysForHalvoSync(std::string_view orgID, std::string_view zoneID);
  // Sets resolution and orientation of a slot, creating an unbound display
  // when the slot has no row yet.
  Display SetDisplaySettings(std::string_view orgID, std::string_view zoneID, int slotNo, std::string_view resolution,
                             std::string_view orientation);
  // Sets both intervals (0 = the player's default); NotFound when the slot has
  // no row.
  Display SetDisplaySyncIntervals(std::string_view orgID, std::string_view zoneID, int slotNo, int syncIntervalSec,
                                  int heartbeatSec);
  // Replaces the key of a bound display (the new key in DeviceKey).
  Display RotateDisplayKey(std::string_view orgID, std::string_view zoneID, int slotNo);
  // BindDisplay inside the caller's transaction (the zone is read on the pool).
  // Used by pairing so that a claim binds and records in one step.
  Display bindDisplayIn(pg::Tx& tx, std::string_view orgID, std::string_view zoneID, int slotNo,
                        std::string_view deviceID, std::string_view resolution, std::string_view orientation);

  // Statements of the display key check so far.
  std::size_t keyReadStatements() const;

 private:
  std::shared_ptr<pg::Pool> db;
  std::function<timeutil::Instant()> now;
  std::shared_ptr<SitesZones> sites;
  // Display rows held while the change feed listens (CheckDisplayKey).
  std::shared_ptr<ManifestWatch> manifestWatch = std::make_shared<ManifestWatch>();
  // The key checks of displays: concurrent ones share statements.
  std::shared_ptr<pg::BatchedReads<KeyedDisplayRow>> displayKeyReads;
  static std::shared_ptr<pg::BatchedReads<KeyedDisplayRow>> displayKeyReadsOn(std::shared_ptr<pg::Pool> db);
};

}  // namespace velora::domain
