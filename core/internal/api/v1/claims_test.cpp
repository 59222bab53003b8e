// Claim links through the real server on both stores: a device registers
// unclaimed, a member looks at it and claims it, and the device then finds
// itself as a known screen; expiry, reuse, membership and the zone and
// location choices of a claim.
#include <gtest/gtest.h>

#include "api/people_test_support.hpp"
#include "api/v1/screens.hpp"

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
using testfix::zoneOf;

// Starts each test with one organisation and one signed-in admin of it. Devices are registered
// over HTTP, so the tokens the tests claim with are ones the server issued.
class ClaimsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it is checked
    // here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    member = signedIn(store(), clock(), "member@example.com");
    org = makeOrg(store(), clock(), "A");
    addMember(store(), clock(), member.user.ID, org.ID, "admin");
  }

  struct Device {
    std::string nodeID, nodeKey, claimToken;
  };
  // Registers a device the server does not know yet, or again with its key.
  Device registerDevice(const std::string& deviceID, const std::string& nodeKey = "") {
    http::Headers h;
    // Without a key the header is left out altogether, as for a device that registers for the
    // first time.
    if (!nodeKey.empty()) h.set("X-Node-Key", nodeKey);
    auto res = client().post("/api/v1/nodes/register",
                             R"({"deviceId":")" + deviceID +
                                 R"(","platform":"android","model":"Acme TV","resolution":"1920x1080","appVersion":"2.1"})",
                             h);
    EXPECT_EQ(res.status, 200) << res.body;
    auto b = bodyOf(res);
    // This helper fits only registrations that leave the device unclaimed; a claimed one answers
    // "active", so the first test posts that registration itself.
    EXPECT_EQ(b["status"], "unclaimed");
    return {b.value("nodeId", ""), b.value("nodeKey", ""), b.value("claimToken", "")};
  }
  // The response is returned unchecked, so the same call serves both accepted and refused claims.
  testing::HttpResponse claim(const std::string& token, const std::string& body, const Person& who) {
    return client().post("/api/v1/claims/" + token, body, who.headers());
  }
  // The rest must be empty or begin with a comma: passing ,"newZoneName":"Z" gives
  // {"orgId":"<id>","newZoneName":"Z"}.
  std::string orgBody(const std::string& rest) { return R"({"orgId":")" + org.ID + "\"" + rest + "}"; }

  Person member;
  model::Organization org;
};

