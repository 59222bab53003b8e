#pragma once
// The sites and zones of an organisation: their rows, zone canvases and the
// zones' gallery settings.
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
#include "domain/gallery.hpp"
#include "domain/sites_zones.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::pg {
class Pool;
class Tx;
class Param;
template <class Value>
class BatchedReads;
}  // namespace velora::pg

namespace velora::domain {

class SitesZones {
 public:
  // Every operation works on `db`; creation times come from `now`.
  SitesZones(std::shared_ptr<pg::Pool> db, std::function<timeutil::Instant()> now)
      : db(std::move(db)), now(std::move(now)) {}

  // ---- sites and zones ----
  // Lists are ordered by creation time, then ID; an empty list means none
  // (which the API writes as null). A missing row, or one of another
  // organisation, throws NotFound. Zones are read with scanZone / zoneColumns
  // (sites_zones.hpp).

  // Uses the site's Name, Address and Timezone (empty means "UTC").
  Site CreateSite(std::string_view orgID, const Site& site);
  std::vector<Site> ListSites(std::string_view orgID);
  Site GetSite(std::string_view orgID, std::string_view siteID);
  // Changes name and time zone (the address stays); returns the stored site.
  Site UpdateSite(std::string_view orgID, std::string_view siteID, std::string_view name, std::string_view timezone);
  // Refused while the site has zones.
  void DeleteSite(std::string_view orgID, std::string_view siteID);

  Zone CreateZone(std::string_view orgID, std::string_view siteID, std::string_view name,
                  const std::vector<std::string>& tags, const Canvas& canvas);
  // All zones of the organisation, or of one site when siteID is not empty.
  std::vector<Zone> ListZones(std::string_view orgID, std::string_view siteID = {});
  Zone GetZone(std::string_view orgID, std::string_view zoneID);
  // Changes name and tags only.
  Zone UpdateZone(std::string_view orgID, std::string_view zoneID, std::string_view name,
                  const std::vector<std::string>& tags);
  // Refused while a display is bound or the zone has programs; unbound display
  // rows (and their heartbeats) are deleted with the zone.
  void DeleteZone(std::string_view orgID, std::string_view zoneID);
  // Stores a new canvas (unless it is the same layout) and sends every program
  // of the zone back to review as a draft.
  Zone ReplaceCanvas(std::string_view orgID, std::string_view zoneID, const Canvas& canvas);

  // ---- zone gallery settings ----
  // Checks a whole new set of gallery settings (every member replaces the
  // stored one) and stores it; returns the zone as stored afterwards. Throws
  // ValidationError for the first check that fails, NotFound for an unknown
  // zone of the organisation.
  Zone SetGallerySettings(std::string_view orgID, std::string_view zoneID, const GallerySettings& g);

 private:
  std::shared_ptr<pg::Pool> db;
  std::function<timeutil::Instant()> now;
};

}  // namespace velora::domain
