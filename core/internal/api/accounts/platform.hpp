#pragma once
// Platform administration: accounts and organisations of the whole
// installation, reviewed by a platform administrator.
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "api/accounts/notices.hpp"
#include "api/route.hpp"

namespace velora::store {
class Store;
}  // namespace velora::store

namespace velora::api::accounts {

class Platform : public HandlerGroup {
 public:
  Platform(std::shared_ptr<store::Store> store, Notices notices, std::function<timeutil::Instant()> now);
  std::vector<Route> routes() override;

 private:
  void platformListUsers(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void platformApproveUser(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void platformSuspendUser(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void platformDeleteUser(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void platformListOrgs(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void platformApproveOrg(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void platformRejectOrg(http::ResponseWriter& w, http::Request& r, const Caller& c);

  // platformApproveOrg and platformRejectOrg: the path's organisation gets
  // the status.
  void setOrgStatus(http::ResponseWriter& w, http::Request& r, std::string_view status);

  std::shared_ptr<store::Store> store_;
  Notices notices_;
  std::function<timeutil::Instant()> now_;
};

}  // namespace velora::api::accounts
