// The account handlers under /api/v1/auth/: registration, address
// confirmation, sign-in and sign-out, the signed-in account, password change
// and the forgotten-password flow.
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/accounts/accounts.hpp"

#include "api/answers.hpp"
#include "api/support.hpp"
#include "auth/auth.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "logging/logging.hpp"
#include "store/store.hpp"
#include "text/text.hpp"

namespace velora::api::accounts {

namespace {

// Compared with std::string::size(), so it counts bytes: six two-byte letters make 12 and pass,
// while "elevenbytes" has 11 and does not.
constexpr std::size_t kMinPasswordBytes = 12;
// Also a count of bytes, applied to the description as it was sent, before it is trimmed.
constexpr std::size_t kMaxDescriptionBytes = 1000;
// 24 * 30 = 720 hours, added to the session's creation time in newSession; the cookie is given the
// same end.
constexpr auto kSessionLifetime = std::chrono::hours(24 * 30);
constexpr auto kResetTokenLifetime = std::chrono::hours(1);

struct registerAuthRequest {
  std::string Email, Password, Name, Phone, Organization, Country, Description;
};
VELORA_JSON_READER(registerAuthRequest, field("email", &R::Email), field("password", &R::Password),
                   field("name", &R::Name), field("phone", &R::Phone),
                   field("organization", &R::Organization), field("country", &R::Country),
                   field("description", &R::Description), nullReadsEmpty())

struct confirmEmailRequest {
  std::string Token;
};
VELORA_JSON_READER(confirmEmailRequest, field("token", &R::Token), nullReadsEmpty())

struct loginRequest {
  std::string Email, Password;
};
VELORA_JSON_READER(loginRequest, field("email", &R::Email), field("password", &R::Password), nullReadsEmpty())

struct changePasswordRequest {
  std::string CurrentPassword, NewPassword;
};
VELORA_JSON_READER(changePasswordRequest, field("currentPassword", &R::CurrentPassword),
                   field("newPassword", &R::NewPassword), nullReadsEmpty())

struct forgotPasswordRequest {
  std::string Email;
};
VELORA_JSON_READER(forgotPasswordRequest, field("email", &R::Email), nullReadsEmpty())

struct resetPasswordRequest {
  std::string Token, NewPassword;
};
VELORA_JSON_READER(resetPasswordRequest, field("token", &R::Token), field("newPassword", &R::NewPassword),
                   nullReadsEmpty())

// Whether the limiter (none: no limit) lets the request on; otherwise the
// answer is written (limiterAllows).
bool allowed(http::ResponseWriter& w, const std::shared_ptr<auth::RateLimiter>& limiter, const http::Request& r,
             std::string_view tooMany) {
  return limiterAllows(w, r, limiter.get(), tooMany);
}

// The one answer body of sign-in, password change and reset, which all finish in signInAnswer.
json::Value userAnswer(const model::User& u) {
  json::Value v = json::Value::object();
  v["user"] = json::Value(u);
  return v;
}

}  // namespace

Accounts::Accounts(std::shared_ptr<store::Store> store, AccountGates gates, Notices notices,
                   std::function<timeutil::Instant()> now)
    : store_(std::move(store)), gates_(std::move(gates)), notices_(std::move(notices)), now_(std::move(now)) {}

// authChangePassword and authMe dereference c.User without a check, so their routes have to keep
// Guard::session. The handlers under Guard::none ignore the caller.
std::vector<Route> Accounts::routes() {
  return {
      VELORA_ROUTE("POST /api/v1/auth/register", Accounts, authRegister, Guard::none),
      VELORA_ROUTE("GET /api/v1/auth/verify-email", Accounts, authVerifyEmail, Guard::none),
      VELORA_ROUTE("POST /api/v1/auth/verify-email", Accounts, authVerifyEmailPost, Guard::none),
      VELORA_ROUTE("POST /api/v1/auth/login", Accounts, authLogin, Guard::none),
      VELORA_ROUTE("POST /api/v1/auth/logout", Accounts, authLogout, Guard::none),
      VELORA_ROUTE("POST /api/v1/auth/password", Accounts, authChangePassword, Guard::session),
      VELORA_ROUTE("POST /api/v1/auth/forgot", Accounts, authForgotPassword, Guard::none),
      VELORA_ROUTE("POST /api/v1/auth/reset", Accounts, authResetPassword, Guard::none),
      VELORA_ROUTE("GET /api/v1/auth/me", Accounts, authMe, Guard::session),
  };
}

// The catch sits inside the function handed to the gate, so only a failing verification turns into
// "no match". HashBusy is thrown by the gate around it and therefore reaches the caller, which
// answers it as unavailable rather than as a wrong password.
bool Accounts::passwordMatches(const std::string& password, const std::string& hash) const {
  auto check = [&] {
    try {
      return auth::VerifyPassword(password, hash);
    } catch (const std::exception&) {
      return false;
    }
  };
  return gates_.hashing ? gates_.hashing->run(check) : check();
}

// Nothing is caught here. Callers handle HashBusy ahead of std::exception, so that a full gate is
// answered as Unavailable and a failed hash as Failed.
std::string Accounts::hashPassword(const std::string& password) const {
  auto hash = [&] { return auth::HashPassword(password); };
  return gates_.hashing ? gates_.hashing->run(hash) : hash();
}

store::Result<model::Session> Accounts::newSession(const std::string& userID) {
  // Making the secret and reading the clock happen inside the attempt too, so an exception from
  // either ends up in the Result like a store failure.
  return store::attempt([&] {
    model::Session sess;
    sess.ID = newSecret();
    sess.UserID = userID;
    sess.CreatedAt = now_();
    sess.ExpiresAt = sess.CreatedAt + kSessionLifetime;
    store_->CreateSession(sess);
    return sess;
  });
}

void Accounts::signInAnswer(http::ResponseWriter& w, http::Request& r, const model::User& u, const FailureTexts& gone) {
  auto sess = newSession(u.ID);
  if (storeFailed(w, sess,
                  {.invalid = gone.invalid,
                   .unauthorized = gone.unauthorized,
                   .unavailable = kStoreUnavailable,
                   .other = "could not create session"}))
    return;
  // The cookie is a response header, so it has to be set before writeJSON sends the status and
  // body, and only once the session is stored; otherwise the client would hold an ID that the
  // store does not know.
  setSessionCookie(w, r, sess.value.ID, sess.value.ExpiresAt);
  writeJSON(w, 200, userAnswer(u));
}

void Accounts::authRegister(http::ResponseWriter& w, http::Request& r, const Caller&) {
  // Asked before the body is read, so a refused attempt costs neither parsing nor hashing, and a
  // malformed body still counts as an attempt.
  if (!allowed(w, gates_.registration, r, "too many registration attempts, try again later")) return;
  auto req = readJSON<registerAuthRequest>(w, r);
  if (!req) return;

  const std::string email = text::normalizeEmail(req->Email);
  if (email.find('@') == std::string::npos) {
    refuse(w, RefusalKind::BadInput, "invalid email");
    return;
  }
  const std::string name = text::trimSpace(req->Name);
  if (name.empty()) {
    refuse(w, RefusalKind::BadInput, "your name is required");
    return;
  }
  // The password is measured and hashed exactly as sent; trimming it here would make sign-in,
  // which does not trim, fail.
  if (req->Password.size() < kMinPasswordBytes) {
    refuse(w, RefusalKind::BadInput, "password must be at least 12 characters");
    return;
  }
  const std::string orgName = text::trimSpace(req->Organization);
  if (orgName.empty()) {
    refuse(w, RefusalKind::BadInput, "your organization's name is required");
    return;
  }
  const std::string country = text::trimSpace(req->Country);
  if (country.empty()) {
    refuse(w, RefusalKind::BadInput, "the organization's country is required");
    return;
  }
  // Trailing blanks count: 1000 characters plus two spaces are refused, although the trimmed text
  // saved below would fit.
  if (req->Description.size() > kMaxDescriptionBytes) {
    refuse(w, RefusalKind::BadInput, "the description is longer than 1000 characters");
    return;
  }

  // Hashing is the costly step and may wait for a slot in the gate, so it comes after every check
  // that can refuse the form.
  std::string hash;
  try {
    hash = hashPassword(req->Password);
  } catch (const auth::HashBusy&) {
    refuse(w, RefusalKind::Unavailable, kHashingBusy);
    return;
  } catch (const std::exception&) {
    refuse(w, RefusalKind::Failed, "could not hash password");
    return;
  }

  // Read once, so that the user, the organization and the membership carry the same creation time.
  const timeutil::Instant now = now_();
  model::User u;
  u.Email = email;
  u.Name = name;
  u.Phone = text::trimSpace(req->Phone);
  u.AuthProvider = "password";
  u.PasswordHash = hash;
  // Keeps the account from signing in: authLogin asks for "approved" and for a confirmed address,
  // and EmailVerifiedAt is left zero here.
  u.Status = "pending";
  u.CreatedAt = now;
  // The ID is made inside the attempt so that a failure to make one is answered like a failed
  // write. The lambda works on u itself, so u.ID is set for the records below.
  auto created = store::attempt([&] {
    u.ID = newID("user");
    store_->CreateUser(u);
  });
  // There is no lookup beforehand: whether the address is taken is the store's decision at
  // creation, and it is answered with its own text.
  if (storeFailed(w, created,
                  {.exists = "an account with this email already exists",
                   .unavailable = kStoreUnavailable,
                   .other = "could not create user"}))
    return;

  model::Organization org;
  org.Name = orgName;
  org.Status = "pending";
  org.Timezone = "UTC";
  org.Country = country;
  org.Description = text::trimSpace(req->Description);
  org.CreatedAt = now;
  auto orgCreated = store::attempt([&] {
    org.ID = newID("org");
    store_->CreateOrg(org);
  });
  // Takes the new user back so that the address can be registered again. The result of the
  // deletion is dropped, because the answer is about the organization that could not be created.
  if (!orgCreated.ok()) store::attempt([&] { store_->DeleteUser(u.ID); });
  if (storeFailed(w, orgCreated, {.unavailable = kStoreUnavailable, .other = "could not create organization"})) return;

  model::Membership m;
  m.UserID = u.ID;
  m.OrgID = org.ID;
  m.Role = "admin";
  m.Status = "pending";
  m.CreatedAt = now;
  auto memberCreated = store::attempt([&] {
    m.ID = newID("mem");
    store_->CreateMembership(m);
  });
  if (!memberCreated.ok()) store::attempt([&] { store_->DeleteUser(u.ID); });
  if (storeFailed(w, memberCreated, {.unavailable = kStoreUnavailable, .other = "could not create membership"})) return;

  json::Value v = json::Value::object();
  v["email"] = u.Email;
  v["id"] = u.ID;
  v["organizationId"] = org.ID;
  v["status"] = u.Status;
  writeJSON(w, 201, v);
}

// Both confirmation routes end here. The token is read, checked for expiry and exchanged for its
// user; the confirmed address is saved, and only then is the token deleted.
void Accounts::confirmEmail(http::ResponseWriter& w, const std::string& token) {
  if (token.empty()) {
    refuse(w, RefusalKind::BadInput, "missing token");
    return;
  }
  // Every failure below picks its text from this set, so an unknown token, an expired one and one
  // whose user is gone are answered alike.
  constexpr FailureTexts kToken{
      .invalid = "invalid or expired token", .unavailable = kStoreUnavailable, .other = "could not verify email"};
  auto tok = store::attempt([&] { return store_->GetEmailVerifyToken(token); });
  if (storeFailed(w, tok, kToken)) return;
  const timeutil::Instant now = now_();
  // Strictly later: a token is still good at the very instant of ExpiresAt.
  if (now > tok.value.ExpiresAt) {
    // The result can be ignored, since an expired token that stays in the store is refused again
    // next time.
    store::attempt([&] { store_->DeleteEmailVerifyToken(token); });
    return answerOutcome(w, Outcome::Invalid, kToken);
  }
  auto u = store::attempt([&] { return store_->GetUser(tok.value.UserID); });
  if (storeFailed(w, u, kToken)) return;
  u.value.EmailVerifiedAt = now;
  // An account deleted since it was read is answered as the read would.
  auto saved = store::attempt([&] { store_->UpdateUser(u.value); });
  if (storeFailed(w, saved, kToken)) return;
  // Deleted after the save, so that a failed save leaves the link usable for another try. A
  // failure here is ignored because the address is already confirmed.
  store::attempt([&] { store_->DeleteEmailVerifyToken(token); });
  json::Value v = json::Value::object();
  v["verified"] = true;
  writeJSON(w, 200, v);
}

void Accounts::authVerifyEmail(http::ResponseWriter& w, http::Request& r, const Caller&) {
  // A missing parameter arrives as an empty token and is answered "missing token".
  confirmEmail(w, queryText(r, "token"));
}

void Accounts::authVerifyEmailPost(http::ResponseWriter& w, http::Request& r, const Caller&) {
  auto req = readJSON<confirmEmailRequest>(w, r);
  if (!req) return;
  confirmEmail(w, req->Token);
}

void Accounts::authLogin(http::ResponseWriter& w, http::Request& r, const Caller&) {
  if (!allowed(w, gates_.login, r, "too many login attempts, try again later")) return;
  auto req = readJSON<loginRequest>(w, r);
  if (!req) return;

  // The result is not answered yet: a store failure and a missing account both leave matches false
  // and are told apart further down by u.kind.
  auto u = store::attempt([&] { return store_->GetUserByEmail(text::normalizeEmail(req->Email)); });
  bool matches = false;
  try {
    // The order matters: u.value is used only after u.ok(), and an account of another provider
    // never reaches the hash check.
    matches = u.ok() && u.value.AuthProvider == "password" && passwordMatches(req->Password, u.value.PasswordHash);
  } catch (const auth::HashBusy&) {
    refuse(w, RefusalKind::Unavailable, kHashingBusy);
    return;
  }
  // No account and a wrong password are one refusal; a store that could not
  // look the account up has refused nothing.
  if (!matches && store::failed(u.kind))
    return answerStoreFailure(w, u.kind, {.other = "could not sign in"});
  if (!matches) {
    refuse(w, RefusalKind::Unauthorized, "invalid email or password");
    return;
  }
  // Account states are told only after the password has matched; with a wrong password an
  // unconfirmed or suspended account gets the same refusal as an unknown one.
  if (u.value.EmailVerifiedAt.isZero()) {
    refuse(w, RefusalKind::Forbidden, "verify your email before logging in");
    return;
  }
  // Has to come before the general test below, which would tell a suspended user to wait for
  // approval.
  if (u.value.Status == "suspended") {
    refuse(w, RefusalKind::Forbidden, "this account is suspended. Contact Velora support.");
    return;
  }
  // Accepts one value only, so "pending" and any status not known here are both refused.
  if (u.value.Status != "approved") {
    refuse(w, RefusalKind::Forbidden, "your account is waiting for approval. You can sign in once it is approved.");
    return;
  }
  // An account deleted since it was read is refused as one not found.
  signInAnswer(w, r, u.value, {.unauthorized = "invalid email or password"});
}

void Accounts::authLogout(http::ResponseWriter& w, http::Request& r, const Caller&) {
  auto id = r.cookie(kSessionCookie);
  // Without a cookie, or with an empty one, there is nothing to end in the store, and the answer
  // is still 204 with the cookie cleared.
  if (id && !id->empty()) {
    // A session the store could not end stays usable: the cookie is kept so
    // that signing out can be tried again.
    auto ended = store::attempt([&] { store_->DeleteSession(*id); });
    if (storeFailed(w, ended, {.unavailable = kStoreUnavailable, .other = "could not sign out"})) return;
  }
  // Clearing is a header as well and has to precede writeHeader.
  clearSessionCookie(w, r);
  w.writeHeader(204);
}

void Accounts::authMe(http::ResponseWriter& w, http::Request&, const Caller& c) {
  const model::User& u = *c.User;
  auto ms = store::attempt([&] { return store_->ListMembershipsByUser(u.ID); });
  if (storeFailed(w, ms, {.unavailable = kStoreUnavailable, .other = "could not load memberships"})) return;
  json::Value v = json::Value::object();
  // An account without memberships is answered with null here, not with an empty list.
  v["memberships"] = json::Value(ms.value);
  v["user"] = json::Value(u);
  writeJSON(w, 200, v);
}

void Accounts::authChangePassword(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  // A copy, because the hash and the flag are changed below while the caller's account stays as
  // the guard read it.
  model::User u = *c.User;
  auto req = readJSON<changePasswordRequest>(w, r);
  if (!req) return;

  bool matches = false;
  try {
    // The current password is checked before the new one is looked at, so a wrong one gives 401
    // even when the new one is too short.
    matches = passwordMatches(req->CurrentPassword, u.PasswordHash);
  } catch (const auth::HashBusy&) {
    refuse(w, RefusalKind::Unavailable, kHashingBusy);
    return;
  }
  if (!matches) {
    refuse(w, RefusalKind::Unauthorized, "the current password is not right");
    return;
  }
  if (req->NewPassword.size() < kMinPasswordBytes) {
    refuse(w, RefusalKind::BadInput, "the new password must be at least 12 characters");
    return;
  }
  // Comparing the two texts is enough: CurrentPassword has just been verified against the stored
  // hash.
  if (req->NewPassword == req->CurrentPassword) {
    refuse(w, RefusalKind::BadInput, "choose a password you haven't used here before");
    return;
  }
  try {
    u.PasswordHash = hashPassword(req->NewPassword);
  } catch (const auth::HashBusy&) {
    refuse(w, RefusalKind::Unavailable, kHashingBusy);
    return;
  } catch (const std::exception&) {
    refuse(w, RefusalKind::Failed, "could not hash password");
    return;
  }
  // Saved by the same UpdateUser as the new hash, so the demand for a change goes away together
  // with the old password.
  u.MustChangePassword = false;
  // An account deleted since the guard read it is refused as the guard
  // refuses a session whose account is gone.
  constexpr std::string_view kGone = "session expired or invalid";
  auto saved = store::attempt([&] { store_->UpdateUser(u); });
  if (storeFailed(w, saved,
                  {.unauthorized = kGone, .unavailable = kStoreUnavailable, .other = "could not change password"}))
    return;
  // Ends all sessions of the user, the one making this request included. It has to run before
  // signInAnswer, or the new session would be deleted too. A failure is only logged, because the
  // password has already changed.
  auto out = store::attempt([&] { store_->DeleteSessionsForUser(u.ID); });
  if (!out.ok()) {
    logging::info("password change for {}: could not sign out other sessions: {}", u.Email, errorText(out.error));
  }
  signInAnswer(w, r, u, {.unauthorized = kGone});
}

void Accounts::authForgotPassword(http::ResponseWriter& w, http::Request& r, const Caller&) {
  if (!allowed(w, gates_.forgot, r, "too many requests, try again later")) return;
  auto req = readJSON<forgotPasswordRequest>(w, r);
  if (!req) return;

  const std::string email = text::normalizeEmail(req->Email);
  // An empty address skips the lookup and is answered like any other.
  if (!email.empty()) {
    // "sent" says a link went out where there is an account; a store that
    // could not look the account up or keep its link has sent nothing.
    constexpr FailureTexts kForgot{.unavailable = kStoreUnavailable, .other = "could not send the reset link"};
    auto u = store::attempt([&] { return store_->GetUserByEmail(email); });
    // Only a store that could not answer stops here; an address without an account goes on to the
    // same "sent" as a known one.
    if (store::failed(u.kind)) return answerStoreFailure(w, u.kind, kForgot);
    // The confirmation of the address is not asked for; a Google account or one still pending gets
    // no link, and the answer does not tell.
    if (u.ok() && u.value.AuthProvider == "password" && u.value.Status == "approved") {
      // Declared outside the attempt because the notice below needs the token's text after it is
      // stored.
      model::PasswordResetToken t;
      auto made = store::attempt([&] {
        t.Token = newSecret();
        t.UserID = u.value.ID;
        t.ExpiresAt = now_() + kResetTokenLifetime;
        store_->CreatePasswordResetToken(t);
      });
      if (!made.ok()) {
        logging::info("password reset for {}: could not create token: {}", u.value.Email, errorText(made.error));
        return answerStoreFailure(w, made.kind, kForgot);
      }
      // Comes after the token is stored, so that a link in a mail refers to a token the store
      // knows.
      notices_.notifyPasswordResetRequested(t.Token, u.value);
    }
  }
  json::Value v = json::Value::object();
  v["sent"] = true;
  writeJSON(w, 200, v);
}

void Accounts::authResetPassword(http::ResponseWriter& w, http::Request& r, const Caller&) {
  auto req = readJSON<resetPasswordRequest>(w, r);
  if (!req) return;

  if (req->Token.empty()) {
    refuse(w, RefusalKind::BadInput, "missing token");
    return;
  }
  constexpr FailureTexts kLink{
      .invalid = "invalid or expired link", .unavailable = kStoreUnavailable, .other = "could not reset password"};
  // Reading the token first turns away bad links before any hashing. It does not reserve the
  // token: ResetPasswordWithToken below decides who gets to use it.
  auto tok = store::attempt([&] { return store_->GetPasswordResetToken(req->Token); });
  if (storeFailed(w, tok, kLink)) return;
  // A token made at 10:00:00 works up to and including 11:00:00 and is removed at the first use
  // after that.
  if (now_() > tok.value.ExpiresAt) {
    store::attempt([&] { store_->DeletePasswordResetToken(req->Token); });
    return answerOutcome(w, Outcome::Invalid, kLink);
  }
  // Refused before the token is used up, so the same link can be tried again with a longer
  // password.
  if (req->NewPassword.size() < kMinPasswordBytes) {
    refuse(w, RefusalKind::BadInput, "the new password must be at least 12 characters");
    return;
  }
  std::string hash;
  try {
    hash = hashPassword(req->NewPassword);
  } catch (const auth::HashBusy&) {
    refuse(w, RefusalKind::Unavailable, kHashingBusy);
    return;
  } catch (const std::exception&) {
    refuse(w, RefusalKind::Failed, "could not hash password");
    return;
  }
  // The token is used up in the same step that sets the password, so of
  // requests racing with one token exactly one gets past here.
  auto u = store::attempt([&] { return store_->ResetPasswordWithToken(req->Token, hash); });
  if (storeFailed(w, u, kLink)) return;
  // As with the password change, old sessions go before the new one is made, and a failure is only
  // logged because the reset itself is done.
  auto out = store::attempt([&] { store_->DeleteSessionsForUser(u.value.ID); });
  if (!out.ok()) {
    logging::info("password reset for {}: could not sign out other sessions: {}", u.value.Email,
                  errorText(out.error));
  }
  // An account deleted since the reset is answered 400 with the text of a bad link, not 401 as at
  // sign-in.
  signInAnswer(w, r, u.value, {.invalid = kLink.invalid});
}

}  // namespace velora::api::accounts
