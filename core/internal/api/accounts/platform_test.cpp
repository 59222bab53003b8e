// Platform administration through the real server on both stores: the
// account listing, approval of an account with its organisation, the
// refusals of suspension and deletion, and the organisation decisions.
#include <gtest/gtest.h>

#include <regex>

#include "api/people_test_support.hpp"
#include "text/text.hpp"

namespace velora::api {
namespace {

using testfix::addMember;
using testfix::ApiTest;
using testfix::bodyOf;
using testfix::errorOf;
using testfix::makeOrg;
using testfix::Person;
using testfix::signedIn;

// Fixture for the platform routes: each test gets a fresh platform administrator in root, sends
// requests through client() with that person's headers or another's, and then reads store() and
// mail() directly, so that an answer is checked against what was really stored and sent.
class PlatformTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A skip or fatal failure inside ApiTest::SetUp ends only that function, not this one. Without
    // the check, signedIn would go on to use a store that may not have been set up.
    if (IsSkipped() || HasFatalFailure()) return;
    root = signedIn(store(), clock(), "root@example.com", true);
  }
  // An account without platform rights, already signed in. The status can be "pending" because the
  // fixture writes the account directly instead of going through registration.
  Person person(const std::string& email, const std::string& status = "approved") {
    return signedIn(store(), clock(), email, false, status);
  }
  const std::string base = "/api/v1/admin/platform";
  Person root;
};

// The right to call is decided before the target is looked up: org_x does not exist, yet a plain
// caller gets 403 and not 404.
TEST_P(PlatformTest, OnlyPlatformAdmins) {
  Person plain = person("plain@example.com");
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", base + "/users"},
           {"POST", base + "/users/" + plain.user.ID + "/approve"},
           {"POST", base + "/users/" + root.user.ID + "/suspend"},
           {"DELETE", base + "/users/" + root.user.ID},
           {"GET", base + "/orgs"},
           {"POST", base + "/orgs/org_x/approve"},
           {"POST", base + "/orgs/org_x/reject"}}) {
    SCOPED_TRACE(method + " " + path);
    // The reason is sent with each request so that a suspension or deletion cannot be refused for
    // lacking one; the caller is the only thing left to refuse.
    auto r = client().request(method, path, R"({"reason":"because"})", plain.headers());
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(errorOf(r), "platform admin only");
    // The same request without session headers gets 401: nobody is signed in, which is answered
    // differently from a signed-in caller without the right.
    EXPECT_EQ(client().request(method, path, "").status, 401);
  }
  // Two of the refused requests aimed at root. GetUser throws for a deleted account and the status
  // would read "suspended", so this one line covers both.
  EXPECT_EQ(store().GetUser(root.user.ID).Status, "approved");
}

// Two kinds of odd filter are kept apart. Bytes that are not valid UTF-8 (ff never occurs in it,
// c3 is a lead byte with nothing after it) are accepted and match no record, while U+0000, which
// PostgreSQL text cannot hold, is refused with 400 on either store, alone or inside other text.
TEST_P(PlatformTest, StatusFiltersThatNoRecordCanHold) {
  auto org = testfix::makeOrg(store(), clock(), "Acme");
  struct Case {
    std::string path;
    int status;
    const char* member;  // the list an accepted filter answers
  } cases[] = {
      {base + "/orgs?status=%ff", 200, "orgs"},
      {base + "/users?status=%c3", 200, "users"},
      {"/api/v1/orgs/" + org.ID + "/memberships?status=%ff", 200, "memberships"},
      {base + "/orgs?status=%00", 400, nullptr},
      {base + "/users?status=a%00b", 400, nullptr},
      {"/api/v1/orgs/" + org.ID + "/memberships?status=%00", 400, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = client().get(c.path, root.headers());
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.member) {
      // The member is checked for first, since a size of 0 alone would not prove that the answer
      // carries the list under its name.
      auto b = bodyOf(res);
      ASSERT_TRUE(b.contains(c.member)) << res.body;
      EXPECT_EQ(b[c.member].size(), 0u) << res.body;
    } else {
      EXPECT_EQ(errorOf(res), "invalid query: text must not contain U+0000");
    }
  }
}