TEST_P(ClaimsTest, RegisterLookClaimAndRegisterAgain) {
  Device d = registerDevice("dev-1");
  ASSERT_FALSE(d.claimToken.empty());

  auto look = client().get("/api/v1/claims/" + d.claimToken);
  ASSERT_EQ(look.status, 200) << look.body;
  // The whole body is compared as text, so an added field, another key order or a missing final
  // newline fails here. The "model" the device sent comes back as "manufacturer".
  EXPECT_EQ(look.body, R"({"appVersion":"2.1","manufacturer":"Acme TV","nodeId":")" + d.nodeID +
                           R"(","platform":"android","resolution":"1920x1080"})" + "\n");

  auto res = claim(d.claimToken, orgBody(R"(,"newLocationName":"HQ","newZoneName":"Lobby")"), member);
  ASSERT_EQ(res.status, 200) << res.body;
  auto n = bodyOf(res);
  EXPECT_EQ(n["id"], d.nodeID);
  EXPECT_EQ(n["status"], "active");
  EXPECT_EQ(n["tenantId"], org.ID);
  // The claim sent no name, so it is made from the platform.
  EXPECT_EQ(n["name"], "android screen");
  EXPECT_EQ(n["enabled"], true);
  EXPECT_EQ(n["deviceId"], "dev-1");
  EXPECT_FALSE(n.contains("key"));
  EXPECT_FALSE(n.contains("fallbackCode"));

  // The new zone sits in the new location, which has the defaults.
  std::string zoneID = n["zoneId"], locID = n["locationId"];
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(zoneID.rfind("zone_", 0), 0u);
  EXPECT_EQ(locID.rfind("loc_", 0), 0u);
  auto zone = store().GetZone(org.ID, zoneID);
  EXPECT_EQ(zone.Name, "Lobby");
  EXPECT_EQ(zone.LocationID, locID);
  EXPECT_EQ(zone.Type, "other");
  EXPECT_EQ(zone.ManifestVersion, 0);
  auto loc = store().GetLocation(locID);
  EXPECT_EQ(loc.Name, "HQ");
  EXPECT_EQ(loc.OrgID, org.ID);
  EXPECT_EQ(loc.Timezone, "UTC");

  // One record, in the organisation, with its key and no claim left.
  auto stored = store().GetNode(org.ID, d.nodeID);
  EXPECT_EQ(stored.Key, d.nodeKey);
  EXPECT_EQ(stored.ClaimToken, "");
  EXPECT_EQ(stored.FallbackCode, "");
  // Unclaimed screens are kept under the empty tenant, so this and the empty list show that the
  // record was moved and not copied.
  EXPECT_THROW(store().GetNode("", d.nodeID), store::NotFound);
  EXPECT_EQ(store().ListNodes("").size(), 0u);
  EXPECT_THROW(store().GetNodeByClaimToken(d.claimToken), store::NotFound);

  // The link cannot be used twice.
  EXPECT_EQ(client().get("/api/v1/claims/" + d.claimToken).status, 404);
  // The body is a valid one that names an existing zone, so the 404 can come only from the spent
  // token.
  auto again = claim(d.claimToken, orgBody(R"(,"zoneId":")" + zoneID + "\""), member);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(errorOf(again), "invalid or expired claim link");

  // The device's next registration finds it as a known screen.
  http::Headers key;
  // The device still uses the key from its first registration, which the claim must therefore
  // leave unchanged.
  key.set("X-Node-Key", d.nodeKey);
  auto reg = client().post("/api/v1/nodes/register", R"({"deviceId":"dev-1","platform":"android"})", key);
  ASSERT_EQ(reg.status, 200) << reg.body;
  auto rb = bodyOf(reg);
  EXPECT_EQ(rb["nodeId"], d.nodeID);
  EXPECT_EQ(rb["tenantId"], org.ID);
  EXPECT_EQ(rb["zoneId"], zoneID);
  EXPECT_EQ(rb["status"], "active");
  EXPECT_FALSE(rb.contains("claimToken"));
}

TEST_P(ClaimsTest, ExpiredTokenAndANewRegistration) {
  Device d = registerDevice("dev-2");
  // Moves the clock past the token's lifetime without waiting.
  clock().advance(15min + 1s);
  auto look = client().get("/api/v1/claims/" + d.claimToken);
  EXPECT_EQ(look.status, 404);
  EXPECT_EQ(errorOf(look), "invalid or expired claim link");
  // The token is checked before any write, which is why the zone named here must not exist
  // afterwards.
  EXPECT_EQ(claim(d.claimToken, orgBody(R"(,"newZoneName":"Z")"), member).status, 404);
  EXPECT_EQ(store().ListZones(org.ID).size(), 0u);

  // A new unclaimed registration of the device replaces the token.
  Device again = registerDevice("dev-2", d.nodeKey);
  // The key ties the second registration to the same record, so the node ID stays while the token
  // changes.
  EXPECT_EQ(again.nodeID, d.nodeID);
  EXPECT_NE(again.claimToken, d.claimToken);
  EXPECT_EQ(client().get("/api/v1/claims/" + d.claimToken).status, 404);
  EXPECT_EQ(client().get("/api/v1/claims/" + again.claimToken).status, 200);
  EXPECT_EQ(claim(again.claimToken, orgBody(R"(,"newZoneName":"Z","name":"Front desk")"), member).status, 200);
  EXPECT_EQ(store().GetNode(org.ID, d.nodeID).Name, "Front desk");
}

// Calls findValidClaim directly with a stored node and a chosen time, so the boundary can be hit
// exactly, which a request through the server would make harder.
TEST_P(ClaimsTest, ValidUpToAndIncludingTheExpiryInstant) {
  const timeutil::Instant expiry = clock().now() + 10min;
  model::Node n;
  n.ID = "node_expiry";
  n.Key = newSecret();
  n.Enabled = true;
  n.Status = "unclaimed";
  n.ClaimToken = "tok-expiry";
  n.ClaimTokenExpiresAt = expiry;
  store().UpsertNode(n);

  timeutil::Instant now = expiry;
  EXPECT_TRUE(v1::findValidClaim(store(), now, "tok-expiry").ok());
  // One microsecond past the expiry is already too late, while the expiry itself passed above.
  now = expiry + 1us;
  EXPECT_EQ(v1::findValidClaim(store(), now, "tok-expiry").kind, store::ErrorKind::NotFound);
  // Back inside the valid period, so the next two refusals are due to the token alone and not to
  // the time.
  now = expiry - 1s;
  EXPECT_EQ(v1::findValidClaim(store(), now, "tok-other").kind, store::ErrorKind::NotFound);
  EXPECT_EQ(v1::findValidClaim(store(), now, "").kind, store::ErrorKind::NotFound);
  auto found = v1::findValidClaim(store(), now, "tok-expiry");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value.ID, "node_expiry");
}

