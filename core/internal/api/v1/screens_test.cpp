// The organisation console's zones, screens and playlists through the real
// server on both stores: role limits, the replacement rules of a screen
// update, group cells and revocation.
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
using testfix::playlistOf;
using testfix::groupOf;
using testfix::zoneOf;

// Sends console requests to the real server as people with different roles and checks both the
// answers and what the store holds afterwards. SetUp gives organisation A one screen, two zones
// and one group, and leaves organisation B without records. B thus serves for the empty lists and
// for requests that name A's screen through the wrong organisation. Tests build their addresses
// with path() and screenPath() and sign them with a person's headers.
class ScreensTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // Without this the code below would go on using the store after the base class had skipped or
    // failed.
    if (IsSkipped() || HasFatalFailure()) return;
    admin = signedIn(store(), clock(), "admin@example.com");
    editor = signedIn(store(), clock(), "editor@example.com");
    viewer = signedIn(store(), clock(), "viewer@example.com");
    a = makeOrg(store(), clock(), "A");
    b = makeOrg(store(), clock(), "B");
    addMember(store(), clock(), admin.user.ID, a.ID, "admin");
    // Membership in B matters: the admin passes B's role check, so a 404 there comes from the
    // screen lookup and not from the guard.
    addMember(store(), clock(), admin.user.ID, b.ID, "admin");
    addMember(store(), clock(), editor.user.ID, a.ID, "editor");
    addMember(store(), clock(), viewer.user.ID, a.ID, "viewer");

    screen.ID = "node_s1";
    screen.TenantID = a.ID;
    screen.Key = newSecret();
    screen.Name = "Lobby";
    screen.Role = "node";
    // The screen starts with a zone, a location, a group and a cell other than 0, 0, so that an
    // update which clears or keeps them can be told apart.
    screen.ZoneID = "zone_a";
    screen.LocationID = "loc_a";
    screen.GroupID = "grp_wall";
    screen.GroupRow = 1;
    screen.GroupCol = 1;
    screen.Enabled = true;
    screen.Status = "active";
    screen.Platform = "android";
    screen.CreatedAt = clock().now();
    store().UpsertNode(screen);
    store().UpsertZone(zoneOf("zone_a", a.ID, "A"));
    store().UpsertZone(zoneOf("zone_b", a.ID, "B"));
    // Two rows and three columns, so valid cells run from 0, 0 to 1, 2.
    store().UpsertGroup(groupOf("grp_wall", a.ID, 2, 3));
  }
  std::string path(const model::Organization& o, const std::string& rest) { return "/api/v1/orgs/" + o.ID + rest; }
  // Leads to organisation A; the tests for the wrong organisation build their path with path(b,
  // ...) instead.
  std::string screenPath(const std::string& rest = "") { return path(a, "/screens/" + screen.ID + rest); }

  Person admin, editor, viewer;
  model::Organization a, b;
  model::Node screen;
};

