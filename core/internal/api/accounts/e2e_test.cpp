// The life of a console account through the real server on each store,
// with cookie-keeping clients and the e-mails the server sends: register,
// platform approval, address confirmation, sign-in, password change and the
// forgotten-password reset.
#include <gtest/gtest.h>

#include <regex>

#include "api/people_test_support.hpp"

namespace velora::api {
namespace {

using testfix::ApiTest;
using testfix::bodyOf;
using testfix::errorOf;
using testfix::Person;
using testfix::signedIn;

class AccountFlowTest : public ApiTest {
 protected:
  // The token after marker in the last e-mail to the address.
  std::string tokenFromMail(const std::string& to, const std::string& marker) {
    auto sent = mail().all();
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (it->to != to) continue;
      std::smatch m;
      if (std::regex_search(it->body, m, std::regex(marker + "([0-9a-f]{48})"))) return m[1];
    }
    return "";
  }
  // A request with only this session cookie (no jar).
  int meWith(const std::string& session) {
    auto bare = harness().newClient(false);
    http::Headers h;
    h.set("Cookie", std::string(kSessionCookie) + "=" + session);
    return bare->get("/api/v1/auth/me", h).status;
  }
  std::string login(testing::HttpClient& c, const std::string& password) {
    auto r = c.post("/api/v1/auth/login", R"({"email":"DANA@example.com","password":")" + password + "\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    return c.cookie(kSessionCookie).value_or("");
  }
};

TEST_P(AccountFlowTest, RegisterApproveVerifySignInChangeAndReset) {
  const std::string email = "dana@example.com";
  auto reg = client().post("/api/v1/auth/register", R"({"email":"  Dana@Example.com ","password":"first password 1",
      "name":" Dana ","organization":"Dana Displays","country":"NL","description":"screens"})");
  ASSERT_EQ(reg.status, 201) << reg.body;
  auto rb = bodyOf(reg);
  EXPECT_EQ(rb["email"], email);
  EXPECT_EQ(rb["status"], "pending");
  const std::string userID = rb["id"], orgID = rb["organizationId"];
  EXPECT_TRUE(mail().all().empty());  // registration sends nothing

  // Before approval and confirmation there is no sign-in.
  auto early = client().post("/api/v1/auth/login", R"({"email":"dana@example.com","password":"first password 1"})");
  EXPECT_EQ(early.status, 403);
  EXPECT_EQ(errorOf(early), "verify your email before logging in");

  // The platform administrator approves the account with its organisation.
  Person root = signedIn(store(), clock(), "root@example.com", true);
  auto listed = bodyOf(client().get("/api/v1/admin/platform/users?status=pending", root.headers()))["users"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["organizations"][0]["id"], orgID);
  EXPECT_EQ(listed[0]["organizations"][0]["membershipStatus"], "pending");
  auto approved = client().post("/api/v1/admin/platform/users/" + userID + "/approve", R"({"note":" Welcome! "})",
                                root.headers());
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(store().GetUser(userID).Status, "approved");
  EXPECT_EQ(store().GetOrg(orgID).Status, "approved");
  auto memberships = store().ListMembershipsByUser(userID);
  ASSERT_EQ(memberships.size(), 1u);
  EXPECT_EQ(memberships[0].Status, "approved");
  EXPECT_EQ(memberships[0].Role, "admin");
  ASSERT_EQ(mail().all().size(), 1u);
  EXPECT_NE(mail().all()[0].body.find("Message from the Velora team:\nWelcome!\n"), std::string::npos);
  std::string verifyToken = tokenFromMail(email, "/#/verify-email\\?token=");
  ASSERT_FALSE(verifyToken.empty()) << mail().all()[0].body;

  auto verified = client().get("/api/v1/auth/verify-email?token=" + verifyToken);
  ASSERT_EQ(verified.status, 200) << verified.body;
  EXPECT_EQ(verified.body, "{\"verified\":true}\n");
  EXPECT_EQ(client().get("/api/v1/auth/verify-email?token=" + verifyToken).status, 400);  // used once

  // Sign in (the address in other capitals), then the own account.
  std::string firstSession = login(client(), "first password 1");
  ASSERT_FALSE(firstSession.empty());
  auto me = client().get("/api/v1/auth/me");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(bodyOf(me)["user"]["id"], userID);
  ASSERT_EQ(bodyOf(me)["memberships"].size(), 1u);
  EXPECT_EQ(bodyOf(me)["memberships"][0]["orgId"], orgID);
  EXPECT_EQ(client().get("/api/v1/orgs/" + orgID).status, 200);

  // A second browser, then a password change in the first: both old
  // sessions end, the new cookie works.
  auto other = harness().newClient();
  std::string otherSession = login(*other, "first password 1");
  auto changed = client().post("/api/v1/auth/password",
                               R"({"currentPassword":"first password 1","newPassword":"second password 2"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  std::string secondSession = client().cookie(kSessionCookie).value_or("");
  EXPECT_NE(secondSession, firstSession);
  EXPECT_EQ(meWith(firstSession), 401);
  EXPECT_EQ(meWith(otherSession), 401);
  EXPECT_EQ(client().get("/api/v1/auth/me").status, 200);
  std::string thirdSession = login(*other, "second password 2");

  // Forgotten password: the link is mailed; the reset ends every session.
  auto fresh = harness().newClient();
  auto forgot = fresh->post("/api/v1/auth/forgot", R"({"email":" DANA@example.com"})");
  ASSERT_EQ(forgot.status, 200);
  EXPECT_EQ(forgot.body, "{\"sent\":true}\n");
  std::string resetToken = tokenFromMail(email, "/#/reset\\?token=");
  ASSERT_FALSE(resetToken.empty());
  auto reset = fresh->post("/api/v1/auth/reset", R"({"token":")" + resetToken + R"(","newPassword":"third password 3"})");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(meWith(secondSession), 401);
  EXPECT_EQ(meWith(thirdSession), 401);
  EXPECT_EQ(client().get("/api/v1/auth/me").status, 401);
  EXPECT_EQ(fresh->get("/api/v1/auth/me").status, 200);
  EXPECT_EQ(fresh->post("/api/v1/auth/reset", R"({"token":")" + resetToken + R"(","newPassword":"fourth password 4"})")
                .status,
            400);  // the link is used up
}

VELORA_API_BOTH_STORES(AccountFlowTest);

}  // namespace
}  // namespace velora::api
