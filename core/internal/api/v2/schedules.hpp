#pragma once
// What a zone plays over time: schedule entries, the default program, the
// touch-kiosk gallery settings and what plays at an instant.
#include <functional>
#include <memory>
#include <vector>

#include "api/route.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::domain {
class Service;
}  // namespace velora::domain

namespace velora::hub {
class Hub;
}  // namespace velora::hub

namespace velora::api::v2 {

class Schedules : public HandlerGroup {
 public:
  // hub: where the zone's devices are told to reload; now: the instant
  // "now-playing" reads without "at".
  Schedules(std::shared_ptr<domain::Service> svc, std::shared_ptr<hub::Hub> hub,
            std::function<timeutil::Instant()> now)
      : svc_(std::move(svc)), hub_(std::move(hub)), now_(std::move(now)) {}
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

  std::shared_ptr<domain::Service> svc_;
  std::shared_ptr<hub::Hub> hub_;
  std::function<timeutil::Instant()> now_;
};

}  // namespace velora::api::v2
