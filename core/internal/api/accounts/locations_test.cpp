// Locations and equipment through the real server on both stores: the
// defaults and replacements of create and change, another organisation's
// records as missing, role limits, and what each store enforces.
#include <gtest/gtest.h>

#include "api/people_test_support.hpp"

namespace velora::api {
namespace {

using testfix::addMember;
using testfix::ApiTest;
using testfix::bodyOf;
using testfix::errorOf;
using testfix::makeOrg;
using testfix::Person;
using testfix::signedIn;

// Drives the location and equipment routes through the test client as an admin of two
// organisations and as a viewer of the first, then checks both the answers and the stored records.
// SetUp makes the people and organisations before each test, and path() puts one organisation's ID
// into the route, so a test can send a record's ID through the wrong organisation. The last test
// branches on the store kind, where the two stores treat the same request differently.
class LocationsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function, so it has to be checked
    // here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    admin = signedIn(store(), clock(), "admin@example.com");
    viewer = signedIn(store(), clock(), "viewer@example.com");
    a = makeOrg(store(), clock(), "A");
    b = makeOrg(store(), clock(), "B");
    // The admin belongs to both organisations, so a 404 through b's path comes from the record's
    // owner and not from a missing role.
    addMember(store(), clock(), admin.user.ID, a.ID, "admin");
    addMember(store(), clock(), admin.user.ID, b.ID, "admin");
    addMember(store(), clock(), viewer.user.ID, a.ID, "viewer");
  }
  // rest carries its own leading "/": path(a, "/locations") gives "/api/v1/orgs/", then a's ID,
  // then "/locations".
  std::string path(const model::Organization& o, const std::string& rest) { return "/api/v1/orgs/" + o.ID + rest; }

  Person admin, viewer;
  model::Organization a, b;
};

TEST_P(LocationsTest, LocationLifecycle) {
  // The zero coordinates are sent on purpose: 0 counts as unset, so the answer leaves both out.
  auto created = client().post(path(a, "/locations"), R"({"name":"HQ","city":"Oslo","lat":0,"lng":0})", admin.headers());
  ASSERT_EQ(created.status, 201) << created.body;
  auto loc = bodyOf(created);
  std::string id = loc["id"];
  // rfind from position 0 can match only at the very start, which makes this a test of the prefix.
  EXPECT_EQ(id.rfind("loc_", 0), 0u);
  EXPECT_EQ(loc["timezone"], "UTC");
  EXPECT_FALSE(loc.contains("lat"));
  EXPECT_FALSE(loc.contains("lng"));
  EXPECT_FALSE(loc.contains("address"));
  EXPECT_EQ(loc["orgId"], a.ID);

  auto missingName = client().post(path(a, "/locations"), R"({"city":"Oslo"})", admin.headers());
  EXPECT_EQ(missingName.status, 400);
  EXPECT_EQ(errorOf(missingName), "name is required");
  EXPECT_EQ(client().post(path(a, "/locations"), "{", admin.headers()).status, 400);

  // Stores a time zone and a latitude, so that the next change can show which of the two survives.
  auto tz = client().put(path(a, "/locations/" + id), R"({"name":"HQ","timezone":"Europe/Oslo","lat":59.9})",
                         admin.headers());
  ASSERT_EQ(tz.status, 200) << tz.body;
  // No time zone in the change keeps the stored one; an empty name is stored.
  auto changed = client().put(path(a, "/locations/" + id), R"({"lng":10.75})", admin.headers());
  ASSERT_EQ(changed.status, 200) << changed.body;
  auto c = bodyOf(changed);
  EXPECT_EQ(c["timezone"], "Europe/Oslo");
  EXPECT_EQ(c["name"], "");
  // The city already went with the previous change, which did not send it; the latitude 59.9 goes
  // with this one.
  EXPECT_FALSE(c.contains("city"));
  EXPECT_FALSE(c.contains("lat"));
  EXPECT_EQ(c["lng"], 10.75);
  // Read from the store itself, since the answer alone would not prove what was saved.
  EXPECT_EQ(store().GetLocation(id).Timezone, "Europe/Oslo");

  // Through the other organisation's path the record is missing, although
  // the caller is an admin of both.
  for (auto res : {client().put(path(b, "/locations/" + id), R"({"name":"x"})", admin.headers()),
                   client().del(path(b, "/locations/" + id), admin.headers())}) {
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(errorOf(res), "location not found");
  }
  // The record is looked up before the body is read.
  EXPECT_EQ(client().put(path(a, "/locations/loc_missing"), "{", admin.headers()).status, 404);

  auto list = client().get(path(a, "/locations"), viewer.headers());
  ASSERT_EQ(list.status, 200);
  // Exactly one record also shows that the refused creates added nothing and that the delete
  // through b removed nothing.
  EXPECT_EQ(bodyOf(list)["locations"].size(), 1u);
  EXPECT_EQ(client().post(path(a, "/locations"), R"({"name":"x"})", viewer.headers()).status, 403);
  // An organisation without locations gets null here and not an empty array, so readers of the
  // list must accept both.
  EXPECT_TRUE(bodyOf(client().get(path(b, "/locations"), admin.headers()))["locations"].is_null());

  EXPECT_EQ(client().del(path(a, "/locations/" + id), admin.headers()).status, 204);
  EXPECT_TRUE(bodyOf(client().get(path(a, "/locations"), admin.headers()))["locations"].is_null());
}

