// The account handlers over the real server on loopback, on the JSON file
// store and on PostgreSQL: registration, address confirmation, sign-in and
// sign-out, the own account, password change, forgotten password and reset.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <vector>

#include "api/accounts/notices.hpp"
#include "api/test_support.hpp"

namespace velora::api {
namespace {

using ::testing::HasSubstr;
using testfix::ApiTest;
using testing::HttpClient;
using testing::HttpResponse;
using namespace std::chrono_literals;

// 21 bytes, well above the minimum of 12; putUser, login and signIn all default to it, so an
// account made without a password argument can sign in without one.
constexpr const char* kPassword = "correct horse battery";

json::Sorted parse(const HttpResponse& r) { return json::Sorted::parse(r.body); }

// Sends a session ID of the test's choosing, so that an old session can be tried after the
// client's own cookie has been cleared or replaced.
http::Headers cookieHeader(const std::string& sessionID) {
  http::Headers h;
  h.set("Cookie", std::string(kSessionCookie) + "=" + sessionID);
  return h;
}

// Runs each test once for every store kind given as the parameter. Accounts are written straight
// to the store, while requests go through the real server, so a test can start from states that
// registration does not produce.
class AccountsTest : public ApiTest {
 protected:
  // An account stored directly, with a real password hash.
  model::User putUser(const std::string& email, const std::string& status = "approved", bool verified = true,
                      const std::string& provider = "password", const std::string& password = kPassword) {
    model::User u;
    u.ID = newID("user");
    u.Email = email;
    u.Name = "Test " + email;
    u.AuthProvider = provider;
    // An empty password leaves the hash empty instead of hashing "", which gives an account that
    // no password should open.
    u.PasswordHash = password.empty() ? "" : auth::HashPassword(password);
    u.Status = status;
    // Created two hours ago and confirmed one hour ago by the fixture's clock; without verified
    // the time stays zero, which the handlers read as unconfirmed.
    if (verified) u.EmailVerifiedAt = clock().now() - 1h;
    u.CreatedAt = clock().now() - 2h;
    store().CreateUser(u);
    return u;
  }

  // Gives back the whole answer and expects nothing of it, so refusals can be checked with it as
  // well; signIn is the variant that expects 200.
  HttpResponse login(HttpClient& c, const std::string& email, const std::string& password = kPassword) {
    return c.post("/api/v1/auth/login", json::encode(json::Sorted{{"email", email}, {"password", password}}));
  }

  // Signs in with the fixture's client and gives the session ID.
  std::string signIn(HttpClient& c, const std::string& email, const std::string& password = kPassword) {
    auto r = login(c, email, password);
    EXPECT_EQ(r.status, 200) << r.body;
    // Without a cookie the result is an empty string, so the test goes on and fails in its own
    // comparisons.
    return c.cookie(kSessionCookie).value_or("");
  }

  // The notices over the fixture's server, its mailer and clock.
  accounts::Notices notices() {
    // Uses the server's own store and clock, so a token made by these notices is one that the
    // server's routes can redeem and that expires by the same time.
    return accounts::Notices(srv().store(), srv().cfg(), harness().mailer(), srv().clock());
  }

  // Builds the fixture's server anew, served, with account limiters that
  // allow 1000 attempts an hour, and with gate as its hash gate when one is
  // given. Called first in a test, before anything is stored.
  void unlimited(std::shared_ptr<auth::HashGate> gate = nullptr) {
    // Replaces the whole harness, and with it the store, the clock and the clients handed out so
    // far.
    h_ = std::make_unique<testfix::Harness>(GetParam(), std::function<void(config::Config&)>{},
                                            [gate](ServerParts& p) {
                                              p.limiters.registration =
                                                  std::make_shared<auth::RateLimiter>(1000, std::chrono::hours(1));
                                              p.limiters.login =
                                                  std::make_shared<auth::RateLimiter>(1000, std::chrono::hours(1));
                                              p.limiters.forgot =
                                                  std::make_shared<auth::RateLimiter>(1000, std::chrono::hours(1));
                                              // Without a gate the server keeps the one it was
                                              // built with.
                                              if (gate) p.hashGate = gate;
                                            });
    h_->serve();
  }

