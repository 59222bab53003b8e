/*
 * Declares the HTTP handlers for sites, their zones, zone canvases and displays, working on
 * services shared with other handler groups. The way in is routes(): a caller is first admitted by
 * a row's guard, then that row's handler runs with the request and the admitted caller. The relay
 * boxes and the hub are held beside the domain services so that boxes can be told of a changed
 * display key.
 */
#pragma once
// Sites, zones, zone canvases and the displays bound to canvas slots.
#include <memory>
#include <vector>

#include "api/route.hpp"

namespace velora::domain {
class DisplayKeys;
class RelayBoxes;
class SitesZones;
}  // namespace velora::domain

namespace velora::hub {
class Hub;
}  // namespace velora::hub

namespace velora::api::v2 {

class Sites : public HandlerGroup {
 public:
  // hub: where a display key's replacement is announced to the zone's boxes.
  Sites(std::shared_ptr<domain::SitesZones> sites, std::shared_ptr<domain::DisplayKeys> displays,
        std::shared_ptr<domain::RelayBoxes> relayBoxes, std::shared_ptr<hub::Hub> hub)
      : sites_(std::move(sites)),
        displays_(std::move(displays)),
        relayBoxes_(std::move(relayBoxes)),
        hub_(std::move(hub)) {}
  std::vector<Route> routes() override;

 private:
  void listSites(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void createSite(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void updateSite(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void deleteSite(http::ResponseWriter& w, http::Request& r, const Caller& c);
  // Serves both "GET /api/v2/zones" (every zone) and the site's zones.
  void listZones(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void createZone(http::ResponseWriter& w, http::Request& r, const Caller& c);
  // The answer is written after the service call has returned, so a client that leaves during the
  // write ends the handler with http::ClientGone and gets no second status.
  void getZone(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void updateZone(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void deleteZone(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void putCanvas(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void listDisplays(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void bindDisplay(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void setDisplaySettings(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void setDisplaySyncIntervals(http::ResponseWriter& w, http::Request& r, const Caller& c);
  // A relay box keeps data for its zones, so the old key stops working on its LAN only when the
  // box refreshes; hence the reload goes to the zone's boxes.
  void rotateDisplayKey(http::ResponseWriter& w, http::Request& r, const Caller& c);

  std::shared_ptr<domain::SitesZones> sites_;
  std::shared_ptr<domain::DisplayKeys> displays_;
  std::shared_ptr<domain::RelayBoxes> relayBoxes_;
  std::shared_ptr<hub::Hub> hub_;
};

}  // namespace velora::api::v2
