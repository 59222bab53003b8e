// Organisation handlers through the real server on both stores: creating
// and joining, membership decisions and roles with the last-admin rule,
// invitations with their e-mail, case-blind acceptance and expiry.
#include <gtest/gtest.h>

#include <regex>

#include "api/people_test_support.hpp"

namespace velora::api {
namespace {

using namespace std::chrono_literals;
using testfix::addMember;
using testfix::ApiTest;
using testfix::bodyOf;
using testfix::errorOf;
using testfix::makeOrg;
using testfix::Person;
using testfix::signedIn;

// Tests here send HTTP requests through client() and then look at the answer, at the store behind
// it and at the mail that was sent. Accounts, organisations and memberships are set up straight
// through the store by the small helpers, so a test can begin in a state that would take several
// requests to reach. All of them share the store, the clock and the mailbox of ApiTest, and
// records and expiry times follow that clock. Sessions travel in Person::headers(); a request
// without them is an anonymous one.
class OrgsTest : public ApiTest {
 protected:
  Person person(const std::string& email, bool platformAdmin = false) {
    return signedIn(store(), clock(), email, platformAdmin);
  }
  model::Organization org(const std::string& name) { return makeOrg(store(), clock(), name); }
  // The status defaults to "approved" because most set-ups need a member who passes the guard at
  // once. Pass "pending" to get someone who has asked to join but has not been let in.
  model::Membership member(const Person& p, const model::Organization& o, const std::string& role,
                           const std::string& status = "approved") {
    return addMember(store(), clock(), p.user.ID, o.ID, role, status);
  }
  std::string orgPath(const model::Organization& o, const std::string& rest = "") {
    return "/api/v1/orgs/" + o.ID + rest;
  }
  // The token of the invitation link in the last e-mail.
  std::string lastInviteToken() {
    // Only the newest e-mail is searched, so call this right after the invitation whose token is
    // wanted. No mail and a mail without a link both give "", which callers should rule out before
    // building a path from it.
    auto sent = mail().all();
    if (sent.empty()) return "";
    std::smatch m;
    std::regex re("/#/accept-invite\\?token=([0-9a-f]{48})");
    if (!std::regex_search(sent.back().body, m, re)) return "";
    return m[1];
  }
};

TEST_P(OrgsTest, CreateGetAndJoin) {
  Person alice = person("alice@example.com");
  // Two boundary values in one request: a name of two spaces counts as given and is stored
  // untrimmed, while an empty timezone is replaced by "UTC".
  auto created = client().post("/api/v1/orgs", R"({"name":"  ","timezone":""})", alice.headers());
  ASSERT_EQ(created.status, 201) << created.body;
  auto body = bodyOf(created);
  ASSERT_EQ(body.begin().key(), "membership");  // keys in sorted order
  auto org = body["org"];
  std::string orgID = org["id"];
  EXPECT_TRUE(std::regex_match(orgID, std::regex("org_[0-9a-f]{16}")));
  EXPECT_EQ(org["name"], "  ");  // kept as sent
  EXPECT_EQ(org["plan"], "pilot");
  EXPECT_EQ(org["status"], "pending");
  EXPECT_EQ(org["timezone"], "UTC");
  EXPECT_EQ(body["membership"]["role"], "admin");
  EXPECT_EQ(body["membership"]["status"], "approved");
  EXPECT_EQ(body["membership"]["userId"], alice.user.ID);
  // Creating an organisation also creates a tenant under the same ID and with the same name.
  EXPECT_EQ(store().GetTenant(orgID).Name, "  ");

  auto got = client().get("/api/v1/orgs/" + orgID, alice.headers());
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(bodyOf(got)["id"], orgID);

  Person bob = person("bob@example.com");
  auto notMember = client().get("/api/v1/orgs/" + orgID, bob.headers());
  EXPECT_EQ(notMember.status, 403);
  EXPECT_EQ(errorOf(notMember), "not a member of this organisation");

  // Joining is a request, not an entry: bob gets the lowest role and waits as "pending", whereas
  // the creator above became an approved admin at once.
  auto join = client().post("/api/v1/orgs/" + orgID + "/join", "", bob.headers());
  ASSERT_EQ(join.status, 201) << join.body;
  EXPECT_EQ(bodyOf(join)["membership"]["role"], "viewer");
  EXPECT_EQ(bodyOf(join)["membership"]["status"], "pending");
  // Pending, approved or rejected: asking again is refused.
  std::string memID = bodyOf(join)["membership"]["id"];
  for (const char* status : {"pending", "rejected", "approved"}) {
    // The status is written directly to the store, so each round tests one state without going
    // through an administrator. The record is read afresh each time, and memID stays the same
    // because the refused requests add no second membership.
    auto m = store().GetMembership(memID);
    m.Status = status;
    store().UpdateMembership(m);
    auto again = client().post("/api/v1/orgs/" + orgID + "/join", "", bob.headers());
    EXPECT_EQ(again.status, 409) << status;
    EXPECT_EQ(errorOf(again), "already a member, or a request is already pending");
  }

  // Bob has no membership in this organisation and still gets 404, not 403: the join route lets
  // non-members through to the handler.
  auto unknown = client().post("/api/v1/orgs/org_0000000000000000/join", "", bob.headers());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(errorOf(unknown), "organisation not found");

  // A platform administrator passes the guard for an organisation that does
  // not exist; the handler answers 404.
  Person root = person("root@example.com", true);
  auto missing = client().get("/api/v1/orgs/org_0000000000000000", root.headers());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(errorOf(missing), "organisation not found");
}

TEST_P(OrgsTest, BadBodies) {
  Person alice = person("alice@example.com");
  // Alice has to be an approved admin of this organisation, or the invite and role cases below
  // would stop at the guard with 403 before their bodies were read.
  auto o = org("Acme");
  auto m = member(alice, o, "admin");
  // Empty, cut off, wrongly typed and non-object bodies all share one error text. The
  // timezone-only body is valid JSON and gets past decoding, so it meets the next check, the one
  // for a name. The path is a std::string because it is built from generated IDs.
  struct Case {
    const char* method;
    std::string path;
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {"POST", "/api/v1/orgs", "", 400, "invalid JSON body"},
      {"POST", "/api/v1/orgs", "{\"name\":", 400, "invalid JSON body"},
      {"POST", "/api/v1/orgs", R"({"name":5})", 400, "invalid JSON body"},
      {"POST", "/api/v1/orgs", R"(["Acme"])", 400, "invalid JSON body"},
      {"POST", "/api/v1/orgs", R"({"timezone":"Europe/Paris"})", 400, "name is required"},
      {"POST", orgPath(o, "/invite"), R"({"email":["a@b"],"role":"viewer"})", 400, "invalid JSON body"},
      {"PUT", orgPath(o, "/memberships/" + m.ID + "/role"), R"({"role":true})", 400, "invalid JSON body"},
      {"PUT", orgPath(o, "/memberships/" + m.ID + "/role"), "", 400, "invalid JSON body"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.path + " " + tc.body);
    auto r = client().request(tc.method, tc.path, tc.body, alice.headers());
    EXPECT_EQ(r.status, tc.status) << r.body;
    EXPECT_EQ(errorOf(r), tc.error);
  }
  // A body with trailing bytes after its first value is read as that value.
  auto trailing = client().post("/api/v1/orgs", R"({"name":"Two"} garbage)", alice.headers());
  EXPECT_EQ(trailing.status, 201) << trailing.body;
}

TEST_P(OrgsTest, MembershipDecisionsAndRoleErrors) {
  Person admin = person("admin@example.com");
  Person editor = person("editor@example.com");
  Person joiner = person("joiner@example.com");
  Person root = person("root@example.com", true);
  auto acme = org("Acme");
  auto other = org("Other");
  member(admin, acme, "admin");
  member(editor, acme, "editor");
  // The joiner waits in both organisations. The membership in Other gives the table a real ID that
  // must not be reachable through Acme's paths.
  auto pending = member(joiner, acme, "viewer", "pending");
  auto foreign = member(joiner, other, "viewer", "pending");

  // The order of the checks can be read from these rows. The guard comes first: a pending
  // membership does not count, so the joiner is "not a member" of Other. Next comes the role text,
  // so "owner" for an unknown membership gives 400, not 404. Last comes the lookup, where a
  // membership of another organisation is answered just like an unknown one, even for a platform
  // administrator. The who pointers refer to the Person objects above, which must outlive the
  // table.
  struct Case {
    const char* name;
    const Person* who;
    const char* method;
    std::string path;
    const char* body;
    int status;
    const char* error;
  } refusals[] = {
      {"editor approves", &editor, "POST", orgPath(acme, "/memberships/" + pending.ID + "/approve"), "", 403,
       "insufficient role"},
      {"outsider lists", &joiner, "GET", orgPath(other, "/memberships"), "", 403, "not a member of this organisation"},
      {"other org's membership", &admin, "POST", orgPath(acme, "/memberships/" + foreign.ID + "/approve"), "", 404,
       "membership not found"},
      {"other org's membership, platform admin", &root, "POST",
       orgPath(acme, "/memberships/" + foreign.ID + "/reject"), "", 404, "membership not found"},
      {"unknown membership", &admin, "POST", orgPath(acme, "/memberships/mem_0000000000000000/reject"), "", 404,
       "membership not found"},
      {"role of other org's membership", &admin, "PUT", orgPath(acme, "/memberships/" + foreign.ID + "/role"),
       R"({"role":"editor"})", 404, "membership not found"},
      {"capital role", &admin, "PUT", orgPath(acme, "/memberships/" + pending.ID + "/role"), R"({"role":"Admin"})",
       400, "role must be admin, editor or viewer"},
      {"empty role", &admin, "PUT", orgPath(acme, "/memberships/" + pending.ID + "/role"), R"({})", 400,
       "role must be admin, editor or viewer"},
      {"role checked before the membership", &admin, "PUT", orgPath(acme, "/memberships/mem_0000000000000000/role"),
       R"({"role":"owner"})", 400, "role must be admin, editor or viewer"},
  };
  for (const auto& tc : refusals) {
    SCOPED_TRACE(tc.name);
    auto r = client().request(tc.method, tc.path, tc.body, tc.who->headers());
    EXPECT_EQ(r.status, tc.status) << r.body;
    EXPECT_EQ(errorOf(r), tc.error);
  }
  // A refusal must also leave the data alone, so both memberships are read back from the store.
  EXPECT_EQ(store().GetMembership(foreign.ID).Status, "pending");
  EXPECT_EQ(store().GetMembership(pending.ID).Status, "pending");

  // Decisions move freely between approved and rejected.
  for (const char* step : {"approve", "reject", "approve"}) {
    auto r = client().post(orgPath(acme, "/memberships/" + pending.ID + "/" + step), "", admin.headers());
    ASSERT_EQ(r.status, 200) << r.body;
    std::string want = std::string(step) == "approve" ? "approved" : "rejected";
    EXPECT_EQ(bodyOf(r)["membership"]["status"], want);
    EXPECT_EQ(store().GetMembership(pending.ID).Status, want);
  }
  // A platform administrator decides without a membership.
  auto byRoot = client().post(orgPath(other, "/memberships/" + foreign.ID + "/approve"), "", root.headers());
  EXPECT_EQ(byRoot.status, 200);

  auto role = client().put(orgPath(acme, "/memberships/" + pending.ID + "/role"), R"({"role":"editor"})",
                           admin.headers());
  ASSERT_EQ(role.status, 200);
  EXPECT_EQ(bodyOf(role)["membership"]["role"], "editor");
  // Changing the role leaves the earlier decision on the membership as it was.
  EXPECT_EQ(bodyOf(role)["membership"]["status"], "approved");

  // The listing: rows with the member's name and e-mail, filtered by status.
  auto all = client().get(orgPath(acme, "/memberships"), admin.headers());
  ASSERT_EQ(all.status, 200);
  auto rows = bodyOf(all)["memberships"];
  // Admin, editor and joiner make three rows. The joiner's second membership, in Other, is
  // approved by now but must not show up here.
  ASSERT_EQ(rows.size(), 3u);
  std::vector<std::string> keys;
  // The keys are compared in order, not as a set. They are not alphabetical, so this fixes the
  // order in which the listing writes its fields.
  for (auto it = rows[0].begin(); it != rows[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "userId", "orgId", "role", "status", "createdAt", "name", "email"}));
  for (const auto& row : rows) {
    // The test accounts are named after their addresses, so a row that paired one member's name
    // with another's e-mail would fail here.
    EXPECT_EQ(row["name"], "Name of " + row["email"].get<std::string>());
  }
  // Nobody is left as rejected after the final approval. The whole body is compared to make sure
  // that an empty result is written as [] and not as null.
  auto none = client().get(orgPath(acme, "/memberships?status=rejected"), admin.headers());
  EXPECT_EQ(none.body, "{\"memberships\":[]}\n");
}

TEST_P(OrgsTest, LastAdminKeepsTheRole) {
  Person a = person("a@example.com");
  Person b = person("b@example.com");
  Person c = person("c@example.com");
  auto o = org("Acme");
  auto ma = member(a, o, "admin");
  auto mb = member(b, o, "admin");
  auto mc = member(c, o, "admin", "pending");  // as registration leaves it
  // Each change is sent by a, who must therefore stay an approved admin until the last call of the
  // test. The role is pasted into the JSON unescaped, so pass plain words only.
  auto setRole = [&](const model::Membership& m, const char* role) {
    return client().put(orgPath(o, "/memberships/" + m.ID + "/role"), std::string(R"({"role":")") + role + "\"}",
                        a.headers());
  };
  const std::string lastAdmin = "this organisation would be left with no admin — make someone else admin first";

  EXPECT_EQ(setRole(mb, "editor").status, 200);  // a is still admin
  // After b's change, a is the one approved admin. The pending admin c does not help, so the
  // change would leave none and is refused with the role untouched.
  auto refused = setRole(ma, "viewer");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(errorOf(refused), lastAdmin);
  EXPECT_EQ(store().GetMembership(ma.ID).Role, "admin");
  EXPECT_EQ(setRole(ma, "admin").status, 200);   // no count needed
  EXPECT_EQ(setRole(mc, "viewer").status, 200);  // a pending admin is not counted
  // A rejected admin does not count as another admin.
  auto rejected = store().GetMembership(mb.ID);
  // b became an editor above, so both fields are set. With the role back at "admin", the rejected
  // status is the one thing that keeps b out of the count.
  rejected.Role = "admin";
  rejected.Status = "rejected";
  store().UpdateMembership(rejected);
  EXPECT_EQ(errorOf(setRole(ma, "editor")), lastAdmin);
  // Once b is an approved admin again, a can step down.
  rejected.Status = "approved";
  store().UpdateMembership(rejected);
  // Two approved admins exist now, a and b, so one remains after a steps down. This has to come
  // last, as a loses the right to send such requests with it.
  EXPECT_EQ(setRole(ma, "editor").status, 200);
  EXPECT_EQ(store().GetMembership(ma.ID).Role, "editor");
}

TEST_P(OrgsTest, InviteAcceptAndPreview) {
  Person admin = person("admin@example.com");
  Person viewer = person("viewer@example.com");
  Person root = person("root@example.com", true);
  auto o = org("Acme & Co");
  member(admin, o, "admin");
  member(viewer, o, "viewer");

  // The unknown organisation is tried by root, since a platform administrator passes the guard for
  // any organisation ID and so reaches the handler's own 404. The same request from admin would
  // not test that answer.
  struct Case {
    const char* name;
    const Person* who;
    std::string path;
    const char* body;
    int status;
    const char* error;
  } refusals[] = {
      {"no @", &admin, orgPath(o, "/invite"), R"({"email":"nobody","role":"viewer"})", 400, "a valid email is required"},
      {"capital role", &admin, orgPath(o, "/invite"), R"({"email":"x@example.com","role":"Admin"})", 400,
       "role must be admin, editor or viewer"},
      {"viewer invites", &viewer, orgPath(o, "/invite"), R"({"email":"x@example.com","role":"viewer"})", 403,
       "insufficient role"},
      {"unknown org", &root, "/api/v1/orgs/org_0000000000000000/invite", R"({"email":"x@example.com","role":"viewer"})",
       404, "organisation not found"},
  };
  for (const auto& tc : refusals) {
    SCOPED_TRACE(tc.name);
    auto r = client().post(tc.path, tc.body, tc.who->headers());
    EXPECT_EQ(r.status, tc.status) << r.body;
    EXPECT_EQ(errorOf(r), tc.error);
  }
  // None of the refused invitations may have sent an e-mail. The later check for exactly one
  // message relies on this too.
  EXPECT_TRUE(mail().all().empty());

  // The address is sent with outer spaces and capitals to show that it is trimmed and put in lower
  // case before it is stored, mailed and returned.
  auto invited = client().post(orgPath(o, "/invite"), R"({"email":"  New.Person@EXAMPLE.com ","role":"editor"})",
                               admin.headers());
  ASSERT_EQ(invited.status, 201) << invited.body;
  auto inv = bodyOf(invited)["invite"];
  EXPECT_EQ(inv["email"], "new.person@example.com");
  EXPECT_EQ(inv["role"], "editor");
  EXPECT_EQ(inv["invitedBy"], admin.user.ID);
  EXPECT_EQ(inv["orgId"], o.ID);
  // The token is what opens the invitation, so it goes out in the e-mail alone. Neither this
  // answer nor the administrator's listing may contain it.
  EXPECT_FALSE(inv.contains("token"));
  EXPECT_TRUE(std::regex_match(inv["id"].get<std::string>(), std::regex("invite_[0-9a-f]{16}")));
  auto expires = timeutil::parseRFC3339(inv["expiresAt"].get<std::string>());
  auto created = timeutil::parseRFC3339(inv["createdAt"].get<std::string>());
  ASSERT_TRUE(expires && created);
  // The comparison is exact, so the expiry has to be counted from the very instant stored as
  // createdAt: 7 * 24 h, or 604800 seconds later.
  EXPECT_EQ(*expires - *created, std::chrono::microseconds(7 * 24h));

  auto sent = mail().all();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, "new.person@example.com");
  EXPECT_EQ(sent[0].subject, "You've been invited to join Acme & Co on Velora");
  std::string token = lastInviteToken();
  ASSERT_FALSE(token.empty()) << sent[0].body;