  // A form that passes every check; tests change single fields of it. "twelve bytes" is exactly 12
  // bytes long, the shortest password accepted.
  static json::Sorted validRegistration() {
    return {{"email", "new@example.com"},    {"password", "twelve bytes"},      {"name", "Ana Lima"},
            {"phone", "+351 1"},             {"organization", "Lima Signs"},    {"country", "PT"},
            {"description", "Shop windows"}};
  }
};

// ---- registration ----

TEST_P(AccountsTest, RegistrationRefusalsInOrder) {
  // The twelve cases below would run into the registration limit, which refuses the sixth attempt
  // within an hour.
  unlimited();
  struct Case {
    const char* what;
    std::string body;
    int status;
    const char* message;
  };
  // Starts from the valid form and overwrites just the named fields, so a case fails for nothing
  // but its own changes.
  auto with = [](std::initializer_list<std::pair<const char*, json::Sorted>> changes) {
    json::Sorted b = validRegistration();
    for (const auto& [k, v] : changes) b[k] = v;
    return json::encode(b);
  };
  const std::string desc1000(1000, 'd');
  // Where a case breaks two fields, the expected message names the one checked first, which pins
  // the order of the checks: address, name, password, organization, country, description. Five
  // two-byte letters and an "a" are 6 characters but 11 bytes, hence refused; 1000 letters and two
  // spaces are 1002 bytes as sent.
  Case cases[] = {
      {"empty body", "", 400, "invalid JSON body"},
      {"not JSON", "{\"email\":", 400, "invalid JSON body"},
      {"an array", "[]", 400, "invalid JSON body"},
      {"number for a text", with({{"password", 123456789012345}}), 400, "invalid JSON body"},
      {"list for the name", with({{"name", json::Sorted::array({"x"})}}), 400, "invalid JSON body"},
      {"no @, everything else bad too",
       json::encode(json::Sorted{{"email", "nobody.example.com"}, {"password", "short"}}), 400, "invalid email"},
      {"blank name before short password", with({{"name", " \t "}, {"password", "short"}}), 400,
       "your name is required"},
      {"11-byte password before blank organization", with({{"password", "elevenbytes"}, {"organization", " "}}), 400,
       "password must be at least 12 characters"},
      {"11 bytes of 2-byte characters", with({{"password", "\u00e9\u00e9\u00e9\u00e9\u00e9a"}}), 400,
       "password must be at least 12 characters"},
      {"blank organization before blank country", with({{"organization", "  "}, {"country", ""}}), 400,
       "your organization's name is required"},
      {"blank country before long description", with({{"country", "\n"}, {"description", desc1000 + "x"}}), 400,
       "the organization's country is required"},
      {"1000 bytes and spaces as sent", with({{"description", desc1000 + "  "}}), 400,
       "the description is longer than 1000 characters"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    EXPECT_REFUSED(client().post("/api/v1/auth/register", tc.body), tc.status, tc.message);
  }
  // None of the refused forms may leave a record behind, neither a user nor an organization.
  EXPECT_EQ(store().ListUsers(""), store::List<model::User>{});
  EXPECT_EQ(store().ListOrgs(""), store::List<model::Organization>{});
}

TEST_P(AccountsTest, PasswordLengthCountsUTF8Bytes) {
  unlimited();
  // Pairs around the limit of 12: accepted at exactly 12 bytes, whether those are twelve letters
  // or six, and refused at 11 and 10.
  struct Case {
    const char* password;
    int status;
  } cases[] = {
      {"exactly12byt", 201},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 201},  // 6 characters, 12 bytes
      {"elevenbytes", 400},
      {"  padded  ", 400},  // 10 bytes; never trimmed, never padded
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.password);
    auto b = validRegistration();
    // Each case registers its own address; with a shared one the second valid password would be
    // answered 409 as a duplicate.
    b["email"] = "pw" + std::to_string(n++) + "@example.com";
    b["password"] = tc.password;
    auto r = client().post("/api/v1/auth/register", json::encode(b));
    EXPECT_EQ(r.status, tc.status) << r.body;
    if (tc.status == 201) {
      auto u = store().GetUserByEmail(b["email"]);
      // Verifying against the original text shows that the password was hashed unchanged.
      EXPECT_TRUE(auth::VerifyPassword(tc.password, u.PasswordHash));
    }
  }
}

TEST_P(AccountsTest, RegistrationStoresPendingAccountOrganisationAndMembership) {
  // Two registrations stay below the limit of five, so the fixture's server is used with its own
  // limiters.
  auto b = validRegistration();
  // Each text field is sent with blanks around it; the checks below expect them gone, and the
  // address in lower case as well.
  b["email"] = "  Ana.Lima@Example.COM \n";
  b["name"] = "  Ana Lima ";
  b["phone"] = " +351 21 000 ";
  b["organization"] = "  Lima Signs  ";
  b["country"] = " PT ";
  b["description"] = "  Shop windows  ";
  auto r = client().post("/api/v1/auth/register", json::encode(b));
  ASSERT_EQ(r.status, 201) << r.body;
  auto ans = parse(r);
  // Exactly email, id, organizationId and status, so a field added to the answer by mistake would
  // be noticed.
  EXPECT_EQ(ans.size(), 4u);
  EXPECT_EQ(ans["email"], "ana.lima@example.com");
  EXPECT_EQ(ans["status"], "pending");
  EXPECT_TRUE(std::regex_match(ans["id"].get<std::string>(), std::regex("user_[0-9a-f]{16}")));
  EXPECT_TRUE(std::regex_match(ans["organizationId"].get<std::string>(), std::regex("org_[0-9a-f]{16}")));

  auto u = store().GetUser(ans["id"]);
  EXPECT_EQ(u.Email, "ana.lima@example.com");
  EXPECT_EQ(u.Name, "Ana Lima");
  EXPECT_EQ(u.Phone, "+351 21 000");
  EXPECT_EQ(u.AuthProvider, "password");
  EXPECT_EQ(u.Status, "pending");
  EXPECT_FALSE(u.IsPlatformAdmin);
  // Registration leaves both times zero: confirming the address and approving the account are
  // separate later steps.
  EXPECT_TRUE(u.EmailVerifiedAt.isZero());
  EXPECT_TRUE(u.ApprovedAt.isZero());
  EXPECT_FALSE(u.MustChangePassword);
  EXPECT_TRUE(auth::VerifyPassword("twelve bytes", u.PasswordHash));

  auto org = store().GetOrg(ans["organizationId"]);
  EXPECT_EQ(org.Name, "Lima Signs");
  // The handler sets no plan, so it stays empty.
  EXPECT_EQ(org.Plan, "");
  EXPECT_EQ(org.Status, "pending");
  EXPECT_EQ(org.Timezone, "UTC");
  EXPECT_EQ(org.Country, "PT");
  EXPECT_EQ(org.Description, "Shop windows");

  auto ms = store().ListMembershipsByUser(u.ID);
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_TRUE(std::regex_match(ms[0].ID, std::regex("mem_[0-9a-f]{16}")));
  EXPECT_EQ(ms[0].OrgID, org.ID);
  EXPECT_EQ(ms[0].Role, "admin");
  EXPECT_EQ(ms[0].Status, "pending");

  // No tenant, no confirmation token, no e-mail.
  EXPECT_TRUE(store().IsEmpty());
  EXPECT_TRUE(mail().all().empty());

  // Differs from the first registration only in case and blanks, so the normalised address is the
  // same and is refused as a duplicate.
  b["email"] = "ANA.LIMA@example.com";
  EXPECT_REFUSED(client().post("/api/v1/auth/register", json::encode(b)), 409,
                 "an account with this email already exists");
  // The duplicate is refused when the user is created, before an organization is stored for it.
  EXPECT_EQ(store().ListOrgs("").size(), 1u);
}

TEST_P(AccountsTest, RegistrationLimitCountsEveryAttemptBeforeTheBody) {
  // Five bodies that cannot be parsed are each answered 400 and still use up the limit, so the
  // valid sixth is refused.
  for (int i = 0; i < 5; i++) EXPECT_EQ(client().post("/api/v1/auth/register", "{").status, 400);
  EXPECT_REFUSED(client().post("/api/v1/auth/register", json::encode(validRegistration())), 429,
                 "too many registration attempts, try again later");
  // One second past the hour, after which the first attempts no longer count.
  clock().advance(std::chrono::hours(1) + 1s);
  EXPECT_EQ(client().post("/api/v1/auth/register", json::encode(validRegistration())).status, 201);
}

// ---- e-mail confirmation ----

TEST_P(AccountsTest, ConfirmationRefusals) {
  // A pending account will do, because confirmation does not look at the status.
  auto u = putUser("ana@example.com", "pending", false);
  store().CreateEmailVerifyToken({"expiredtoken", u.ID, clock().now() - 1s});
  // A token whose account is gone (PostgreSQL's foreign key cannot hold one).
  const bool orphan = harness().kind() == testfix::StoreKind::Mem;
  // On PostgreSQL the token is not stored, so the "unknown user" case below sends an unknown token
  // there; the expected answer is the same.
  if (orphan) store().CreateEmailVerifyToken({"orphantoken", "user_0000000000000000", clock().now() + 1h});
  // The requests are wrapped in functions so that GET and POST cases share a table and each is
  // sent only when its turn comes.
  struct Case {
    const char* what;
    std::function<HttpResponse()> call;
    const char* message;
  } cases[] = {
      {"GET without token", [&] { return client().get("/api/v1/auth/verify-email"); }, "missing token"},
      {"POST without token", [&] { return client().post("/api/v1/auth/verify-email", "{}"); }, "missing token"},
      {"POST not JSON", [&] { return client().post("/api/v1/auth/verify-email", "token=x"); }, "invalid JSON body"},
      {"POST number token", [&] { return client().post("/api/v1/auth/verify-email", "{\"token\":7}"); },
       "invalid JSON body"},
      {"unknown", [&] { return client().get("/api/v1/auth/verify-email?token=nope"); }, "invalid or expired token"},
      {"expired", [&] { return client().get("/api/v1/auth/verify-email?token=expiredtoken"); },
       "invalid or expired token"},
      {"unknown user", [&] { return client().post("/api/v1/auth/verify-email", "{\"token\":\"orphantoken\"}"); },
       "invalid or expired token"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    EXPECT_REFUSED(tc.call(), 400, tc.message);
  }
  // The refusal itself removed the expired token.
  EXPECT_THROW(store().GetEmailVerifyToken("expiredtoken"), store::NotFound);
  // confirmEmail returns when the user cannot be read, before it reaches the deletion of the
  // token.
  if (orphan) {
    EXPECT_NO_THROW(store().GetEmailVerifyToken("orphantoken"));  // stays
  }
  // No refusal may confirm the address of the account the expired token belonged to.
  EXPECT_TRUE(store().GetUser(u.ID).EmailVerifiedAt.isZero());
}

TEST_P(AccountsTest, ApprovalLinkConfirmsTheAddressOnce) {
  auto u = putUser("ana@example.com", "approved", false);
  // The password is right, so the refusal is about the unconfirmed address and not 401.
  EXPECT_REFUSED(login(client(), "ana@example.com"), 403, "verify your email before logging in");

  // Runs the same link through both routes, GET with the token in the query and POST with it in
  // the body.
  for (bool byPost : {false, true}) {
    SCOPED_TRACE(byPost ? "POST" : "GET");
    // The first round confirmed the account, so it is set back before the second; otherwise the
    // second round could pass without confirming anything.
    u.EmailVerifiedAt = timeutil::Instant();
    store().UpdateUser(u);
    // Leaves only this round's mail, so that index 0 is the link just sent.
    mail().clear();
    notices().notifyApproved("", store().GetUser(u.ID));
    ASSERT_EQ(mail().all().size(), 1u);
    std::smatch m;
    // Kept in a named string because the match refers to its characters; a temporary would be gone
    // before m[1] is read.
    std::string body = mail().all()[0].body;
    ASSERT_TRUE(std::regex_search(body, m, std::regex("/#/verify-email\\?token=([0-9a-f]{48})")));
    std::string token = m[1];

    clock().advance(std::chrono::hours(24 * 7) - 1min);  // still inside seven days
    auto confirm = [&] {
      return byPost ? client().post("/api/v1/auth/verify-email", json::encode(json::Sorted{{"token", token}}))
                    : client().get("/api/v1/auth/verify-email?token=" + token);
    };
    auto r = confirm();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"verified\":true}\n");
    auto stored = store().GetUser(u.ID);
    EXPECT_FALSE(stored.EmailVerifiedAt.isZero());
    EXPECT_LE(stored.EmailVerifiedAt, clock().now());
    EXPECT_GE(stored.EmailVerifiedAt, clock().now() - 1min);
    EXPECT_REFUSED(confirm(), 400, "invalid or expired token");  // used once
  }
  // The same sign-in that was refused at the start now succeeds, with the confirmed address as the
  // only change.
  EXPECT_EQ(login(client(), "ana@example.com").status, 200);

  // A link older than seven days is refused and removed.
  mail().clear();
  notices().notifyApproved("", putUser("bo@example.com", "approved", false));
  std::smatch m;
  std::string body = mail().all().at(0).body;
  ASSERT_TRUE(std::regex_search(body, m, std::regex("token=([0-9a-f]{48})")));
  // One second beyond the seven days, counted from the moment the notice made the token.
  clock().advance(std::chrono::hours(24 * 7) + 1s);
  EXPECT_REFUSED(client().get("/api/v1/auth/verify-email?token=" + std::string(m[1])), 400,
                 "invalid or expired token");
  EXPECT_THROW(store().GetEmailVerifyToken(m[1]), store::NotFound);
}

// ---- sign-in, own account, sign-out ----

TEST_P(AccountsTest, LoginRefusals) {
  unlimited();
  // One account for each reason to refuse. The last has the right provider and status but an empty
  // hash, and below it is tried with an empty password: two empty values must not count as a
  // match.
  putUser("unconfirmed@example.com", "pending", false);
  putUser("suspended@example.com", "suspended");
  putUser("pending@example.com", "pending");
  putUser("google@example.com", "approved", true, "google");
  putUser("nohash@example.com", "approved", true, "password", "");
  // The two cases for the unconfirmed account belong together: a wrong password gives the general
  // 401, and only the right one brings out the 403 that tells the account's state.
  struct Case {
    const char* what;
    std::string body;
    int status;
    const char* message;
  } cases[] = {
      {"not JSON", "email=a", 400, "invalid JSON body"},
      {"number password", "{\"email\":\"pending@example.com\",\"password\":5}", 400, "invalid JSON body"},
      {"unknown address", json::encode(json::Sorted{{"email", "who@example.com"}, {"password", kPassword}}), 401,
       "invalid email or password"},
      {"unconfirmed, wrong password",
       json::encode(json::Sorted{{"email", "unconfirmed@example.com"}, {"password", "wrong password!"}}), 401,
       "invalid email or password"},
      {"unconfirmed, right password",
       json::encode(json::Sorted{{"email", "unconfirmed@example.com"}, {"password", kPassword}}), 403,
       "verify your email before logging in"},
      {"suspended", json::encode(json::Sorted{{"email", "suspended@example.com"}, {"password", kPassword}}), 403,
       "this account is suspended. Contact Velora support."},
      {"pending", json::encode(json::Sorted{{"email", "pending@example.com"}, {"password", kPassword}}), 403,
       "your account is waiting for approval. You can sign in once it is approved."},
      {"other provider", json::encode(json::Sorted{{"email", "google@example.com"}, {"password", kPassword}}), 401,
       "invalid email or password"},
      {"no password hash", json::encode(json::Sorted{{"email", "nohash@example.com"}, {"password", ""}}), 401,
       "invalid email or password"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto r = client().post("/api/v1/auth/login", tc.body);
    EXPECT_REFUSED(r, tc.status, tc.message);
    // A refused sign-in must not open a session, not even for an account whose password was right.
    EXPECT_FALSE(r.headers.has("Set-Cookie"));
  }
}

TEST_P(AccountsTest, LoginMeAndLogout) {
  auto u = putUser("ana@example.com");
  // Blanks and capitals around a known address must find the same account.
  auto r = login(client(), "  ANA@Example.com ");
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared with the account as putUser returned it, so the sign-in must neither change the
  // account nor add fields to the answer.
  EXPECT_EQ(r.body, json::encode(json::Value{{"user", json::Value(u)}}) + "\n");
  const std::string cookie = r.header("Set-Cookie");
  EXPECT_TRUE(std::regex_search(cookie, std::regex("^velora_session=[0-9a-f]{48}; Path=/; Expires=")));
  EXPECT_THAT(cookie, HasSubstr("HttpOnly"));
  EXPECT_THAT(cookie, HasSubstr("SameSite=Lax"));
  std::string sid = client().cookie(kSessionCookie).value_or("");
  auto sess = store().GetSession(sid);
  EXPECT_EQ(sess.UserID, u.ID);
  // Exact, because newSession derives the end from the creation time and not from a second look at
  // the clock.
  EXPECT_EQ(sess.ExpiresAt - sess.CreatedAt, std::chrono::hours(24 * 30));
  EXPECT_LE(sess.CreatedAt, clock().now());
  EXPECT_GE(sess.CreatedAt, clock().now() - 1min);

  // Without memberships the list is null.
  auto me = client().get("/api/v1/auth/me");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.body, "{\"memberships\":null,\"user\":" + json::encode(json::Value(u)) + "}\n");
  // An encoded Argon2 hash carries the algorithm's name, so its absence shows that the password
  // hash is not sent to the client.
  EXPECT_THAT(me.body, ::testing::Not(HasSubstr("argon2")));

  model::Membership m{"mem_00000000000000b1", u.ID, "org_00000000000000c1", "editor", "approved", clock().now()};
  model::Organization o;
  o.ID = m.OrgID;
  o.Name = "Org";
  o.Status = "approved";
  o.Timezone = "UTC";
  o.CreatedAt = clock().now();
  store().CreateOrg(o);
  store().CreateMembership(m);
  me = client().get("/api/v1/auth/me");
  EXPECT_EQ(parse(me)["memberships"], json::Sorted::parse(json::encode(json::Value(store::List<model::Membership>{m}))));

  // A second sign-in keeps the first session.
  auto other = harness().newClient();
  std::string sid2 = signIn(*other, "ana@example.com");
  EXPECT_NE(sid2, sid);

  auto out = client().post("/api/v1/auth/logout", "");
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.body, "");
  EXPECT_THAT(out.header("Set-Cookie"), HasSubstr("velora_session=; Path=/; Max-Age=0"));
  // Sign-out ends the session in the store, beyond clearing the cookie in the browser.
  EXPECT_THROW(store().GetSession(sid), store::NotFound);
  // This client's cookie was cleared, so no session is sent at all; the next request sends the old
  // ID by hand and gets the other refusal, for a session that no longer exists.
  EXPECT_REFUSED(client().get("/api/v1/auth/me"), 401, "not signed in");
  auto plain = harness().newClient(false);
  EXPECT_REFUSED(plain->get("/api/v1/auth/me", cookieHeader(sid)), 401, "session expired or invalid");
  // Signing out ends one session only; the second client's stays.
  EXPECT_EQ(other->get("/api/v1/auth/me").status, 200);

