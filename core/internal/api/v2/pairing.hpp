#pragma once
// Pairing of displays and relay boxes: the devices' starts and polls, and the
// console's claims of a device's code for a zone.
#include <memory>
#include <vector>

#include "api/route.hpp"

namespace velora::domain {
class DisplayKeys;
class Pairings;
class RelayBoxes;
}  // namespace velora::domain

namespace velora::hub {
class Hub;
}  // namespace velora::hub

namespace velora::auth {
class RateLimiter;
}  // namespace velora::auth

namespace velora::api::v2 {

class Pairing : public HandlerGroup {
 public:
  // The areas: none on the file store. claimLimiter, startLimiter: none means
  // claims, or starts, are not limited.
  Pairing(std::shared_ptr<domain::Pairings> pairings, std::shared_ptr<domain::DisplayKeys> displays,
          std::shared_ptr<domain::RelayBoxes> relayBoxes, std::shared_ptr<hub::Hub> hub,
          std::shared_ptr<auth::RateLimiter> claimLimiter, std::shared_ptr<auth::RateLimiter> startLimiter = {})
      : pairings_(std::move(pairings)),
        displays_(std::move(displays)),
        relayBoxes_(std::move(relayBoxes)),
        hub_(std::move(hub)),
        claimLimiter_(std::move(claimLimiter)),
        startLimiter_(std::move(startLimiter)) {}
  std::vector<Route> routes() override;

 private:
  void startPairing(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void pairingStatus(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void claimPairing(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void startRelayPairing(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void relayPairingStatus(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void claimRelayBox(http::ResponseWriter& w, http::Request& r, const Caller& c);

  // Whether the client may try another claim; a refusal is answered 429.
  bool claimAllowed(http::ResponseWriter& w, http::Request& r);
  // Whether the client may start another pairing; a refusal is answered 429.
  bool startAllowed(http::ResponseWriter& w, http::Request& r);

  std::shared_ptr<domain::Pairings> pairings_;
  std::shared_ptr<domain::DisplayKeys> displays_;
  std::shared_ptr<domain::RelayBoxes> relayBoxes_;
  std::shared_ptr<hub::Hub> hub_;
  std::shared_ptr<auth::RateLimiter> claimLimiter_;
  std::shared_ptr<auth::RateLimiter> startLimiter_;
};

}  // namespace velora::api::v2