TEST_P(ClaimsTest, WhoMayClaimAndWhatTheBodyNeeds) {
  Person viewer = signedIn(store(), clock(), "viewer@example.com");
  Person pending = signedIn(store(), clock(), "pending@example.com");
  Person outsider = signedIn(store(), clock(), "outsider@example.com");
  // Being a platform administrator does not stand in for membership: this person is refused like
  // any outsider.
  Person platform = signedIn(store(), clock(), "root@example.com", /*platformAdmin=*/true);
  addMember(store(), clock(), viewer.user.ID, org.ID, "viewer");
  // The role is admin, but the status is not approved, so the refusal shows that status decides.
  addMember(store(), clock(), pending.user.ID, org.ID, "admin", "pending");
  Device d = registerDevice("dev-3");

  // Each case changes one thing about an otherwise acceptable claim and expects the exact status
  // and message.
  struct Case {
    const char* what;
    const Person* who;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"not JSON", &member, "", 400, "invalid JSON body"},
      {"no orgId", &member, R"({"newZoneName":"Z"})", 400, "orgId is required"},
      {"pending member", &pending, orgBody(R"(,"newZoneName":"Z")"), 403, "not a member of this organisation"},
      {"not a member", &outsider, orgBody(R"(,"newZoneName":"Z")"), 403, "not a member of this organisation"},
      {"platform admin", &platform, orgBody(R"(,"newZoneName":"Z")"), 403, "not a member of this organisation"},
      {"no zone", &member, orgBody(R"(,"newLocationName":"Kept")"), 400, "zoneId or newZoneName is required"},
  };
  // All cases share one device. The token is checked first, so a case that used it up would turn
  // the later answers into 404.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = claim(d.claimToken, c.body, *c.who);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(errorOf(res), c.error);
  }
  // Sent without session headers, so the route's guard answers 401 before the handler runs.
  EXPECT_EQ(client().post("/api/v1/claims/" + d.claimToken, orgBody(R"(,"newZoneName":"Z")")).status, 401);

  // Nothing was claimed and nothing made: the missing zone is noticed
  // before the location is created.
  EXPECT_EQ(store().GetNodeByClaimToken(d.claimToken).Status, "unclaimed");
  EXPECT_EQ(store().ListZones(org.ID).size(), 0u);
  EXPECT_EQ(store().ListLocationsByOrg(org.ID).size(), 0u);

  // Any approved role may claim.
  auto res = claim(d.claimToken, orgBody(R"(,"newZoneName":"Z")"), viewer);
  EXPECT_EQ(res.status, 200) << res.body;
}

TEST_P(ClaimsTest, ExistingZoneAndLocationAreTakenAsGiven) {
  // The zone starts in loc_old, so a claim that moved it to the new location would show.
  model::Zone zone = zoneOf("zone_main", org.ID, "Main", "loc_old");
  store().UpsertZone(zone);

  Device d1 = registerDevice("dev-4");
  // Both zone fields are sent to show that the ID wins, while the new location is still created
  // and given to the screen.
  auto res = claim(d1.claimToken, orgBody(R"(,"zoneId":"zone_main","newZoneName":"Ignored","newLocationName":"Annex")"),
                   member);
  ASSERT_EQ(res.status, 200) << res.body;
  auto n = bodyOf(res);
  EXPECT_EQ(n["zoneId"], "zone_main");
  std::string locID = n["locationId"];
  EXPECT_EQ(store().GetLocation(locID).Name, "Annex");
  auto zones = store().ListZones(org.ID);
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(zones[0].LocationID, "loc_old");  // the existing zone is not moved

  // Neither ID is looked up.
  Device d2 = registerDevice("dev-5");
  // The IDs belong to nothing in the store, yet they end up on the screen as sent.
  res = claim(d2.claimToken, orgBody(R"(,"zoneId":"zone_elsewhere","locationId":"loc_elsewhere","name":"Bar")"), member);
  ASSERT_EQ(res.status, 200) << res.body;
  n = bodyOf(res);
  EXPECT_EQ(n["zoneId"], "zone_elsewhere");
  EXPECT_EQ(n["locationId"], "loc_elsewhere");
  EXPECT_EQ(n["name"], "Bar");
  // Still only "Annex" from the first claim: naming a location by ID creates none.
  EXPECT_EQ(store().ListLocationsByOrg(org.ID).size(), 1u);
}