  // Without a cookie sign-out still answers 204 and clears it.
  out = plain->post("/api/v1/auth/logout", "");
  EXPECT_EQ(out.status, 204);
  EXPECT_THAT(out.header("Set-Cookie"), HasSubstr("velora_session=; Path=/; Max-Age=0"));
}

TEST_P(AccountsTest, EleventhLoginIsRefusedBeforeItsBodyIsRead) {
  putUser("ana@example.com");
  // Successful sign-ins count towards the limit of ten as well.
  for (int i = 0; i < 10; i++) ASSERT_EQ(login(client(), "ana@example.com").status, 200) << i;
  // A body that is not JSON would be answered 400 if it were read, so 429 shows that the limiter
  // comes first.
  EXPECT_REFUSED(client().post("/api/v1/auth/login", "not json"), 429, "too many login attempts, try again later");
  EXPECT_REFUSED(login(client(), "ana@example.com"), 429, "too many login attempts, try again later");
  // One second past the ten minutes in which the attempts count.
  clock().advance(10min + 1s);
  EXPECT_EQ(login(client(), "ana@example.com").status, 200);
}

// ---- password change ----

TEST_P(AccountsTest, ChangePasswordRefusals) {
  putUser("ana@example.com");
  auto anon = harness().newClient(false);
  // The session guard refuses this request before the handler sees the empty object.
  EXPECT_REFUSED(anon->post("/api/v1/auth/password", "{}"), 401, "not signed in");
  signIn(client(), "ana@example.com");
  auto change = [&](const std::string& cur, const std::string& next) {
    return client().post("/api/v1/auth/password",
                         json::encode(json::Sorted{{"currentPassword", cur}, {"newPassword", next}}));
  };
  EXPECT_REFUSED(client().post("/api/v1/auth/password", "{"), 400, "invalid JSON body");
  EXPECT_REFUSED(client().post("/api/v1/auth/password", "{\"newPassword\":true}"), 400, "invalid JSON body");
  EXPECT_REFUSED(change("not the password", "a brand new password"), 401, "the current password is not right");
  // Both passwords are bad here; the answer names the current one, which is checked first.
  EXPECT_REFUSED(change("not the password", "short"), 401, "the current password is not right");
  // Here the current password is right, so the length of the new one is what gets refused.
  EXPECT_REFUSED(change(kPassword, "elevenbytes"), 400, "the new password must be at least 12 characters");
  EXPECT_REFUSED(change(kPassword, kPassword), 400, "choose a password you haven't used here before");
  EXPECT_EQ(client().get("/api/v1/auth/me").status, 200);  // nothing changed
}