TEST_P(PlatformTest, ListUsersLeavesOutPlatformAdmins) {
  // Only root exists at this point, so leaving out platform administrators empties the list. The
  // whole body is compared because clients must get [] here and not null.
  auto none = client().get(base + "/users", root.headers());
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"users\":[]}\n");

  // This administrator is pending on purpose: the status filter further down would match the
  // account if the exclusion applied only to the unfiltered listing.
  signedIn(store(), clock(), "other-root@example.com", true, "pending");
  Person alone = person("alone@example.com", "pending");
  Person member = person("member@example.com");
  // The organisation is pending and the membership rejected, so the row shows whether "status" and
  // "membershipStatus" each come from their own record.
  auto acme = makeOrg(store(), clock(), "Acme", "pending");
  acme.Country = "NL";
  acme.Description = "signs";
  store().UpdateOrg(acme);
  addMember(store(), clock(), member.user.ID, acme.ID, "editor", "rejected");

  auto all = client().get(base + "/users", root.headers());
  ASSERT_EQ(all.status, 200);
  auto users = bodyOf(all)["users"];
  // Four accounts exist by now: root, other-root, alone and member. Taking away the two platform
  // administrators leaves 2.
  ASSERT_EQ(users.size(), 2u) << all.body;
  for (const auto& row : users) {
    // The order of the members counts as well: "user" has to be the first key of the row.
    EXPECT_EQ(row.begin().key(), "user");
    EXPECT_FALSE(row["user"]["isPlatformAdmin"].get<bool>());
    EXPECT_FALSE(row["user"].contains("passwordHash"));
    if (row["user"]["id"] == alone.user.ID) {
      EXPECT_EQ(row["organizations"], json::Value::array());
    } else {
      ASSERT_EQ(row["organizations"].size(), 1u);
      // Comparing the encoded text pins the names, the order and the absence of further members,
      // so a field added to this row has to be added here too.
      EXPECT_EQ(json::encode(row["organizations"][0]),
                R"({"id":")" + acme.ID +
                    R"(","name":"Acme","country":"NL","description":"signs","status":"pending","role":"editor","membershipStatus":"rejected"})");
    }
  }
  // The filter goes by the account's own status: member is approved and stays out, although that
  // person's organisation is pending.
  auto pending = bodyOf(client().get(base + "/users?status=pending", root.headers()))["users"];
  ASSERT_EQ(pending.size(), 1u);  // the pending platform administrator is left out too
  EXPECT_EQ(pending[0]["user"]["id"], alone.user.ID);
}

TEST_P(PlatformTest, ApproveAccountWithItsOrganisations) {
  // As registration leaves an account: pending, unconfirmed, with a pending
  // admin membership of a pending organisation; plus a rejected membership
  // elsewhere.
  Person fresh = person("fresh@example.com", "pending");
  auto u = store().GetUser(fresh.user.ID);
  // The zero instant stands for an address not confirmed yet; the mail checked below has to carry
  // the confirmation link.
  u.EmailVerifiedAt = {};
  store().UpdateUser(u);
  auto own = makeOrg(store(), clock(), "Own", "pending");
  auto elsewhere = makeOrg(store(), clock(), "Elsewhere", "rejected");
  auto m1 = addMember(store(), clock(), u.ID, own.ID, "admin", "pending");
  auto m2 = addMember(store(), clock(), u.ID, elsewhere.ID, "viewer", "rejected");

  // A 600-byte note whose 500th byte falls inside a two-byte character.
  std::string note = std::string(499, 'n') + "é" + std::string(99, 'z');
  // Guards the sum 499 + 2 + 99: if the source were read in an encoding where the accented letter
  // takes one byte, the size would be 599 and the cut would no longer fall inside a character.
  ASSERT_EQ(note.size(), 600u);
  auto r = client().post(base + "/users/" + u.ID + "/approve", json::encode(json::Value{{"note", note}}),
                         root.headers());
  ASSERT_EQ(r.status, 200) << r.body;
  auto user = bodyOf(r)["user"];
  EXPECT_EQ(user["status"], "approved");
  // An instant that was never set is encoded as this year 1 value, so any other text shows that
  // the approval recorded its time.
  EXPECT_NE(user["approvedAt"], "0001-01-01T00:00:00Z");

  EXPECT_EQ(store().GetUser(u.ID).Status, "approved");
  EXPECT_EQ(store().GetMembership(m1.ID).Status, "approved");
  // Approval reaches further than pending records: the membership and the organisation that were
  // rejected before become approved along with the account.
  EXPECT_EQ(store().GetMembership(m2.ID).Status, "approved");
  EXPECT_EQ(store().GetOrg(own.ID).Status, "approved");
  EXPECT_EQ(store().GetOrg(elsewhere.ID).Status, "approved");

  auto sent = mail().all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, "fresh@example.com");
  EXPECT_NE(sent[0].body.find("/#/verify-email?token="), std::string::npos) << sent[0].body;
  // The two-byte character takes bytes 500 and 501, so a plain cut at 500 would keep half of it.
  // The cut steps back to 499, and the newline right after the last n proves that nothing of the
  // character is left.
  EXPECT_NE(sent[0].body.find(std::string(499, 'n') + "\n"), std::string::npos) << "the note is cut to 499 bytes";
  EXPECT_EQ(sent[0].body.find("é"), std::string::npos);
  EXPECT_TRUE(text::validUTF8(sent[0].body));

  // Without a body (no note) an approval is still fine; an unknown account is 404.
  EXPECT_EQ(client().post(base + "/users/" + u.ID + "/approve", "", root.headers()).status, 200);
  auto unknown = client().post(base + "/users/user_0000000000000000/approve", "", root.headers());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(errorOf(unknown), "user not found");
}

