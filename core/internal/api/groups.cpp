// The handler groups of the API, each built from the server's members that
// its handlers use.
#include <memory>
#include <vector>

#include "api/server.hpp"
#include "api/v2/pairing.hpp"
#include "api/v2/relay_boxes.hpp"
#include "api/v2/settings.hpp"

namespace velora::api {

std::vector<std::unique_ptr<HandlerGroup>> Server::makeGroups() {
  std::vector<std::unique_ptr<HandlerGroup>> out;
  out.push_back(std::make_unique<v2::Settings>(Domain));
  out.push_back(std::make_unique<v2::Pairing>(Domain, Hub, pairingClaimLimiter));
  out.push_back(std::make_unique<v2::RelayBoxes>(Domain, Cfg, guards(), [this] { return nowFunc(); }));
  return out;
}

}  // namespace velora::api