TEST_P(ScreensTest, RoleLimits) {
  for (const char* list : {"/zones", "/screens", "/playlists"}) {
    SCOPED_TRACE(list);
    EXPECT_EQ(client().get(path(a, list), viewer.headers()).status, 200);
  }
  // The zone and update bodies are acceptable ones, so the role alone explains the 403.
  struct Case {
    const char* what;
    const Person* who;
    std::string method, path, body;
  } cases[] = {
      {"viewer creates a zone", &viewer, "POST", path(a, "/zones"), R"({"name":"x"})"},
      {"viewer updates a screen", &viewer, "PUT", screenPath(), R"({"name":"x"})"},
      {"viewer revokes", &viewer, "POST", screenPath("/revoke"), ""},
      {"editor revokes", &editor, "POST", screenPath("/revoke"), ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto res = client().request(tc.method, tc.path, tc.body, tc.who->headers());
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(errorOf(res), "insufficient role");
  }
  // Signed in but in no organisation: the status is the same 403, and the text tells this case
  // from a role that is too low.
  Person outsider = signedIn(store(), clock(), "outsider@example.com");
  auto res = client().get(path(a, "/screens"), outsider.headers());
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(errorOf(res), "not a member of this organisation");
  // No credentials at all gives 401 rather than 403.
  EXPECT_EQ(client().get(path(a, "/screens")).status, 401);
  // A platform administrator passes without a membership.
  Person root = signedIn(store(), clock(), "root@example.com", /*platformAdmin=*/true);
  // Comes last because it succeeds and really revokes the screen. The 200 also shows that the
  // route works for a caller who passes the guard.
  EXPECT_EQ(client().post(screenPath("/revoke"), "", root.headers()).status, 200);
}

TEST_P(ScreensTest, Lists) {
  auto screens = client().get(path(a, "/screens"), viewer.headers());
  ASSERT_EQ(screens.status, 200);
  auto s = bodyOf(screens)["screens"];
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["id"], screen.ID);
  EXPECT_FALSE(s[0].contains("key"));

  auto zones = bodyOf(client().get(path(a, "/zones"), viewer.headers()))["zones"];
  ASSERT_EQ(zones.size(), 2u);
  EXPECT_EQ(zones[0]["id"], "zone_a");
  EXPECT_EQ(zones[1]["id"], "zone_b");

  model::Playlist p1 = playlistOf("pl_1", a.ID, "Zeta");
  // Saved after "Zeta" and expected first, so the list is ordered by name and not by ID or time of
  // saving.
  model::Playlist p2 = playlistOf("pl_2", a.ID, "Alpha");
  store().SavePlaylist(p1);
  store().SavePlaylist(p2);
  auto playlists = bodyOf(client().get(path(a, "/playlists"), viewer.headers()))["playlists"];
  ASSERT_EQ(playlists.size(), 2u);
  EXPECT_EQ(playlists[0]["name"], "Alpha");

  for (const char* list : {"/zones", "/screens", "/playlists"}) {
    SCOPED_TRACE(list);
    // Drops the slash, so "/zones" gives the member name "zones".
    auto key = std::string(list).substr(1);
    // B has no records, and its empty lists are answered as null. The whole body is compared,
    // closing newline included.
    EXPECT_EQ(client().get(path(b, list), admin.headers()).body, "{\"" + key + "\":null}\n");
  }
}

TEST_P(ScreensTest, CreateZone) {
  auto res = client().post(path(a, "/zones"), R"({"name":"Foyer","locationId":"loc_x"})", editor.headers());
  ASSERT_EQ(res.status, 201) << res.body;
  auto z = bodyOf(res);
  std::string id = z["id"];
  EXPECT_EQ(id.rfind("zone_", 0), 0u);
  // The prefix "zone_" has 5 characters and the generated part 16.
  EXPECT_EQ(id.size(), 5u + 16u);
  // A type that was not given is left out of the answer, while manifestVersion appears even at 0.
  EXPECT_EQ(res.body, R"({"id":")" + id + R"(","tenantId":")" + a.ID +
                          R"(","name":"Foyer","manifestVersion":0,"locationId":"loc_x"})" + "\n");
  // The Postgres store turns an empty type into "other" and the other store keeps it empty. The
  // answer above does not show this, because it is written from the record as it was sent to the
  // store.
  EXPECT_EQ(store().GetZone(a.ID, id).Type, GetParam() == testfix::StoreKind::Postgres ? "other" : "");

  auto typed = bodyOf(client().post(path(a, "/zones"), R"({"name":"Room","type":"meeting"})", editor.headers()));
  EXPECT_EQ(typed["type"], "meeting");

  auto noName = client().post(path(a, "/zones"), R"({"type":"meeting"})", editor.headers());
  EXPECT_EQ(noName.status, 400);
  EXPECT_EQ(errorOf(noName), "name is required");
  // An empty body counts as invalid JSON, not as a zone without a name.
  auto bad = client().post(path(a, "/zones"), "", editor.headers());
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(errorOf(bad), "invalid JSON body");
}

TEST_P(ScreensTest, UpdateReplacesLocationAndGroupEveryTime) {
  // Only a name: the zone stays, the location is cleared, the group is left.
  auto res = client().put(screenPath(), R"({"name":"Front"})", editor.headers());
  ASSERT_EQ(res.status, 200) << res.body;
  auto s = bodyOf(res);
  EXPECT_EQ(s["name"], "Front");
  EXPECT_EQ(s["zoneId"], "zone_a");
  EXPECT_FALSE(s.contains("locationId"));
  EXPECT_FALSE(s.contains("groupId"));
  // The row is written even at 0, whereas an empty group ID is left out.
  EXPECT_EQ(s["groupRow"], 0);
  EXPECT_FALSE(s.contains("key"));
  // Read from the store as well, since the answer hides the key and so cannot show that it
  // survived the update.
  auto stored = store().GetNode(a.ID, screen.ID);
  EXPECT_EQ(stored.Key, screen.Key);
  EXPECT_EQ(stored.GroupID, "");
  EXPECT_EQ(stored.LocationID, "");

  // An empty name keeps the name; a zone and an unchecked location are taken.
  s = bodyOf(client().put(screenPath(),
                          R"({"zoneId":"zone_b","locationId":"loc_anything","groupId":"grp_wall","groupRow":1,"groupCol":2})",
                          editor.headers()));
  EXPECT_EQ(s["name"], "Front");
  EXPECT_EQ(s["zoneId"], "zone_b");
  EXPECT_EQ(s["locationId"], "loc_anything");
  EXPECT_EQ(s["groupId"], "grp_wall");
  EXPECT_EQ(s["groupRow"], 1);
  // Row 1 with column 2 is the last cell of the grid, the highest pair that passes.
  EXPECT_EQ(s["groupCol"], 2);
}

