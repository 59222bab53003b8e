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
class Service;
}  // namespace velora::domain

namespace velora::api::v2 {

class RelayBoxes : public HandlerGroup {
 public:
  // svc: none on the file store. cfg: the media-link signing settings, read
  // at each call. checks: the zone check of a box's request for a zone.
  RelayBoxes(std::shared_ptr<domain::Service> svc, const config::Config& cfg, Guards checks, Clock now)
      : svc_(std::move(svc)), cfg_(cfg), checks_(std::move(checks)), now_(std::move(now)) {}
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

  std::shared_ptr<domain::Service> svc_;
  const config::Config& cfg_;
  Guards checks_;
  Clock now_;
};

}  // namespace velora::api::v2