// Fixes the order of the checks as well as their texts. For a suspension it is own account, then
// unknown account, then reason, so a request with several faults gets the first of these answers.
// A missing body, a blank reason, a number and a body with only another member all count as no
// reason given.
TEST_P(PlatformTest, SuspendAndDeleteRefusals) {
  Person target = person("target@example.com");
  const std::string giveReason = "give a reason; it is sent to the user by email";
  const std::string unknown = base + "/users/user_0000000000000000";
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    const char* body;
    int status;
    std::string error;
  } cases[] = {
      {"suspend self", "POST", base + "/users/" + root.user.ID + "/suspend", R"({"reason":"x"})", 400,
       "you can't suspend your own account"},
      {"suspend self without a reason", "POST", base + "/users/" + root.user.ID + "/suspend", "", 400,
       "you can't suspend your own account"},
      {"suspend unknown, read before the reason", "POST", unknown + "/suspend", "", 404, "user not found"},
      {"suspend without a body", "POST", base + "/users/" + target.user.ID + "/suspend", "", 400, giveReason},
      {"suspend with a blank reason", "POST", base + "/users/" + target.user.ID + "/suspend", R"({"reason":" \t "})",
       400, giveReason},
      {"suspend with a reason of the wrong type", "POST", base + "/users/" + target.user.ID + "/suspend",
       R"({"reason":5})", 400, giveReason},
      {"delete self, before the reason", "DELETE", base + "/users/" + root.user.ID, "", 400,
       "you can't delete your own account"},
      {"delete without a reason", "DELETE", base + "/users/" + target.user.ID, R"({"note":"x"})", 400, giveReason},
      {"delete unknown", "DELETE", unknown, R"({"reason":"gone"})", 404, "user not found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = client().request(tc.method, tc.path, tc.body, root.headers());
    EXPECT_EQ(r.status, tc.status) << r.body;
    EXPECT_EQ(errorOf(r), tc.error);
  }
  // None of the refusals may leave a trace: both accounts keep their status, the target's session
  // still works and no mail has gone out.
  EXPECT_EQ(store().GetUser(root.user.ID).Status, "approved");
  EXPECT_EQ(store().GetUser(target.user.ID).Status, "approved");
  EXPECT_EQ(client().get("/api/v1/auth/me", target.headers()).status, 200);
  EXPECT_TRUE(mail().all().empty());
}

TEST_P(PlatformTest, SuspendSignsOutAndTellsWhy) {
  Person target = person("target@example.com");
  Person otherRoot = signedIn(store(), clock(), "second-root@example.com", true);
  // The spaces around the reason are there to be trimmed; the mail is expected to read "Reason:
  // unpaid bills" with the newline straight after it.
  auto r = client().post(base + "/users/" + target.user.ID + "/suspend", R"({"reason":"  unpaid bills  "})",
                         root.headers());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(bodyOf(r)["user"]["status"], "suspended");
  EXPECT_EQ(store().GetUser(target.user.ID).Status, "suspended");
  // The session record itself is gone, not merely refused because of the account's status.
  EXPECT_THROW(store().GetSession(target.session), store::NotFound);
  EXPECT_EQ(client().get("/api/v1/auth/me", target.headers()).status, 401);
  auto sent = mail().all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, "target@example.com");
  EXPECT_NE(sent[0].body.find("Reason: unpaid bills\n"), std::string::npos) << sent[0].body;

  // Another platform administrator can be suspended.
  EXPECT_EQ(client().post(base + "/users/" + otherRoot.user.ID + "/suspend", R"({"reason":"left"})", root.headers())
                .status,
            200);
}