TEST_P(ClaimsTest, TheFirstClaimOfAnOrganisationWithoutATenantCreatesZoneAndLocation) {
  // A registered organisation has no tenant until something needs one.
  model::Organization fresh = org;
  // A fresh ID makes the copied organisation a separate one, which the fixture has not touched.
  fresh.ID = newID("org");
  fresh.Name = "Fresh";
  store().CreateOrg(fresh);
  addMember(store(), clock(), member.user.ID, fresh.ID, "admin");
  // Fatal if the tenant already exists, because the claim would then not show that it creates one.
  ASSERT_THROW(store().GetTenant(fresh.ID), store::NotFound);

  Device d = registerDevice("dev-6");
  auto res = claim(d.claimToken, R"({"orgId":")" + fresh.ID + R"(","newLocationName":"HQ","newZoneName":"z"})", member);
  ASSERT_EQ(res.status, 200) << res.body;
  auto n = bodyOf(res);
  EXPECT_EQ(n["tenantId"], fresh.ID);
  // The tenant made during the claim takes its name from the organisation.
  EXPECT_EQ(store().GetTenant(fresh.ID).Name, "Fresh");
  auto zones = store().ListZones(fresh.ID);
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(zones[0].ID, n["zoneId"]);
  EXPECT_EQ(zones[0].Name, "z");
  auto locs = store().ListLocationsByOrg(fresh.ID);
  ASSERT_EQ(locs.size(), 1u);
  EXPECT_EQ(locs[0].ID, n["locationId"]);
}

TEST_P(ClaimsTest, AClaimWhoseZoneCannotBeStoredLeavesNoLocationBehind) {
  // The failure is forced with a database trigger, which needs the PostgreSQL store.
  if (!harness().pg()) GTEST_SKIP() << "the failing write is made on PostgreSQL";
  auto& db = *harness().pg()->db();
  Device d = registerDevice("dev-7");
  db.exec("CREATE FUNCTION refuse_zone() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$");
  // Inserts into zones now raise an error. The location is written before the zone, so each claim
  // below fails with a location already stored and has to remove it.
  db.exec("CREATE TRIGGER refuse_zone BEFORE INSERT ON zones FOR EACH ROW EXECUTE FUNCTION refuse_zone()");
  // The second round shows that a failed claim leaves the token usable: it gets as far as the zone
  // again and gives 500, not 404.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto res = claim(d.claimToken, orgBody(R"(,"newLocationName":"HQ","newZoneName":"Lobby")"), member);
    EXPECT_EQ(res.status, 500) << res.body;
    EXPECT_EQ(errorOf(res), "could not create zone");
  }
  // Inserts work again from here, so the same token and body can succeed at the end.
  db.exec("DROP TRIGGER refuse_zone ON zones");
  EXPECT_EQ(store().ListLocationsByOrg(org.ID).size(), 0u);
  EXPECT_EQ(store().GetNodeByClaimToken(d.claimToken).Status, "unclaimed");

  auto res = claim(d.claimToken, orgBody(R"(,"newLocationName":"HQ","newZoneName":"Lobby")"), member);
  ASSERT_EQ(res.status, 200) << res.body;
  // Exactly one location after three claims: the two failed ones left none, and the last made its
  // own.
  EXPECT_EQ(store().ListLocationsByOrg(org.ID).size(), 1u);
}

}  // namespace

// Instantiates the parameterised tests above for both stores; without it the TEST_P bodies would
// not run.
VELORA_API_BOTH_STORES(ClaimsTest);

}  // namespace velora::api
