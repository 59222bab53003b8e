#pragma once
// Organisations: create, read, ask to join; members, roles and invitations
// managed by the organisation's administrators; invitations looked at and
// accepted by the invited person.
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

class Organisations : public HandlerGroup {
 public:
  Organisations(std::shared_ptr<store::Store> store, Notices notices, std::function<timeutil::Instant()> now);
  std::vector<Route> routes() override;

 private:
  void authCreateOrg(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void authGetOrg(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void authJoinOrg(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void authListMemberships(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void authApproveMembership(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void authRejectMembership(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void authSetMembershipRole(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void authInviteMember(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void authListInvites(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void authRevokeInvite(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void authAcceptInvite(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void authPreviewInvite(http::ResponseWriter& w, http::Request& r, const Caller& c);

  // authApproveMembership and authRejectMembership: the path's membership of
  // the caller's organisation gets the status.
  void setMembershipStatus(http::ResponseWriter& w, http::Request& r, const Caller& c, std::string_view status);

  std::shared_ptr<store::Store> store_;
  Notices notices_;
  std::function<timeutil::Instant()> now_;
};

}  // namespace velora::api::accounts
