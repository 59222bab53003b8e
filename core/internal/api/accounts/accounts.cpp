// The account handlers under /api/v1/auth/: registration, address
// confirmation, sign-in and sign-out, the signed-in account, password change
// and the forgotten-password flow.
#include <chrono>
#include <exception>
#include <string>

#include "api/accounts/notices.hpp"
#include "api/server.hpp"
#include "auth/auth.hpp"
#include "logging/logging.hpp"
#include "text/text.hpp"

namespace velora::api {

namespace {

constexpr std::size_t kMinPasswordBytes = 12;
constexpr std::size_t kMaxDescriptionBytes = 1000;
constexpr auto kSessionLifetime = std::chrono::hours(24 * 30);
constexpr auto kResetTokenLifetime = std::chrono::hours(1);

struct registerAuthRequest {
  std::string Email, Password, Name, Phone, Organization, Country, Description;
};
void from_json(const json::Value& j, registerAuthRequest& r) {
  if (j.is_null()) return;
  json::read(j, "email", r.Email);
  json::read(j, "password", r.Password);
  json::read(j, "name", r.Name);
  json::read(j, "phone", r.Phone);
  json::read(j, "organization", r.Organization);
  json::read(j, "country", r.Country);
  json::read(j, "description", r.Description);
}

struct confirmEmailRequest {
  std::string Token;
};
void from_json(const json::Value& j, confirmEmailRequest& r) {
  if (j.is_null()) return;
  json::read(j, "token", r.Token);
}

struct loginRequest {
  std::string Email, Password;
};
void from_json(const json::Value& j, loginRequest& r) {
  if (j.is_null()) return;
  json::read(j, "email", r.Email);
  json::read(j, "password", r.Password);
}

struct changePasswordRequest {
  std::string CurrentPassword, NewPassword;
};
void from_json(const json::Value& j, changePasswordRequest& r) {
  if (j.is_null()) return;
  json::read(j, "currentPassword", r.CurrentPassword);
  json::read(j, "newPassword", r.NewPassword);
}

struct forgotPasswordRequest {
  std::string Email;
};
void from_json(const json::Value& j, forgotPasswordRequest& r) {
  if (j.is_null()) return;
  json::read(j, "email", r.Email);
}

struct resetPasswordRequest {
  std::string Token, NewPassword;
};
void from_json(const json::Value& j, resetPasswordRequest& r) {
  if (j.is_null()) return;
  json::read(j, "token", r.Token);
  json::read(j, "newPassword", r.NewPassword);
}

bool allowed(const std::shared_ptr<auth::RateLimiter>& limiter, const http::Request& r) {
  return !limiter || limiter->Allow(r);
}

// Whether the password matches the stored hash, checked under the server's
// hash gate; an unreadable hash (the empty one of an account without a
// password included) never matches. Throws auth::HashBusy when the gate
// has no slot in time.
bool passwordMatches(Server& s, const std::string& password, const std::string& hash) {
  auto check = [&] {
    try {
      return auth::VerifyPassword(password, hash);
    } catch (const std::exception&) {
      return false;
    }
  };
  return s.hashGate ? s.hashGate->run(check) : check();
}

// A new hash of the password under the server's hash gate. Throws
// auth::HashBusy when the gate has no slot in time, std::runtime_error when
// hashing fails.
std::string hashPassword(Server& s, const std::string& password) {
  auto hash = [&] { return auth::HashPassword(password); };
  return s.hashGate ? s.hashGate->run(hash) : hash();
}

json::Value userAnswer(const model::User& u) {
  json::Value v = json::Value::object();
  v["user"] = json::Value(u);
  return v;
}

}  // namespace

namespace {
// A new session of 30 days for the user, stored; nothing when that fails.
std::optional<model::Session> newSession(Server& s, const std::string& userID) {
  try {
    model::Session sess;
    sess.ID = newSecret();
    sess.UserID = userID;
    sess.CreatedAt = s.nowFunc();
    sess.ExpiresAt = sess.CreatedAt + kSessionLifetime;
    s.Store->CreateSession(sess);
    return sess;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Creates a session for the user, sets its cookie and answers 200 with the
// user; 500 "could not create session" when it cannot be stored.
void signInAnswer(Server& s, http::ResponseWriter& w, http::Request& r, const model::User& u) {
  auto sess = newSession(s, u.ID);
  if (!sess) {
    writeErr(w, 500, "could not create session");
    return;
  }
  s.setSessionCookie(w, r, sess->ID, sess->ExpiresAt);
  writeJSON(w, 200, userAnswer(u));
}
}  // namespace

void Server::authRegister(http::ResponseWriter& w, http::Request& r) {
  if (!allowed(registerLimiter, r)) {
    writeErr(w, 429, "too many registration attempts, try again later");
    return;
  }
  auto req = readJSON<registerAuthRequest>(w, r);
  if (!req) return;

  const std::string email = text::normalizeEmail(req->Email);
  if (email.find('@') == std::string::npos) {
    writeErr(w, 400, "invalid email");
    return;
  }
  const std::string name = text::trimSpace(req->Name);
  if (name.empty()) {
    writeErr(w, 400, "your name is required");
    return;
  }
  if (req->Password.size() < kMinPasswordBytes) {
    writeErr(w, 400, "password must be at least 12 characters");
    return;
  }
  const std::string orgName = text::trimSpace(req->Organization);
  if (orgName.empty()) {
    writeErr(w, 400, "your organization's name is required");
    return;
  }
  const std::string country = text::trimSpace(req->Country);
  if (country.empty()) {
    writeErr(w, 400, "the organization's country is required");
    return;
  }
  if (req->Description.size() > kMaxDescriptionBytes) {
    writeErr(w, 400, "the description is longer than 1000 characters");
    return;
  }

  std::string hash;
  try {
    hash = hashPassword(*this, req->Password);
  } catch (const auth::HashBusy&) {
    writeErr(w, 503, kHashingBusy);
    return;
  } catch (const std::exception&) {
    writeErr(w, 500, "could not hash password");
    return;
  }

  const timeutil::Instant now = nowFunc();
  model::User u;
  u.Email = email;
  u.Name = name;
  u.Phone = text::trimSpace(req->Phone);
  u.AuthProvider = "password";
  u.PasswordHash = hash;
  u.Status = "pending";
  u.CreatedAt = now;
  try {
    u.ID = newID("user");
    Store->CreateUser(u);
  } catch (const store::AlreadyExists&) {
    writeErr(w, 409, "an account with this email already exists");
    return;
  } catch (const std::exception&) {
    writeErr(w, 500, "could not create user");
    return;
  }

  model::Organization org;
  org.Name = orgName;
  org.Status = "pending";
  org.Timezone = "UTC";
  org.Country = country;
  org.Description = text::trimSpace(req->Description);
  org.CreatedAt = now;
  try {
    org.ID = newID("org");
    Store->CreateOrg(org);
  } catch (const std::exception&) {
    store::attempt([&] { Store->DeleteUser(u.ID); });
    writeErr(w, 500, "could not create organization");
    return;
  }

  model::Membership m;
  m.UserID = u.ID;
  m.OrgID = org.ID;
  m.Role = "admin";
  m.Status = "pending";
  m.CreatedAt = now;
  try {
    m.ID = newID("mem");
    Store->CreateMembership(m);
  } catch (const std::exception&) {
    store::attempt([&] { Store->DeleteUser(u.ID); });
    writeErr(w, 500, "could not create membership");
    return;
  }

  json::Value v = json::Value::object();
  v["email"] = u.Email;
  v["id"] = u.ID;
  v["organizationId"] = org.ID;
  v["status"] = u.Status;
  writeJSON(w, 201, v);
}

namespace {

// The address confirmation of both confirmation routes.
void confirmEmail(Server& s, http::ResponseWriter& w, const std::string& token) {
  if (token.empty()) {
    writeErr(w, 400, "missing token");
    return;
  }
  auto tok = store::attempt([&] { return s.Store->GetEmailVerifyToken(token); });
  if (!tok.ok()) {
    writeErr(w, 400, "invalid or expired token");
    return;
  }
  const timeutil::Instant now = s.nowFunc();
  if (now > tok.value.ExpiresAt) {
    store::attempt([&] { s.Store->DeleteEmailVerifyToken(token); });
    writeErr(w, 400, "invalid or expired token");
    return;
  }
  auto u = store::attempt([&] { return s.Store->GetUser(tok.value.UserID); });
  if (!u.ok()) {
    writeErr(w, 400, "invalid or expired token");
    return;
  }
  u.value.EmailVerifiedAt = now;
  if (!store::attempt([&] { s.Store->UpdateUser(u.value); }).ok()) {
    writeErr(w, 500, "could not verify email");
    return;
  }
  store::attempt([&] { s.Store->DeleteEmailVerifyToken(token); });
  json::Value v = json::Value::object();
  v["verified"] = true;
  writeJSON(w, 200, v);
}

}  // namespace

void Server::authVerifyEmail(http::ResponseWriter& w, http::Request& r) { confirmEmail(*this, w, r.queryValue("token")); }

void Server::authVerifyEmailPost(http::ResponseWriter& w, http::Request& r) {
  auto req = readJSON<confirmEmailRequest>(w, r);
  if (!req) return;
  confirmEmail(*this, w, req->Token);
}

void Server::authLogin(http::ResponseWriter& w, http::Request& r) {
  if (!allowed(loginLimiter, r)) {
    writeErr(w, 429, "too many login attempts, try again later");
    return;
  }
  auto req = readJSON<loginRequest>(w, r);
  if (!req) return;

  auto u = store::attempt([&] { return Store->GetUserByEmail(text::normalizeEmail(req->Email)); });
  bool matches = false;
  try {
    matches = u.ok() && u.value.AuthProvider == "password" && passwordMatches(*this, req->Password, u.value.PasswordHash);
  } catch (const auth::HashBusy&) {
    writeErr(w, 503, kHashingBusy);
    return;
  }
  if (!matches) {
    writeErr(w, 401, "invalid email or password");
    return;
  }
  if (u.value.EmailVerifiedAt.isZero()) {
    writeErr(w, 403, "verify your email before logging in");
    return;
  }
  if (u.value.Status == "suspended") {
    writeErr(w, 403, "this account is suspended. Contact Velora support.");
    return;
  }
  if (u.value.Status != "approved") {
    writeErr(w, 403, "your account is waiting for approval. You can sign in once it is approved.");
    return;
  }
  signInAnswer(*this, w, r, u.value);
}

void Server::authLogout(http::ResponseWriter& w, http::Request& r) {
  auto id = r.cookie(kSessionCookie);
  if (id && !id->empty()) store::attempt([&] { Store->DeleteSession(*id); });
  clearSessionCookie(w, r);
  w.writeHeader(204);
}

void Server::authMe(http::ResponseWriter& w, http::Request& r) {
  auto u = requireUser(w, r);
  if (!u) return;
  auto ms = store::attempt([&] { return Store->ListMembershipsByUser(u->ID); });
  if (!ms.ok()) {
    writeErr(w, 500, "could not load memberships");
    return;
  }
  json::Value v = json::Value::object();
  v["memberships"] = json::Value(ms.value);
  v["user"] = json::Value(*u);
  writeJSON(w, 200, v);
}

void Server::authChangePassword(http::ResponseWriter& w, http::Request& r) {
  auto u = requireUser(w, r);
  if (!u) return;
  auto req = readJSON<changePasswordRequest>(w, r);
  if (!req) return;

  bool matches = false;
  try {
    matches = passwordMatches(*this, req->CurrentPassword, u->PasswordHash);
  } catch (const auth::HashBusy&) {
    writeErr(w, 503, kHashingBusy);
    return;
  }
  if (!matches) {
    writeErr(w, 401, "the current password is not right");
    return;
  }
  if (req->NewPassword.size() < kMinPasswordBytes) {
    writeErr(w, 400, "the new password must be at least 12 characters");
    return;
  }
  if (req->NewPassword == req->CurrentPassword) {
    writeErr(w, 400, "choose a password you haven't used here before");
    return;
  }
  try {
    u->PasswordHash = hashPassword(*this, req->NewPassword);
  } catch (const auth::HashBusy&) {
    writeErr(w, 503, kHashingBusy);
    return;
  } catch (const std::exception&) {
    writeErr(w, 500, "could not hash password");
    return;
  }
  u->MustChangePassword = false;
  if (!store::attempt([&] { Store->UpdateUser(*u); }).ok()) {
    writeErr(w, 500, "could not change password");
    return;
  }
  auto out = store::attempt([&] { Store->DeleteSessionsForUser(u->ID); });
  if (!out.ok()) {
    logging::info("password change for {}: could not sign out other sessions: {}", u->Email, errorText(out.error));
  }
  signInAnswer(*this, w, r, *u);
}

void Server::authForgotPassword(http::ResponseWriter& w, http::Request& r) {
  if (!allowed(forgotLimiter, r)) {
    writeErr(w, 429, "too many requests, try again later");
    return;
  }
  auto req = readJSON<forgotPasswordRequest>(w, r);
  if (!req) return;

  const std::string email = text::normalizeEmail(req->Email);
  if (!email.empty()) {
    auto u = store::attempt([&] { return Store->GetUserByEmail(email); });
    if (u.ok() && u.value.AuthProvider == "password" && u.value.Status == "approved") {
      model::PasswordResetToken t;
      auto made = store::attempt([&] {
        t.Token = newSecret();
        t.UserID = u.value.ID;
        t.ExpiresAt = nowFunc() + kResetTokenLifetime;
        Store->CreatePasswordResetToken(t);
      });
      if (!made.ok()) {
        logging::info("password reset for {}: could not create token: {}", u.value.Email, errorText(made.error));
      } else {
        accounts::notifyPasswordResetRequested(*this, t.Token, u.value);
      }
    }
  }
  json::Value v = json::Value::object();
  v["sent"] = true;
  writeJSON(w, 200, v);
}

void Server::authResetPassword(http::ResponseWriter& w, http::Request& r) {
  auto req = readJSON<resetPasswordRequest>(w, r);
  if (!req) return;

  if (req->Token.empty()) {
    writeErr(w, 400, "missing token");
    return;
  }
  auto tok = store::attempt([&] { return Store->GetPasswordResetToken(req->Token); });
  if (!tok.ok()) {
    writeErr(w, 400, "invalid or expired link");
    return;
  }
  if (nowFunc() > tok.value.ExpiresAt) {
    store::attempt([&] { Store->DeletePasswordResetToken(req->Token); });
    writeErr(w, 400, "invalid or expired link");
    return;
  }
  if (req->NewPassword.size() < kMinPasswordBytes) {
    writeErr(w, 400, "the new password must be at least 12 characters");
    return;
  }
  std::string hash;
  try {
    hash = hashPassword(*this, req->NewPassword);
  } catch (const auth::HashBusy&) {
    writeErr(w, 503, kHashingBusy);
    return;
  } catch (const std::exception&) {
    writeErr(w, 500, "could not hash password");
    return;
  }
  // The token is used up in the same step that sets the password, so of
  // requests racing with one token exactly one gets past here.
  auto u = store::attempt([&] { return Store->ResetPasswordWithToken(req->Token, hash); });
  if (u.kind == store::ErrorKind::NotFound) {
    writeErr(w, 400, "invalid or expired link");
    return;
  }
  if (!u.ok()) {
    writeErr(w, 500, "could not reset password");
    return;
  }
  auto out = store::attempt([&] { Store->DeleteSessionsForUser(u.value.ID); });
  if (!out.ok()) {
    logging::info("password reset for {}: could not sign out other sessions: {}", u.value.Email,
                  errorText(out.error));
  }
  signInAnswer(*this, w, r, u.value);
}

}  // namespace velora::api
