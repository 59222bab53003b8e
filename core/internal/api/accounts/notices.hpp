#pragma once
// The account notices: plain-text e-mails about account decisions, password
// reset links and invitations. None of them fails the request that
// triggered it: a send failure is only logged. Links start with the public
// URL without its trailing "/".
#include <functional>
#include <memory>
#include <string>

#include "model/model.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::store {
class Store;
}  // namespace velora::store

namespace velora::config {
struct Config;
}  // namespace velora::config

namespace velora::mail {
class Sender;
}  // namespace velora::mail

namespace velora::api::accounts {

class Notices {
 public:
  // store keeps the confirmation tokens of the approval notice; cfg's
  // PublicURL begins the links (cfg is read at each notice and must outlive
  // this object); mailer sends the notices (none: they are only written
  // to the console); now stamps the tokens.
  Notices(std::shared_ptr<store::Store> store, const config::Config& cfg, std::shared_ptr<mail::Sender> mailer,
          std::function<timeutil::Instant()> now);

  // To the account's address: the sign-in link when the address is
  // confirmed, else a new confirmation link (a 7-day EmailVerifyToken; when
  // it cannot be stored nothing is sent). A non-blank note is quoted.
  void notifyApproved(const std::string& note, const model::User& u) const;
  void notifySuspended(const std::string& reason, const model::User& u) const;
  void notifyDeleted(const std::string& reason, const model::User& u) const;
  void notifyPasswordResetRequested(const std::string& token, const model::User& u) const;
  // To the invited address, with the invitation's token in the link.
  void notifyInvited(const std::string& to, const std::string& orgName, const model::OrgInvite& inv) const;

 private:
  // The public URL without its trailing "/"; "" when unset, so links begin
  // with "/#/".
  std::string linkBase() const;
  // Sends one notice through the mailer, or writes it to the console
  // without one; a send failure is only logged.
  void send(const std::string& to, const std::string& subject, const std::string& body) const;

  std::shared_ptr<store::Store> store_;
  const config::Config& cfg_;
  std::shared_ptr<mail::Sender> mailer_;
  std::function<timeutil::Instant()> now_;
};

}  // namespace velora::api::accounts