// Deleting an account removes it with its session, but an organisation left without members is
// kept and set to rejected. The partner's membership is only pending, and that is already enough
// for Shared to stay approved.
TEST_P(PlatformTest, DeleteRejectsOrganisationsLeftEmpty) {
  Person solo = person("solo@example.com");
  Person partner = person("partner@example.com");
  auto alone = makeOrg(store(), clock(), "Alone");
  auto shared = makeOrg(store(), clock(), "Shared");
  addMember(store(), clock(), solo.user.ID, alone.ID, "admin");
  addMember(store(), clock(), solo.user.ID, shared.ID, "admin");
  addMember(store(), clock(), partner.user.ID, shared.ID, "viewer", "pending");

  // del sends no reason, so this attempt is refused and must leave the account in place for the
  // next one, which goes through request because it needs a body.
  auto r = client().del(base + "/users/" + solo.user.ID, root.headers());
  EXPECT_EQ(r.status, 400);  // no reason
  r = client().request("DELETE", base + "/users/" + solo.user.ID, R"({"reason":"closed on request"})", root.headers());
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(r.body, "");
  EXPECT_THROW(store().GetUser(solo.user.ID), store::NotFound);
  EXPECT_THROW(store().GetSession(solo.session), store::NotFound);
  EXPECT_EQ(store().GetOrg(alone.ID).Status, "rejected");
  EXPECT_EQ(store().GetOrg(shared.ID).Status, "approved");
  // The mail still reaches the address of the account although its record no longer exists.
  auto sent = mail().all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, "solo@example.com");
  EXPECT_NE(sent[0].body.find("Reason: closed on request\n"), std::string::npos);

  auto again = client().request("DELETE", base + "/users/" + solo.user.ID, R"({"reason":"x"})", root.headers());
  EXPECT_EQ(again.status, 404);
}

TEST_P(PlatformTest, OrganisationDecisions) {
  auto empty = client().get(base + "/orgs", root.headers());
  ASSERT_EQ(empty.status, 200);
  // With no organisations the list is null, whereas the account listing answers []. Clients see
  // this difference, so the exact body is pinned.
  EXPECT_EQ(empty.body, "{\"orgs\":null}\n");

  auto a = makeOrg(store(), clock(), "A", "pending");
  auto b = makeOrg(store(), clock(), "B", "pending");
  Person m = person("m@example.com");
  auto mem = addMember(store(), clock(), m.user.ID, a.ID, "admin", "pending");

  auto approved = client().post(base + "/orgs/" + a.ID + "/approve", "", root.headers());
  ASSERT_EQ(approved.status, 200);
  EXPECT_EQ(bodyOf(approved)["org"]["status"], "approved");
  EXPECT_EQ(store().GetMembership(mem.ID).Status, "pending");  // memberships stay
  EXPECT_TRUE(mail().all().empty());
  // A decision is not final: A goes from approved to rejected and back, and ends approved for the
  // filter below.
  EXPECT_EQ(bodyOf(client().post(base + "/orgs/" + a.ID + "/reject", "", root.headers()))["org"]["status"],
            "rejected");
  EXPECT_EQ(bodyOf(client().post(base + "/orgs/" + a.ID + "/approve", "", root.headers()))["org"]["status"],
            "approved");

  // A was approved last, so B is the only one still pending, while the unfiltered listing holds
  // both.
  auto pending = bodyOf(client().get(base + "/orgs?status=pending", root.headers()))["orgs"];
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["id"], b.ID);
  EXPECT_EQ(bodyOf(client().get(base + "/orgs", root.headers()))["orgs"].size(), 2u);

  for (const char* step : {"approve", "reject"}) {
    auto r = client().post(base + "/orgs/org_0000000000000000/" + step, "", root.headers());
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(errorOf(r), "organization not found");
  }
}

// TEST_P only defines the tests; they run once this instantiates them, one time for each store.
VELORA_API_BOTH_STORES(PlatformTest);

}  // namespace
}  // namespace velora::api
