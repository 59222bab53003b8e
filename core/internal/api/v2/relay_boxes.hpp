#pragma once
// Relay boxes at CORE: the console's management of paired boxes, the routes
// a paired box calls with its own credentials, and the routes only a relay
// box serves.
#include <memory>
#include <vector>

#include "api/guards.hpp"
#include "api/route.hpp"
#include "api/support.hpp"

namespace velora::config {
struct Config;
}  // namespace velora::config

namespace velora::domain {
class DisplayKeys;
class HeartbeatLog;
class Kiosks;
class Manifests;
class ProgramsMedia;
class RelayBoxes;
class SitesZones;
class WallTiles;
}  // namespace velora::domain

namespace velora::api::v2 {

class RelayBoxes : public HandlerGroup {
 public:
  // The areas: none on the file store. cfg: the media-link signing settings, read
  // at each call. checks: the zone check of a box's request for a zone.
  RelayBoxes(std::shared_ptr<domain::SitesZones> sites, std::shared_ptr<domain::ProgramsMedia> programs,
             std::shared_ptr<domain::DisplayKeys> displays, std::shared_ptr<domain::WallTiles> wallTiles,
             std::shared_ptr<domain::Manifests> manifests, std::shared_ptr<domain::HeartbeatLog> heartbeats,
             std::shared_ptr<domain::Kiosks> kiosks, std::shared_ptr<domain::RelayBoxes> relayBoxes,
             const config::Config& cfg, Guards checks, Clock now)
      : sites_(std::move(sites)),
        programs_(std::move(programs)),
        displays_(std::move(displays)),
        wallTiles_(std::move(wallTiles)),
        manifests_(std::move(manifests)),
        heartbeats_(std::move(heartbeats)),
        kiosks_(std::move(kiosks)),
        relayBoxes_(std::move(relayBoxes)),
        cfg_(cfg),
        checks_(std::move(checks)),
        now_(std::move(now)) {}
  std::vector<Route> routes() override;

 private:
  // Management (console).
  void listBoxes(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void assignZone(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void unassignZone(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void revokeBox(http::ResponseWriter& w, http::Request& r, const Caller& c);

  // The box's own calls.
  void boxZones(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void zoneKioskPrograms(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void zoneLayout(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void zoneManifests(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void zoneKioskMenu(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void heartbeats(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void programManifestFiles(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void checkin(http::ResponseWriter& w, http::Request& r, const Caller& c);

  std::shared_ptr<domain::SitesZones> sites_;
  std::shared_ptr<domain::ProgramsMedia> programs_;
  std::shared_ptr<domain::DisplayKeys> displays_;
  std::shared_ptr<domain::WallTiles> wallTiles_;
  std::shared_ptr<domain::Manifests> manifests_;
  std::shared_ptr<domain::HeartbeatLog> heartbeats_;
  std::shared_ptr<domain::Kiosks> kiosks_;
  std::shared_ptr<domain::RelayBoxes> relayBoxes_;
  const config::Config& cfg_;
  Guards checks_;
  Clock now_;
};

}  // namespace velora::api::v2
