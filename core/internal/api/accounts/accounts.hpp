#pragma once
// The account handlers under /api/v1/auth/: registration, address
// confirmation, sign-in and sign-out, the signed-in account, password change
// and the forgotten-password flow.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/accounts/notices.hpp"
#include "api/answers.hpp"
#include "api/route.hpp"
#include "store/store.hpp"

namespace velora::store {
class Store;
}  // namespace velora::store

namespace velora::auth {
class RateLimiter;
class HashGate;
}  // namespace velora::auth

namespace velora::api::accounts {

// The rate limiters and the hash gate of the account routes; none means no
// limit.
struct AccountGates {
  std::shared_ptr<auth::RateLimiter> registration;
  std::shared_ptr<auth::RateLimiter> login;
  std::shared_ptr<auth::RateLimiter> forgot;
  std::shared_ptr<auth::HashGate> hashing;
};

class Accounts : public HandlerGroup {
 public:
  Accounts(std::shared_ptr<store::Store> store, AccountGates gates, Notices notices,
           std::function<timeutil::Instant()> now);
  std::vector<Route> routes() override;

 private:
  void authRegister(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void authVerifyEmail(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void authVerifyEmailPost(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void authLogin(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void authLogout(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void authChangePassword(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void authForgotPassword(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void authResetPassword(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void authMe(http::ResponseWriter& w, http::Request& r, const Caller& c);

  // The address confirmation of both confirmation routes.
  void confirmEmail(http::ResponseWriter& w, const std::string& token);
  // Whether the password matches the stored hash, checked under the hash
  // gate; an unreadable hash (the empty one of an account without a
  // password included) never matches. Throws auth::HashBusy when the gate
  // has no slot in time.
  bool passwordMatches(const std::string& password, const std::string& hash) const;
  // A new hash of the password under the hash gate. Throws auth::HashBusy
  // when the gate has no slot in time, std::runtime_error when hashing fails.
  std::string hashPassword(const std::string& password) const;
  // A new session of 30 days for the user, stored; the failure when it is not.
  store::Result<model::Session> newSession(const std::string& userID);
  // Creates a session for the user, sets its cookie and answers 200 with the
  // user; 500 "could not create session" when it cannot be stored. A user
  // deleted meanwhile gets no session: answered with gone, the route's
  // refusal of an account that is not there (401 or 400).
  void signInAnswer(http::ResponseWriter& w, http::Request& r, const model::User& u, const FailureTexts& gone);

  std::shared_ptr<store::Store> store_;
  AccountGates gates_;
  Notices notices_;
  std::function<timeutil::Instant()> now_;
};

}  // namespace velora::api::accounts
