#pragma once
// The domain service: the areas through which the organisation model (sites,
// zones, displays, programs, media, schedules, kiosks, operator jobs,
// pairing, relay boxes, organisation settings) is read and changed, built
// once on one database. Each area is declared in its own header
// (domain/*_service.hpp); a caller includes the ones it uses.
//
// Habits every operation keeps:
// - each statement that reads or changes an organisation's row names both
//   the row's key and the organisation, so another organisation's row looks
//   like a missing one (NotFound); device lookups (display key, pairing
//   token, relay-box key) find the row first and then prove the key;
// - changes of more than one statement run in one pg::Tx, rolled back on
//   every early return;
// - structured columns are JSON texts written by json::encode and decoded on
//   every read (a stored value that does not decode fails the read);
// - creation times and expiries come from `now`.
#include <cstdint>
#include <functional>
#include <memory>

#include "s3/s3.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::pg {
class Pool;
}  // namespace velora::pg

namespace velora::domain {

class Moderator;
class SitesZones;
class ProgramsMedia;
class OrgSettings;
class DisplayKeys;
class Pairings;
class ScheduleBook;
class WallTiles;
class Manifests;
class HeartbeatLog;
class Kiosks;
class RelayBoxes;
class OperatorJobs;

// Copies share the areas.
class Service {
 public:
  // Every operation works on `db`; new media items are judged by
  // `moderator`; creation times and expiries come from `now`; wall tiles are
  // uploaded with the storage settings `s3cfg` (empty: tiles cannot be made);
  // an image source of more than maxImagePixels pixels is not cut.
  Service(std::shared_ptr<pg::Pool> db, std::shared_ptr<Moderator> moderator,
          std::function<timeutil::Instant()> now, s3::Config s3cfg,
          std::uint64_t maxImagePixels = 100'000'000);

  const std::shared_ptr<SitesZones>& sites() const { return sites_; }
  const std::shared_ptr<ProgramsMedia>& programs() const { return programs_; }
  const std::shared_ptr<OrgSettings>& settings() const { return settings_; }
  const std::shared_ptr<DisplayKeys>& displays() const { return displays_; }
  const std::shared_ptr<Pairings>& pairings() const { return pairings_; }
  const std::shared_ptr<ScheduleBook>& schedules() const { return schedules_; }
  const std::shared_ptr<WallTiles>& wallTiles() const { return wallTiles_; }
  const std::shared_ptr<Manifests>& manifests() const { return manifests_; }
  const std::shared_ptr<HeartbeatLog>& heartbeats() const { return heartbeats_; }
  const std::shared_ptr<Kiosks>& kiosks() const { return kiosks_; }
  const std::shared_ptr<RelayBoxes>& relayBoxes() const { return relayBoxes_; }
  const std::shared_ptr<OperatorJobs>& jobs() const { return jobs_; }
  // The database every area works on.
  const std::shared_ptr<pg::Pool>& db() const { return db_; }

 private:
  std::shared_ptr<pg::Pool> db_;
  std::shared_ptr<SitesZones> sites_;
  std::shared_ptr<ProgramsMedia> programs_;
  std::shared_ptr<OrgSettings> settings_;
  std::shared_ptr<DisplayKeys> displays_;
  std::shared_ptr<Pairings> pairings_;
  std::shared_ptr<ScheduleBook> schedules_;
  std::shared_ptr<WallTiles> wallTiles_;
  std::shared_ptr<Manifests> manifests_;
  std::shared_ptr<HeartbeatLog> heartbeats_;
  std::shared_ptr<Kiosks> kiosks_;
  std::shared_ptr<RelayBoxes> relayBoxes_;
  std::shared_ptr<OperatorJobs> jobs_;
};

}  // namespace velora::domain
