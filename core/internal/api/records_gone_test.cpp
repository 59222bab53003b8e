// A record deleted while a handler works on it: the change that finds its
// record gone between the handler's read and its write answers what the read
// would have (404 with the record's text), a sign-in never leaves a session
// for an account deleted meanwhile (401 as for a wrong password), and
// equipment written while its location is deleted is refused as naming a
// missing location. Each race runs the change and the deletion at the same
// moment from two clients, round after round, until the deletion has
// overtaken the change often enough (bounded); no round may answer 500.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "api/people_test_support.hpp"
#include "api/support.hpp"
#include "api/test_support.hpp"
#include "auth/auth.hpp"
#include "json/json.hpp"

namespace velora::api {
namespace {

using testfix::bodyOf;
using testfix::errorOf;
using testing::HttpClient;
using testing::HttpResponse;

constexpr int kRounds = 200;
// Rounds in which the deletion overtook the change before a race counts as
// driven: the deletion may land before the change's read or between its read
// and its write, and only the second is the case at stake.
constexpr int kOvertaken = 20;
constexpr const char* kPassword = "correct horse battery staple";

// One race: prepare makes the record for a round and gives its ID; change
// and remove are sent together; change may answer only one of changed or
// gone (with gone's text), remove only one of removed; seen tells the round
// in which the deletion overtook the change.
struct Race {
  std::string name;
  std::function<std::string()> prepare;
  std::function<HttpResponse(HttpClient&, const std::string& id)> change;
  std::function<HttpResponse(HttpClient&, const std::string& id)> remove;
  std::set<int> changed;
  int goneStatus;
  std::string goneText;
  std::set<int> removed;
  // After each round (for example: nothing left behind); may be empty.
  std::function<void(const std::string& id, const HttpResponse& change)> after;
  // Rounds overtaken that drive the race.
  int enough = kOvertaken;
};

class RecordsGoneTest : public testfix::ApiTest {
 protected:
  void SetUp() override {
    testfix::ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    org = testfix::makeOrg(store(), clock(), "Gallery").ID;
    store().CreateAPIKey({apiKey, org, "admin", "console"});
    store().SavePlaylist(testfix::playlistOf("pl_loop", org, "Loop"));
    admin = testfix::signedIn(store(), clock(), "admin@example.com");
    testfix::addMember(store(), clock(), admin.user.ID, org, "admin");
    platform = testfix::signedIn(store(), clock(), "platform@example.com", true);
    passwordHash = auth::HashPassword(kPassword);
  }

  // A new approved account that signs in with kPassword.
  model::User account() {
    model::User u;
    u.ID = newID("user");
    u.Email = u.ID + "@example.com";
    u.Name = "Member";
    u.AuthProvider = "password";
    u.PasswordHash = passwordHash;
    u.Status = "approved";
    u.EmailVerifiedAt = clock().now();
    u.CreatedAt = clock().now();
    store().CreateUser(u);
    return u;
  }

  HttpResponse deleteAccount(HttpClient& c, const std::string& userID) {
    return c.request("DELETE", "/api/v1/admin/platform/users/" + userID, R"({"reason":"closed"})",
                     platform.headers());
  }

  // The membership of a new account in the organisation.
  std::string membership(const std::string& status, const std::string& role) {
    auto u = account();
    auto m = testfix::addMember(store(), clock(), u.ID, org, role, status);
    memberUser[m.ID] = u.ID;
    return m.ID;
  }

  void drive(const Race& race) {
    SCOPED_TRACE(race.name);
    auto first = harness().newClient(false);
    auto second = harness().newClient(false);
    int seen = 0;
    for (int round = 0; round < kRounds && seen < race.enough; ++round) {
      const std::string id = race.prepare();
      HttpResponse change, remove;
      std::latch ready(2);
      std::thread t([&] {
        ready.arrive_and_wait();
        remove = race.remove(*second, id);
      });
      ready.arrive_and_wait();
      change = race.change(*first, id);
      t.join();
      ASSERT_TRUE(race.removed.contains(remove.status)) << "round " << round << ": " << remove.status << " "
                                                        << remove.body;
      if (change.status == race.goneStatus) {
        ASSERT_EQ(errorOf(change), race.goneText) << "round " << round;
        ++seen;
      } else {
        ASSERT_TRUE(race.changed.contains(change.status))
            << "round " << round << ": " << change.status << " " << change.body;
      }
      if (race.after) race.after(id, change);
      if (HasFatalFailure()) return;
    }
    EXPECT_GT(seen, 0) << "the deletion never overtook the change in " << kRounds << " rounds";
  }