  auto preview = client().get("/api/v1/invites/" + token);
  ASSERT_EQ(preview.status, 200);
  EXPECT_EQ(preview.body, "{\"email\":\"new.person@example.com\",\"orgName\":\"Acme \\u0026 Co\",\"role\":\"editor\"}\n");
  EXPECT_EQ(client().get("/api/v1/invites/" + std::string(48, '0')).status, 404);

  auto listed = client().get(orgPath(o, "/invites"), admin.headers());
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(bodyOf(listed)["invites"].size(), 1u);
  EXPECT_FALSE(bodyOf(listed)["invites"][0].contains("token"));

  // Signed in as another address: refused, naming the invited address.
  auto wrong = client().post("/api/v1/invites/" + token + "/accept", "", viewer.headers());
  // Being an approved member of the organisation does not help; the address decides. The refusal
  // also leaves the invitation in place, since the same token is accepted below.
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(errorOf(wrong), "this invite was sent to new.person@example.com — sign in as that address to accept it");

  // The same address in other capitals accepts.
  Person invitee = person("NEW.person@Example.COM");
  auto accepted = client().post("/api/v1/invites/" + token + "/accept", "", invitee.headers());
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  auto ab = bodyOf(accepted);
  EXPECT_EQ(ab.begin().key(), "membership");
  EXPECT_EQ(ab["membership"]["role"], "editor");
  EXPECT_EQ(ab["membership"]["status"], "approved");
  EXPECT_EQ(ab["organization"]["id"], o.ID);
  // The invited account had no membership before, so accepting must have created one, approved
  // without a further decision by an administrator.
  EXPECT_EQ(store().GetMembershipByUserOrg(invitee.user.ID, o.ID).Role, "editor");

