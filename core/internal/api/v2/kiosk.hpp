#pragma once
// Version-2 touch kiosks: the kiosk display's menu, a visitor's choice and
// its end, and the console's flag that marks a display as its zone's kiosk.
#include <memory>
#include <vector>

#include "api/route.hpp"

namespace velora::domain {
class DisplayKeys;
class Kiosks;
class RelayBoxes;
}  // namespace velora::domain

namespace velora::hub {
class Hub;
}  // namespace velora::hub

namespace velora::api::v2 {

class Kiosk : public HandlerGroup {
 public:
  Kiosk(std::shared_ptr<domain::Kiosks> kiosks, std::shared_ptr<domain::DisplayKeys> displays,
        std::shared_ptr<domain::RelayBoxes> relayBoxes, std::shared_ptr<hub::Hub> hub)
      : kiosks_(std::move(kiosks)),
        displays_(std::move(displays)),
        relayBoxes_(std::move(relayBoxes)),
        hub_(std::move(hub)) {}
  std::vector<Route> routes() override;

 private:
  void setKiosk(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void menu(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void select(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void stop(http::ResponseWriter& w, http::Request& r, const Caller& c);

  std::shared_ptr<domain::Kiosks> kiosks_;
  std::shared_ptr<domain::DisplayKeys> displays_;
  std::shared_ptr<domain::RelayBoxes> relayBoxes_;
  std::shared_ptr<hub::Hub> hub_;
};

}  // namespace velora::api::v2