  std::string org;
  std::string apiKey = std::string(48, 'k');
  testfix::Person admin, platform;
  std::string passwordHash;
  std::map<std::string, std::string> memberUser;  // membership -> its account
};

TEST_P(RecordsGoneTest, ChangeAgainstDeletion) {
  const auto keyed = testfix::apiKeyHeaders(apiKey);
  auto assignment = [&] {
    model::Assignment a;
    a.ID = newID("asn");
    a.OrgID = org;
    a.PlaylistID = "pl_loop";
    a.TargetType = "screen";
    a.TargetID = "node_hall";
    a.CreatedAt = clock().now();
    store().CreateAssignment(a);
    return a.ID;
  };
  auto accountOf = [&](const std::string& membershipID) { return memberUser.at(membershipID); };
  const std::string orgPath = "/api/v1/orgs/" + org;

  const Race races[] = {
      {"assignment pause against its delete", assignment,
       [&](HttpClient& c, const std::string& id) {
         return c.patch("/api/v1/admin/assignments/" + id, R"({"paused":true})", keyed);
       },
       [&](HttpClient& c, const std::string& id) { return c.del("/api/v1/admin/assignments/" + id, keyed); },
       {200}, 404, "assignment not found", {204}, {}},
      {"assignment delete against its delete", assignment,
       [&](HttpClient& c, const std::string& id) { return c.del("/api/v1/admin/assignments/" + id, keyed); },
       [&](HttpClient& c, const std::string& id) { return c.del("/api/v1/admin/assignments/" + id, keyed); },
       {204}, 404, "assignment not found", {204, 404}, {}},
      {"membership approval against the account's delete", [&] { return membership("pending", "viewer"); },
       [&](HttpClient& c, const std::string& id) {
         return c.post(orgPath + "/memberships/" + id + "/approve", "", admin.headers());
       },
       [&](HttpClient& c, const std::string& id) { return deleteAccount(c, accountOf(id)); },
       {200}, 404, "membership not found", {204}, {}},
      {"role change against the account's delete", [&] { return membership("approved", "viewer"); },
       [&](HttpClient& c, const std::string& id) {
         return c.put(orgPath + "/memberships/" + id + "/role", R"({"role":"editor"})", admin.headers());
       },
       [&](HttpClient& c, const std::string& id) { return deleteAccount(c, accountOf(id)); },
       {200}, 404, "membership not found", {204}, {}},
      {"sign-in against the account's delete",
       [&] {
         clock().advance(std::chrono::minutes(11));  // a new window of the sign-in limiter each round
         return account().ID;
       },
       [&](HttpClient& c, const std::string& id) {
         return c.post("/api/v1/auth/login",
                       json::encode(json::Sorted{{"email", id + "@example.com"}, {"password", kPassword}}));
       },
       [&](HttpClient& c, const std::string& id) { return deleteAccount(c, id); },
       {200}, 401, "invalid email or password", {204},
       [&](const std::string&, const HttpResponse& signIn) {
         if (signIn.status != 200) return;
         // A session made before the delete went with the account.
         const std::string cookie = signIn.header("Set-Cookie");
         const std::string prefix = std::string(kSessionCookie) + "=";
         ASSERT_EQ(cookie.rfind(prefix, 0), 0u) << cookie;
         const std::string sid = cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
         EXPECT_EQ(store::attempt([&] { return store().GetSession(sid); }).kind, store::ErrorKind::NotFound);
       },
       // The password check takes long enough that nearly every deletion
       // that overtakes the sign-in lands between its read and its session.
       3},
      {"equipment naming a location against the location's delete",
       [&] {
         model::Location l;
         l.ID = newID("loc");
         l.OrgID = org;
         l.Name = "HQ";
         l.Timezone = "UTC";
         l.CreatedAt = clock().now();
         store().CreateLocation(l);
         return l.ID;
       },
       [&](HttpClient& c, const std::string& id) {
         return c.post(orgPath + "/equipment", R"({"kind":"screen","locationId":")" + id + R"("})",
                       admin.headers());
       },
       [&](HttpClient& c, const std::string& id) { return c.del(orgPath + "/locations/" + id, admin.headers()); },
       // PostgreSQL keeps a location that equipment names (409).
       {201}, 404, "location not found",
       GetParam() == testfix::StoreKind::Postgres ? std::set<int>{204, 409} : std::set<int>{204}, {}},
  };
  for (const auto& race : races) {
    drive(race);
    if (HasFatalFailure()) return;
  }
}

}  // namespace

VELORA_API_BOTH_STORES(RecordsGoneTest);

}  // namespace velora::api