TEST_P(ScreensTest, UpdateRefusals) {
  // Taken before the loop so that the whole record can be compared afterwards, not just the fields
  // the requests name.
  const auto before = store().GetNode(a.ID, screen.ID);
  const char* outside = "groupRow/groupCol out of range for this group's grid";
  // A row or column left out counts as 0, so "row past the grid" fails on row 2 alone. The missing
  // screen is sent an empty body on purpose: 404 instead of 400 shows that the screen is looked up
  // first.
  struct Case {
    const char* what;
    std::string path, body;
    int status;
    std::string error;
  } cases[] = {
      {"column past the grid", screenPath(), R"({"groupId":"grp_wall","groupRow":1,"groupCol":3})", 400, outside},
      {"row past the grid", screenPath(), R"({"groupId":"grp_wall","groupRow":2})", 400, outside},
      {"negative row", screenPath(), R"({"groupId":"grp_wall","groupRow":-1})", 400, outside},
      {"negative column", screenPath(), R"({"groupId":"grp_wall","groupCol":-1})", 400, outside},
      {"unknown group", screenPath(), R"({"groupId":"grp_none"})", 400, "unknown group"},
      {"unknown zone", screenPath(), R"({"zoneId":"zone_none","name":"x"})", 400, "unknown zone"},
      {"wrong type", screenPath(), R"({"groupRow":"1"})", 400, "invalid JSON body"},
      {"not JSON", screenPath(), "", 400, "invalid JSON body"},
      {"missing screen", path(a, "/screens/node_none"), "", 404, "screen not found"},
      {"screen of another organisation", path(b, "/screens/" + screen.ID), R"({"name":"x"})", 404, "screen not found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Sent as the admin, who belongs to both organisations, so the case through B gets as far as
    // the lookup.
    auto res = client().put(tc.path, tc.body, admin.headers());
    EXPECT_EQ(res.status, tc.status) << res.body;
    EXPECT_EQ(errorOf(res), tc.error);
  }
  // Nothing was changed by a refused update.
  EXPECT_EQ(store().GetNode(a.ID, screen.ID), before);
}

TEST_P(ScreensTest, RevokeIsFinalAndRepeatable) {
  auto first = client().post(screenPath("/revoke"), "", admin.headers());
  ASSERT_EQ(first.status, 200) << first.body;
  auto s = bodyOf(first);
  EXPECT_EQ(s["status"], "revoked");
  EXPECT_EQ(s["enabled"], false);
  EXPECT_FALSE(s.contains("key"));
  EXPECT_EQ(s["name"], "Lobby");
  auto second = client().post(screenPath("/revoke"), "", admin.headers());
  EXPECT_EQ(second.status, 200);
  // Identical text shows that the second call changes nothing the console can see.
  EXPECT_EQ(second.body, first.body);
  // The key is kept, so the 403 below follows from the screen's state and not from a key that no
  // longer matches.
  EXPECT_EQ(store().GetNode(a.ID, screen.ID).Key, screen.Key);

  // The node protocol refuses the screen from now on.
  http::Headers nk;
  nk.set("X-Node-Key", screen.Key);
  nk.set("X-Tenant-Id", a.ID);
  auto manifest = client().get("/api/v1/nodes/" + screen.ID + "/manifest", nk);
  EXPECT_EQ(manifest.status, 403);
  EXPECT_EQ(errorOf(manifest), "node disabled");

  // The same admin has the role for this in B, but the screen belongs to A and is not found there.
  auto other = client().post(path(b, "/screens/" + screen.ID + "/revoke"), "", admin.headers());
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(errorOf(other), "screen not found");
}

}  // namespace

// Runs the tests above once for each store, which is why CreateZone can ask GetParam() which one
// it has.
VELORA_API_BOTH_STORES(ScreensTest);

}  // namespace velora::api