TEST_P(LocationsTest, EquipmentLifecycle) {
  auto created = client().post(path(a, "/equipment"),
                               R"({"kind":"screen","make":"Acme","serial":"S1","purchaseDate":"2026-01-02"})",
                               admin.headers());
  ASSERT_EQ(created.status, 201) << created.body;
  auto e = bodyOf(created);
  std::string id = e["id"];
  EXPECT_EQ(id.rfind("eq_", 0), 0u);
  // Equipment may stand without a location, and the unset field is then left out of the answer.
  EXPECT_FALSE(e.contains("locationId"));
  EXPECT_EQ(e["purchaseDate"], "2026-01-02");

  auto noKind = client().post(path(a, "/equipment"), R"({"make":"Acme"})", admin.headers());
  EXPECT_EQ(noKind.status, 400);
  EXPECT_EQ(errorOf(noKind), "kind is required");

  // A change replaces every field, the kind included.
  auto changed = client().put(path(a, "/equipment/" + id), R"({"notes":"moved"})", admin.headers());
  ASSERT_EQ(changed.status, 200) << changed.body;
  auto c = bodyOf(changed);
  EXPECT_EQ(c["kind"], "");
  EXPECT_EQ(c["notes"], "moved");
  EXPECT_FALSE(c.contains("make"));
  // The empty kind really reaches the store: the check for a kind belongs to create only.
  EXPECT_EQ(store().GetEquipment(id).Kind, "");

  auto other = client().del(path(b, "/equipment/" + id), admin.headers());
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(errorOf(other), "equipment not found");
  EXPECT_EQ(client().del(path(a, "/equipment/" + id), viewer.headers()).status, 403);
  // The record is still listed, so neither refused delete, through b or by the viewer, touched it.
  EXPECT_EQ(bodyOf(client().get(path(a, "/equipment"), viewer.headers()))["equipment"].size(), 1u);
  EXPECT_EQ(client().del(path(a, "/equipment/" + id), admin.headers()).status, 204);
  // Repeating a delete is not answered with 204 again, because the record is looked up first.
  EXPECT_EQ(client().del(path(a, "/equipment/" + id), admin.headers()).status, 404);
}

TEST_P(LocationsTest, WhatTheStoresEnforce) {
  auto loc = bodyOf(client().post(path(a, "/locations"), R"({"name":"HQ"})", admin.headers()));
  std::string locID = loc["id"];
  // The three requests are sent first and judged further down, where the checks split by store.
  auto dangling = client().post(path(a, "/equipment"), R"({"kind":"screen","locationId":"loc_nowhere"})",
                                admin.headers());
  auto badDate = client().post(path(a, "/equipment"),
                               R"({"kind":"screen","locationId":")" + locID + R"(","purchaseDate":"soon"})",
                               admin.headers());
  ASSERT_EQ(badDate.status, 201) << badDate.body;
  EXPECT_EQ(bodyOf(badDate)["purchaseDate"], "soon");  // the answer shows the text sent
  std::string eqID = bodyOf(badDate)["id"];
  // The equipment made above still names this location, which is the case the two stores answer
  // differently.
  auto delLoc = client().del(path(a, "/locations/" + locID), admin.headers());
  // A location that does not exist is refused alike on both stores.
  EXPECT_EQ(dangling.status, 404);
  EXPECT_EQ(errorOf(dangling), "location not found");
  if (GetParam() == testfix::StoreKind::Postgres) {
    // This store does not keep a date it cannot read: "soon" comes back empty although the create
    // answer repeated it.
    EXPECT_EQ(store().GetEquipment(eqID).PurchaseDate, "");
    // The user's data stands in the way: a conflict, not a server failure.
    EXPECT_EQ(delLoc.status, 409);
    EXPECT_EQ(errorOf(delLoc), "equipment still names this location; move or delete that equipment first");
    EXPECT_EQ(store().GetLocation(locID).Name, "HQ");
    // The order matters: once the equipment is gone, the same delete of the location succeeds.
    ASSERT_EQ(client().del(path(a, "/equipment/" + eqID), admin.headers()).status, 204);
    EXPECT_EQ(client().del(path(a, "/locations/" + locID), admin.headers()).status, 204);
  } else {
    // The other store keeps the text as sent and lets a location go while equipment still names
    // it.
    EXPECT_EQ(store().GetEquipment(eqID).PurchaseDate, "soon");
    EXPECT_EQ(delLoc.status, 204);
  }
}

}  // namespace

// Runs the tests above on each store kind; GetParam() tells a test which one it is on.
VELORA_API_BOTH_STORES(LocationsTest);

}  // namespace velora::api
