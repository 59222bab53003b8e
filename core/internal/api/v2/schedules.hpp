#pragma once
// What a zone plays over time: schedule entries, the default program, the
// touch-kiosk gallery settings and what plays at an instant.
#include <functional>
#include <memory>
#include <vector>

#include "api/route.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::domain {
class DisplayKeys;
class Manifests;
class RelayBoxes;
class ScheduleBook;
class SitesZones;
}  // namespace velora::domain

namespace velora::hub {
class Hub;
}  // namespace velora::hub

namespace velora::api::v2 {

class Schedules : public HandlerGroup {
 public:
  // hub: where the zone's devices are told to reload; now: the instant
  // "now-playing" reads without "at".
  Schedules(std::shared_ptr<domain::ScheduleBook> schedules, std::shared_ptr<domain::SitesZones> sites,
            std::shared_ptr<domain::Manifests> manifests, std::shared_ptr<domain::DisplayKeys> displays,
            std::shared_ptr<domain::RelayBoxes> relayBoxes, std::shared_ptr<hub::Hub> hub,
            std::function<timeutil::Instant()> now)
      : schedules_(std::move(schedules)),
        sites_(std::move(sites)),
        manifests_(std::move(manifests)),
        displays_(std::move(displays)),
        relayBoxes_(std::move(relayBoxes)),
        hub_(std::move(hub)),
        now_(std::move(now)) {}
  std::vector<Route> routes() override;

 private:
  // Every change reloads the zone's displays and boxes (not immediately).
  void listEntries(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void createEntry(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void deleteEntry(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void setEntryEnabled(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void setDefault(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void setGallerySettings(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void now(http::ResponseWriter& w, http::Request& r, const Caller& c);

  std::shared_ptr<domain::ScheduleBook> schedules_;
  std::shared_ptr<domain::SitesZones> sites_;
  std::shared_ptr<domain::Manifests> manifests_;
  std::shared_ptr<domain::DisplayKeys> displays_;
  std::shared_ptr<domain::RelayBoxes> relayBoxes_;
  std::shared_ptr<hub::Hub> hub_;
  std::function<timeutil::Instant()> now_;
};

}  // namespace velora::api::v2