  // Accepting uses the invitation up. A second attempt gets the same text as an expired one, and
  // the listing is empty again.
  auto twice = client().post("/api/v1/invites/" + token + "/accept", "", invitee.headers());
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(errorOf(twice), "invalid or expired invite");
  EXPECT_EQ(bodyOf(client().get(orgPath(o, "/invites"), admin.headers()))["invites"], json::Value::array());

  // An admin who accepts a viewer invitation becomes a viewer.
  auto down = client().post(orgPath(o, "/invite"), R"({"email":"admin@example.com","role":"viewer"})", admin.headers());
  ASSERT_EQ(down.status, 201);
  // The token is fetched anew because the variable still holds the first, used one. The role of
  // the invitation replaces the one in the existing membership.
  auto acceptDown = client().post("/api/v1/invites/" + lastInviteToken() + "/accept", "", admin.headers());
  ASSERT_EQ(acceptDown.status, 200) << acceptDown.body;
  EXPECT_EQ(store().GetMembershipByUserOrg(admin.user.ID, o.ID).Role, "viewer");

  // Without a session the acceptance is refused by the guard.
  EXPECT_EQ(client().post("/api/v1/invites/" + token + "/accept", "").status, 401);
}

TEST_P(OrgsTest, ExpiredInvitations) {
  Person admin = person("admin@example.com");
  Person invitee = person("late@example.com");
  auto o = org("Acme");
  auto other = org("Other");
  member(admin, o, "admin");
  std::vector<std::string> ids, tokens;
  // Two invitations to one address can stand side by side. The first serves the attempt to accept,
  // the second the revocation, as accepting deletes the invitation it was tried on.
  for (int i = 0; i < 2; ++i) {
    auto r = client().post(orgPath(o, "/invite"), R"({"email":"late@example.com","role":"viewer"})", admin.headers());
    ASSERT_EQ(r.status, 201);
    ids.push_back(bodyOf(r)["invite"]["id"]);
    tokens.push_back(lastInviteToken());
  }
  // One minute past the seven days puts both invitations beyond their expiry. The sessions must
  // last longer than that, because the requests below use headers made before the jump.
  clock().advance(7 * 24h + 1min);

  // Left out of the listing.
  auto listed = client().get(orgPath(o, "/invites"), admin.headers());
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, "{\"invites\":[]}\n");
  // Previewed as invalid, and not deleted by that.
  auto preview = client().get("/api/v1/invites/" + tokens[0]);
  EXPECT_EQ(preview.status, 404);
  EXPECT_EQ(errorOf(preview), "invalid or expired invite");
  EXPECT_EQ(store().GetOrgInviteByToken(tokens[0]).ID, ids[0]);
  // Deleted by an attempt to accept it.
  auto accept = client().post("/api/v1/invites/" + tokens[0] + "/accept", "", invitee.headers());
  EXPECT_EQ(accept.status, 400);
  EXPECT_EQ(errorOf(accept), "invalid or expired invite");
  EXPECT_THROW(store().GetOrgInviteByToken(tokens[0]), store::NotFound);
  // The late attempt must not leave a membership behind either.
  EXPECT_THROW(store().GetMembershipByUserOrg(invitee.user.ID, o.ID), store::NotFound);
  // Still revocable; an invitation is only found through its own organisation.
  Person root = person("root@example.com", true);
  // Root passes the guard of Other although not a member, so this 404 comes from the handler
  // comparing the invitation's organisation with the one in the path.
  auto foreign = client().del("/api/v1/orgs/" + other.ID + "/invites/" + ids[1], root.headers());
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(errorOf(foreign), "invite not found");
  auto revoked = client().del(orgPath(o, "/invites/" + ids[1]), admin.headers());
  EXPECT_EQ(revoked.status, 204);
  EXPECT_EQ(revoked.body, "");
  EXPECT_THROW(store().GetOrgInviteByToken(tokens[1]), store::NotFound);
  // The first deletion removed the record, so repeating it finds nothing and gives 404 instead of
  // a second 204.
  EXPECT_EQ(client().del(orgPath(o, "/invites/" + ids[1]), admin.headers()).status, 404);
}

// TEST_P only defines the tests; they run once the suite is instantiated, here for both stores. A
// new test in this suite is picked up without a change to this line.
VELORA_API_BOTH_STORES(OrgsTest);

}  // namespace
}  // namespace velora::api
