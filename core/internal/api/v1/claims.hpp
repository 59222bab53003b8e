#pragma once
// Claim links: an unclaimed screen is looked at (no guard) and taken into an
// organisation by a signed-in member, named and placed in a zone and a
// location.
#include <memory>
#include <vector>

#include "api/guards.hpp"
#include "api/route.hpp"
#include "api/support.hpp"

namespace velora::store {
class Store;
}  // namespace velora::store

namespace velora::api::v1 {

class Claims : public HandlerGroup {
 public:
  // guards: for the organisation's tenant a claim creates when it is missing.
  Claims(std::shared_ptr<store::Store> store, Guards guards, Clock now)
      : store_(std::move(store)), guards_(std::move(guards)), now_(std::move(now)) {}
  std::vector<Route> routes() override;

 private:
  void getClaim(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void submitClaim(http::ResponseWriter& w, http::Request& r, const Caller& c);

  std::shared_ptr<store::Store> store_;
  Guards guards_;
  Clock now_;
};

}  // namespace velora::api::v1
