#pragma once
// The classic console's identity route and its management of the tenant's
// nodes (version-1 screens), version-1 zones and the list of locations; the
// tenant is the one of the API key or the console session.
#include <memory>
#include <vector>

#include "api/route.hpp"
#include "api/support.hpp"

namespace velora::store {
class Store;
}  // namespace velora::store

namespace velora::hub {
class Hub;
}  // namespace velora::hub

namespace velora::api::v1 {

class Console : public HandlerGroup {
 public:
  Console(std::shared_ptr<store::Store> store, std::shared_ptr<hub::Hub> hub, Clock now)
      : store_(std::move(store)), hub_(std::move(hub)), now_(std::move(now)) {}
  std::vector<Route> routes() override;

 private:
  void adminWhoami(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void adminListNodes(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void adminCreateNode(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void adminUpdateNode(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void adminDeleteNode(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void adminListZones(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void adminListLocations(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void adminCreateZone(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void adminUpdateZone(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void adminDeleteZone(http::ResponseWriter& w, http::Request& r, const Caller& c);

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<hub::Hub> hub_;
  Clock now_;
};

}  // namespace velora::api::v1
