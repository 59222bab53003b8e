// Tenants and organisations on both stores: an organisation without a tenant
// record gets one on its first organisation route, and the tenants made by the
// bootstrap and the demo seed are organisations too, so their keys work on
// every route that keeps records per organisation.
#include <gtest/gtest.h>

#include <string>

#include "api/accounts/bootstrap.hpp"
#include "api/test_support.hpp"
#include "domain/errors.hpp"
#include "domain/sites_zones_service.hpp"

namespace velora::api {
namespace {

using testfix::ApiTest;
using testfix::bodyOf;
using testfix::StoreKind;

// Fixture for organisations and their tenant records. Some tests act as signed-in people, others
// with the API key that the bootstrap or the demo seed returns, which key() turns into request
// headers.
class TenantOrgsTest : public ApiTest {
 protected:
  static http::Headers key(const std::string& k) { return testfix::apiKeyHeaders(k); }
};

TEST_P(TenantOrgsTest, OrganisationRoutesMakeTheTenant) {
  // An organisation as registration leaves it: no tenant record yet.
  model::Organization org;
  org.ID = newID("org");
  org.Name = "Fresh";
  org.Plan = "pilot";
  org.Status = "approved";
  org.Timezone = "UTC";
  org.CreatedAt = clock().now();
  store().CreateOrg(org);
  auto admin = testfix::signedIn(store(), clock(), "fresh@example.com");
  testfix::addMember(store(), clock(), admin.user.ID, org.ID, "admin");
  auto platform = testfix::signedIn(store(), clock(), "root@example.com", true);

  struct Case {
    const testfix::Person* who;
    const char* name;
  };
  // The order matters: the organisation's own admin comes first and meets it without a tenant,
  // then the platform administrator, who has no membership in it, finds the tenant already made.
  // Both must get their zone.
  for (const Case& c : {Case{&admin, "Lobby"}, Case{&platform, "Yard"}}) {
    SCOPED_TRACE(c.name);
    auto res = client().post("/api/v1/orgs/" + org.ID + "/zones", std::string(R"({"name":")") + c.name + R"("})",
                             c.who->headers());
    ASSERT_EQ(res.status, 201) << res.body;
    const std::string id = bodyOf(res)["id"];
    // The zone is looked up by the organisation's ID, so the tenant and the organisation share one
    // ID.
    EXPECT_EQ(store().GetZone(org.ID, id).Name, c.name);
  }
  // The new tenant takes its name from the organisation.
  EXPECT_EQ(store().GetTenant(org.ID).Name, "Fresh");
  EXPECT_EQ(store().ListZones(org.ID).size(), 2u);

  // A refused caller makes nothing.
  model::Organization other = org;
  // A copy with a new ID, in which admin has no membership. The 403 has to come before the tenant
  // is made, otherwise refused requests would leave records behind.
  other.ID = newID("org");
  store().CreateOrg(other);
  auto res = client().post("/api/v1/orgs/" + other.ID + "/zones", R"({"name":"X"})", admin.headers());
  EXPECT_EQ(res.status, 403);
  EXPECT_THROW(store().GetTenant(other.ID), store::NotFound);
}

// The one name passed to the bootstrap serves as tenant, organisation ID and organisation name,
// and the returned key must be able to write for that organisation.
TEST_P(TenantOrgsTest, BootstrapTenantIsAnApprovedOrganisation) {
  const std::string k = accounts::BootstrapAdmin(*srv().store(), srv().clock(), "acme");
  model::Organization o = store().GetOrg("acme");
  EXPECT_EQ(o.Name, "acme");
  EXPECT_EQ(o.Status, "approved");
  // A second bootstrap of the same tenant keeps the one organisation.
  accounts::BootstrapAdmin(*srv().store(), srv().clock(), "acme");
  EXPECT_EQ(store().GetOrg("acme").CreatedAt, o.CreatedAt);

  // Stored directly because the assignment below refers to this playlist by its ID.
  store().SavePlaylist(testfix::playlistOf("pl_a", "acme", "Loop"));
  auto res = client().post("/api/v1/admin/assignments", R"({"playlistId":"pl_a","targetType":"org","targetId":"acme"})",
                           key(k));
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_EQ(store().ListAssignmentsByOrg("acme").size(), 1u);

  // Version-2 writes (PostgreSQL only; the file store answers 503).
  res = client().post("/api/v2/sites", R"({"name":"HQ"})", key(k));
  if (GetParam() == StoreKind::Postgres) {
    ASSERT_EQ(res.status, 201) << res.body;
    // The body names no organisation; the site lands under "acme" because the key belongs to that
    // tenant.
    EXPECT_EQ(srv().domain()->sites()->ListSites("acme").size(), 1u);
  } else {
    EXPECT_EQ(res.status, 503) << res.body;
  }
}

// The test stores neither pl_demo nor lobby-01 itself, so the assignment relies on what the seed
// leaves behind, and the seed's API key must be accepted for it.
TEST_P(TenantOrgsTest, DemoSeedCanSchedule) {
  auto keys = accounts::Seed(*srv().store(), srv().cfg(), srv().clock());
  EXPECT_EQ(store().GetOrg("demo").Status, "approved");
  EXPECT_EQ(store().GetOrg("demo").Name, "Demo Company");
  auto res = client().post("/api/v1/admin/assignments",
                           R"({"playlistId":"pl_demo","targetType":"zone","targetId":"lobby-01","days":[1],)"
                           R"("startTime":"08:00","endTime":"09:00"})",
                           key(keys.APIKey));
  ASSERT_EQ(res.status, 201) << res.body;
  // The size is asserted, not just expected, because the next line reads element 0.
  ASSERT_EQ(store().ListAssignmentsByOrg("demo").size(), 1u);
  EXPECT_EQ(store().ListAssignmentsByOrg("demo")[0].PlaylistID, "pl_demo");

  res = client().post("/api/v2/sites", R"({"name":"Demo HQ"})", key(keys.APIKey));
  EXPECT_EQ(res.status, GetParam() == StoreKind::Postgres ? 201 : 503) << res.body;
}

// A platform administrator needs no membership, so no membership check stops a wrong organisation
// ID. The organisation itself has to be looked up before a tenant or any record is written under
// it, and the GET case holds reading to the same rule.
TEST_P(TenantOrgsTest, APlatformAdminWritesNothingUnderAnOrganisationThatDoesNotExist) {
  auto platform = testfix::signedIn(store(), clock(), "root@example.com", true);
  const std::string missing = "org_0000000000000000";
  const std::string base = "/api/v1/orgs/" + missing;
  struct Case {
    const char* method;
    std::string path;
    const char* body;
  } cases[] = {
      {"POST", base + "/locations", R"({"name":"HQ"})"},
      {"POST", base + "/equipment", R"({"kind":"screen"})"},
      {"POST", base + "/zones", R"({"name":"Lobby"})"},
      {"POST", base + "/groups", R"({"name":"Wall","rows":1,"cols":2})"},
      {"GET", base + "/locations", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto res = client().request(c.method, c.path, c.body, platform.headers());
    EXPECT_EQ(res.status, 404) << res.body;
    // The spelling differs from the "organization not found" of the platform routes; a client that
    // compares texts has to know both.
    EXPECT_EQ(testfix::errorOf(res), "organisation not found");
  }
  // The lists answer empty for an unknown ID, while GetTenant throws; together they show that not
  // even the tenant was made.
  EXPECT_EQ(store().ListLocationsByOrg(missing).size(), 0u);
  EXPECT_EQ(store().ListEquipmentByOrg(missing).size(), 0u);
  EXPECT_EQ(store().ListZones(missing).size(), 0u);
  EXPECT_EQ(store().ListGroups(missing).size(), 0u);
  EXPECT_THROW(store().GetTenant(missing), store::NotFound);
}

// Runs each test once per store, with GetParam() telling the tests which one they have.
VELORA_API_BOTH_STORES(TenantOrgsTest);

}  // namespace
}  // namespace velora::api