TEST_P(AccountsTest, ChangePasswordReplacesEverySession) {
  auto u = putUser("ana@example.com");
  // Set so that the test can see the change clear it.
  u.MustChangePassword = true;
  store().UpdateUser(u);
  const std::string oldSid = signIn(client(), "ana@example.com");
  auto elsewhere = harness().newClient();
  signIn(*elsewhere, "ana@example.com");

  auto r = client().post("/api/v1/auth/password",
                         json::encode(json::Sorted{{"currentPassword", kPassword}, {"newPassword", "a new passphrase"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  // Read again from the store, because the local copy still has the old hash and the flag set; the
  // answer has to show the saved account.
  auto stored = store().GetUser(u.ID);
  EXPECT_FALSE(stored.MustChangePassword);
  EXPECT_EQ(r.body, json::encode(json::Value{{"user", json::Value(stored)}}) + "\n");
  const std::string newSid = client().cookie(kSessionCookie).value_or("");
  EXPECT_TRUE(std::regex_match(newSid, std::regex("[0-9a-f]{48}")));
  EXPECT_NE(newSid, oldSid);

  auto plain = harness().newClient(false);
  // The session that made the change is ended as well; the client goes on with the new one it
  // received in the answer.
  EXPECT_REFUSED(plain->get("/api/v1/auth/me", cookieHeader(oldSid)), 401, "session expired or invalid");
  EXPECT_REFUSED(elsewhere->get("/api/v1/auth/me"), 401, "session expired or invalid");
  EXPECT_EQ(client().get("/api/v1/auth/me").status, 200);

  // The old password stops working at once and the new one takes its place.
  EXPECT_REFUSED(login(*plain, "ana@example.com"), 401, "invalid email or password");
  EXPECT_EQ(login(*plain, "ana@example.com", "a new passphrase").status, 200);
}

// ---- forgotten password and reset ----

TEST_P(AccountsTest, ForgotAnswersAlikeAndMailsOnlyApprovedPasswordAccounts) {
  // Nine requests follow, more than the five that the fixture's own limiter would let through in
  // an hour.
  unlimited();
  putUser("pending@example.com", "pending");
  putUser("suspended@example.com", "suspended");
  putUser("google@example.com", "approved", true, "google");
  auto unconfirmed = putUser("unconfirmed@example.com", "approved", false);
  // No address, an unknown one and three accounts that cannot use a link: each must look the same
  // from outside.
  for (const char* email : {"", "   ", "who@example.com", "pending@example.com", "suspended@example.com",
                            "google@example.com"}) {
    SCOPED_TRACE(email);
    auto r = client().post("/api/v1/auth/forgot", json::encode(json::Sorted{{"email", email}}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"sent\":true}\n");
  }
  // The answers said "sent", yet no mail may have gone out for any of them.
  EXPECT_TRUE(mail().all().empty());
  EXPECT_REFUSED(client().post("/api/v1/auth/forgot", "{\"email\":[]}"), 400, "invalid JSON body");

  // Confirmation state is not looked at; the address is normalised.
  auto r = client().post("/api/v1/auth/forgot", "{\"email\":\" UNCONFIRMED@example.com \"}");
  EXPECT_EQ(r.body, "{\"sent\":true}\n");
  auto sent = mail().all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, "unconfirmed@example.com");
  EXPECT_EQ(sent[0].subject, "Reset your Velora password");
  std::smatch m;
  // The line break at the end of the pattern makes sure that the token is the last thing on its
  // line, so that nothing after it can end up in the link.
  ASSERT_TRUE(std::regex_search(sent[0].body, m, std::regex("/#/reset\\?token=([0-9a-f]{48})\n")));
  auto tok = store().GetPasswordResetToken(m[1]);
  EXPECT_EQ(tok.UserID, unconfirmed.ID);
  EXPECT_LE(tok.ExpiresAt, clock().now() + 1h);
  EXPECT_GE(tok.ExpiresAt, clock().now() + 1h - 1min);

  // A failing sender does not change the answer.
  mail().failSends();
  r = client().post("/api/v1/auth/forgot", "{\"email\":\"unconfirmed@example.com\"}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"sent\":true}\n");
}

TEST_P(AccountsTest, ForgotLimit) {
  // An empty object holds no address and is still answered 200, and each such request uses up one
  // of the five.
  for (int i = 0; i < 5; i++) EXPECT_EQ(client().post("/api/v1/auth/forgot", "{}").status, 200);
  // Broken JSON gets 429 instead of 400, so here too the limiter is asked before the body is read.
  EXPECT_REFUSED(client().post("/api/v1/auth/forgot", "{"), 429, "too many requests, try again later");
}

TEST_P(AccountsTest, ResetRefusals) {
  auto u = putUser("ana@example.com");
  store().CreatePasswordResetToken({"expiredtoken", u.ID, clock().now() - 1s});
  store().CreatePasswordResetToken({"validtoken", u.ID, clock().now() + 1h});
  auto gone = putUser("gone@example.com");
  store().CreatePasswordResetToken({"orphantoken", gone.ID, clock().now() + 1h});
  // Leaves a token whose account is gone. The refusal has to be the same whether or not the store
  // drops the token together with the account.
  store().DeleteUser(gone.ID);
  auto reset = [&](const std::string& token, const std::string& pw) {
    return client().post("/api/v1/auth/reset", json::encode(json::Sorted{{"token", token}, {"newPassword", pw}}));
  };
  EXPECT_REFUSED(client().post("/api/v1/auth/reset", ""), 400, "invalid JSON body");
  EXPECT_REFUSED(client().post("/api/v1/auth/reset", "{\"token\":1}"), 400, "invalid JSON body");
  EXPECT_REFUSED(reset("", "a good new password"), 400, "missing token");
  EXPECT_REFUSED(reset("unknowntoken", "a good new password"), 400, "invalid or expired link");
  EXPECT_REFUSED(reset("expiredtoken", "a good new password"), 400, "invalid or expired link");
  EXPECT_THROW(store().GetPasswordResetToken("expiredtoken"), store::NotFound);
  EXPECT_REFUSED(reset("validtoken", "elevenbytes"), 400, "the new password must be at least 12 characters");
  // The length check comes before the token is used up, so a password that is too short does not
  // cost the user the link.
  EXPECT_NO_THROW(store().GetPasswordResetToken("validtoken"));
  EXPECT_REFUSED(reset("orphantoken", "a good new password"), 400, "invalid or expired link");
  // After all these refusals the account still has its first password.
  EXPECT_TRUE(auth::VerifyPassword(kPassword, store().GetUser(u.ID).PasswordHash));

  // The token that survived the short password still works; an hour later it would not.
  clock().advance(59min);
  EXPECT_EQ(reset("validtoken", "a good new password").status, 200);
}

TEST_P(AccountsTest, ForgotThenResetSignsOutEverywhere) {
  auto u = putUser("ana@example.com");
  // Shows that a reset settles a demanded password change just as the change route does.
  u.MustChangePassword = true;
  store().UpdateUser(u);
  auto a = harness().newClient();
  auto b = harness().newClient();
  signIn(*a, "ana@example.com");
  signIn(*b, "ana@example.com");
  // A second token of the same account, to see whether the reset touches more than the token it
  // was given.
  store().CreatePasswordResetToken({"othertoken", u.ID, clock().now() + 1h});

  ASSERT_EQ(client().post("/api/v1/auth/forgot", "{\"email\":\"ana@example.com\"}").status, 200);
  std::smatch m;
  std::string body = mail().all().at(0).body;
  ASSERT_TRUE(std::regex_search(body, m, std::regex("token=([0-9a-f]{48})")));
  const std::string token = m[1];

  auto r = client().post("/api/v1/auth/reset",
                         json::encode(json::Sorted{{"token", token}, {"newPassword", "reset passphrase"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  // ResetPasswordWithToken has to clear the flag and set the hash in the store, and the answer
  // must show the account after both.
  auto stored = store().GetUser(u.ID);
  EXPECT_FALSE(stored.MustChangePassword);
  EXPECT_TRUE(auth::VerifyPassword("reset passphrase", stored.PasswordHash));
  EXPECT_EQ(r.body, json::encode(json::Value{{"user", json::Value(stored)}}) + "\n");
  EXPECT_THAT(r.header("Set-Cookie"), HasSubstr("velora_session="));

  // Both earlier sessions end with the reset, while the client that made it is signed in by the
  // answer's cookie.
  EXPECT_REFUSED(a->get("/api/v1/auth/me"), 401, "session expired or invalid");
  EXPECT_REFUSED(b->get("/api/v1/auth/me"), 401, "session expired or invalid");
  EXPECT_EQ(client().get("/api/v1/auth/me").status, 200);

  // The used token is gone; another token of the account stays valid.
  EXPECT_REFUSED(client().post("/api/v1/auth/reset",
                               json::encode(json::Sorted{{"token", token}, {"newPassword", "reset passphrase 2"}})),
                 400, "invalid or expired link");
  EXPECT_NO_THROW(store().GetPasswordResetToken("othertoken"));
}

TEST_P(AccountsTest, ParallelResetsWithOneTokenSetThePasswordOnceAndOpenOneSession) {
  // Ten requests share two slots and may each wait up to 60 seconds, so no racer should be turned
  // away with 503 instead of reaching the token.
  unlimited(std::make_shared<auth::HashGate>(2, 60s));  // every racer gets to hash
  auto u = putUser("ana@example.com");
  store().CreatePasswordResetToken({"racetoken", u.ID, clock().now() + 1h});
  constexpr int kRacers = 10;
  std::vector<std::future<HttpResponse>> racers;
  for (int i = 0; i < kRacers; ++i) {
    // std::launch::async gives every racer a thread of its own. The loop variable is captured by
    // value, because it changes while the threads run.
    racers.push_back(std::async(std::launch::async, [&, i] {
      auto c = harness().newClient();
      return c->post("/api/v1/auth/reset", json::encode(json::Sorted{
                                               {"token", "racetoken"}, {"newPassword", "new passphrase " + std::to_string(i)}}));
    }));
  }
  std::vector<HttpResponse> answers;
  // Waits for all racers before anything is judged, so the store is read in its final state.
  for (auto& r : racers) answers.push_back(r.get());
  int won = -1;
  for (int i = 0; i < kRacers; ++i) {
    if (answers[i].status == 200) {
      EXPECT_EQ(won, -1) << "a second reset succeeded: " << i;
      won = i;
      continue;
    }
    // A loser may find the token gone when it first reads it, or only when it tries to use it
    // after hashing; both are answered with the same 400.
    EXPECT_REFUSED(answers[i], 400, "invalid or expired link");
    EXPECT_EQ(answers[i].header("Set-Cookie"), "");
  }
  ASSERT_NE(won, -1);
  // The password is the winner's, and its session is the only one.
  EXPECT_TRUE(auth::VerifyPassword("new passphrase " + std::to_string(won), store().GetUser(u.ID).PasswordHash));
  std::smatch m;
  // Kept in a named string, since the match refers to its characters.
  const std::string cookie = answers[won].header("Set-Cookie");
  ASSERT_TRUE(std::regex_search(cookie, m, std::regex("velora_session=([0-9a-f]+)")));
  EXPECT_EQ(store().GetSession(m[1]).UserID, u.ID);
  // Sessions are counted with a direct query, which only the PostgreSQL store offers; pg() is null
  // on the other store and the count is skipped.
  if (auto* pg = harness().pg()) {
    auto rows = pg->db()->exec("SELECT count(*) FROM sessions WHERE user_id = $1", {u.ID});
    EXPECT_EQ(rows[0].get<std::int64_t>(0), 1);
  }
  EXPECT_THROW(store().GetPasswordResetToken("racetoken"), store::NotFound);
}

// ---- the bound on password hashing ----

TEST_P(AccountsTest, ParallelSignInsHashNoMoreThanTheGateAllowsAndAnHonestOneStillAnswers) {
  auto gate = std::make_shared<auth::HashGate>(2, 60s);
  unlimited(gate);
  putUser("ana@example.com");
  // putUser has just hashed a password outside the gate, so the recorded peak is cleared before
  // the requests start.
  auth::resetHashingPeak();
  std::vector<std::future<int>> wrong;
  // The account exists and uses a password, so each of the twelve wrong sign-ins really does
  // verify a hash. With the honest one that makes thirteen hashes on two slots.
  for (int i = 0; i < 12; ++i) {
    wrong.push_back(std::async(std::launch::async, [&] {
      auto c = harness().newClient();
      return login(*c, "ana@example.com", "not the password at all").status;
    }));
  }
  auto honest = harness().newClient();
  // Sent while the others may still hold or await slots; it has to get its turn within the 60
  // seconds.
  EXPECT_EQ(login(*honest, "ana@example.com").status, 200);
  for (auto& f : wrong) EXPECT_EQ(f.get(), 401);
  EXPECT_LE(auth::hashingPeak(), 2);
  // Every slot is given back, after verifications that found no match as well.
  EXPECT_EQ(gate->inUse(), 0);
}

TEST_P(AccountsTest, EveryHashingRouteAnswers503WhenNoSlotFreesInTime) {
  // A single slot with a wait of 50 milliseconds, so a request that finds it taken gives up
  // quickly.
  auto gate = std::make_shared<auth::HashGate>(1, 50ms);
  unlimited(gate);
  auto u = putUser("ana@example.com");
  store().CreatePasswordResetToken({"validtoken", u.ID, clock().now() + 1h});
  // Signing in needs a slot itself, so it is done before the slot is held below. The session is
  // for the password change; the other routes are sent the cookie too but do not need it.
  const std::string session = signIn(client(), "ana@example.com");
  auto reg = validRegistration();
  struct Case {
    const char* path;
    std::string body;
  } cases[] = {
      {"/api/v1/auth/login", json::encode(json::Sorted{{"email", "ana@example.com"}, {"password", kPassword}})},
      {"/api/v1/auth/register", json::encode(reg)},
      {"/api/v1/auth/reset", json::encode(json::Sorted{{"token", "validtoken"}, {"newPassword", "a good new password"}})},
      {"/api/v1/auth/password",
       json::encode(json::Sorted{{"currentPassword", kPassword}, {"newPassword", "a good new password"}})},
  };
  {
    // Occupies the only slot until the end of this block, which keeps every request in the loop
    // from hashing.
    auth::HashGate::Slot held(*gate);
    for (const auto& c : cases) {
      EXPECT_REFUSED(client().post(c.path, c.body, cookieHeader(session)), 503, std::string(kHashingBusy));
    }
    // Requests that gave up must also leave the queue.
    EXPECT_EQ(gate->waiting(), 0);
  }
  // Nothing was changed by the refused requests.
  EXPECT_THROW(store().GetUserByEmail("new@example.com"), store::NotFound);
  // The reset hashes before it uses the token, so a busy gate leaves the link good for another
  // try.
  EXPECT_NO_THROW(store().GetPasswordResetToken("validtoken"));
  EXPECT_TRUE(auth::VerifyPassword(kPassword, store().GetUser(u.ID).PasswordHash));
  // The slot was released at the end of the block, so the same request that got 503 now succeeds.
  EXPECT_EQ(login(client(), "ana@example.com").status, 200);
}

VELORA_API_BOTH_STORES(AccountsTest);

}  // namespace
}  // namespace velora::api
