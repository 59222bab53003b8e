// The classic console's identity, nodes, zones and locations through the real
// server on both stores, called with API keys and with a console session.
#include <gtest/gtest.h>

#include <thread>

#include "api/test_support.hpp"

namespace velora::api {
namespace {

using namespace std::chrono_literals;
using testfix::addMember;
using testfix::bodyOf;
using testfix::errorOf;
using testfix::Person;
using testfix::signedIn;
using testfix::groupOf;
using testfix::zoneOf;

// The tests drive the console routes over HTTP with client(), and use store() to seed records or
// to check what a request left behind. Each test starts from two tenants, org and other: admin()
// and viewerKey act for the first, otherKey for the second. That lets one test check both a change
// and its invisibility across tenants.
class ConsoleNodesTest : public testfix::TwoOrgsTest {
 protected:
  // Whoami compares a whole answer with these names, so a change here must be made there too.
  Names names() const override { return {.org = "Acme Signs", .adminLabel = "ops laptop", .viewerLabel = "wallboard"}; }
  // Returns the new node's ID. The check is an EXPECT because gtest's ASSERT macros cannot be used
  // in a function that returns a value, so after a failed create the test runs on.
  std::string createNode(const std::string& body) {
    auto res = client().post("/api/v1/admin/nodes", body, admin());
    EXPECT_EQ(res.status, 201) << res.body;
    return bodyOf(res).value("id", "");
  }
};

// Checks who the caller is taken to be, first for API keys and then for a console session.
TEST_P(ConsoleNodesTest, Whoami) {
  auto byKey = client().get("/api/v1/admin/whoami", admin());
  ASSERT_EQ(byKey.status, 200) << byKey.body;
  // The whole body is compared as text, so the order of the members and the closing newline count
  // as well.
  EXPECT_EQ(byKey.body, R"({"label":"ops laptop","role":"admin","tenant":"Acme Signs","tenantId":")" + org.ID +
                            "\"}\n");
  EXPECT_EQ(bodyOf(client().get("/api/v1/admin/whoami", key(viewerKey)))["role"], "viewer");

  // A session's role comes from the membership added below. No API key is involved, so its label
  // is empty.
  Person editor = signedIn(store(), clock(), "editor@example.com");
  addMember(store(), clock(), editor.user.ID, org.ID, "editor");
  auto bySession = bodyOf(client().get("/api/v1/admin/whoami", editor.headers()));
  EXPECT_EQ(bySession["role"], "editor");
  EXPECT_EQ(bySession["label"], "");
  EXPECT_EQ(bySession["tenantId"], org.ID);
  EXPECT_EQ(bySession["tenant"], "Acme Signs");

  EXPECT_EQ(client().get("/api/v1/admin/whoami", key("nope")).status, 401);
}

// Follows one node through create, list, two updates, refused requests and delete. The steps build
// on each other: later checks rely on the zone and key left by earlier ones.
TEST_P(ConsoleNodesTest, NodeLifecycle) {
  auto created = client().post("/api/v1/admin/nodes", R"({"name":"Lobby","zoneId":"zone_nowhere","config":{"rotate":90}})",
                               admin());
  ASSERT_EQ(created.status, 201) << created.body;
  auto n = bodyOf(created);
  std::string id = n["id"];
  EXPECT_EQ(id.rfind("node_", 0), 0u);
  // The prefix "node_" takes 5 characters and 16 follow it, 21 in all.
  EXPECT_EQ(id.size(), 5u + 16u);
  // The create answer carries the node's key. The list and the update answers below must leave it
  // out, so this is where the test gets it for the player request at the end.
  std::string nodeKey = n["key"];
  EXPECT_EQ(nodeKey.size(), 48u);
  EXPECT_EQ(nodeKey.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(n["role"], "node");
  EXPECT_EQ(n["enabled"], true);
  EXPECT_EQ(n["zoneId"], "zone_nowhere");  // not looked up on create
  EXPECT_EQ(n["config"]["rotate"], 90);
  EXPECT_EQ(n["status"], "");
  EXPECT_EQ(n["tenantId"], org.ID);
  EXPECT_EQ(store().GetNode(org.ID, id).Key, nodeKey);

  // A viewer key may read the list; the table further down shows that it may not write.
  auto list = client().get("/api/v1/admin/nodes", key(viewerKey));
  ASSERT_EQ(list.status, 200);
  auto nodes = bodyOf(list)["nodes"];
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_FALSE(nodes[0].contains("key"));

  // name always replaces, role only when given, enabled and config when present.
  store().UpsertZone(zoneOf("zone_a", org.ID, "A"));
  // The body has no name and no role. The name therefore becomes empty while the role stays
  // "node".
  auto changed = client().put("/api/v1/admin/nodes/" + id, R"({"enabled":false,"zoneId":"zone_a","config":{"x":"y"}})",
                              admin());
  ASSERT_EQ(changed.status, 200) << changed.body;
  auto c = bodyOf(changed);
  EXPECT_FALSE(c.contains("key"));
  EXPECT_EQ(c["name"], "");
  EXPECT_EQ(c["role"], "node");
  EXPECT_EQ(c["enabled"], false);
  EXPECT_EQ(c["zoneId"], "zone_a");
  EXPECT_EQ(c["config"], json::Value::parse(R"({"x":"y"})"));
  auto stored = store().GetNode(org.ID, id);
  // An update does not issue a new key, so a player already set up with the old one keeps its
  // access.
  EXPECT_EQ(stored.Key, nodeKey);
  EXPECT_FALSE(stored.Enabled);

  // Without enabled or config they stay; an empty zoneId leaves the zone.
  c = bodyOf(client().put("/api/v1/admin/nodes/" + id, R"({"name":"Lobby 2","role":"kiosk","zoneId":""})", admin()));
  EXPECT_EQ(c["name"], "Lobby 2");
  EXPECT_EQ(c["role"], "kiosk");
  EXPECT_EQ(c["enabled"], false);
  EXPECT_EQ(c["zoneId"], "zone_a");
  EXPECT_EQ(c["config"]["x"], "y");

  // Refused requests with their exact error texts. The missing node is sent the broken body "{"
  // and still gets 404, which shows that the node is looked up before the body is parsed. Another
  // tenant's node gives the same 404 as one that does not exist.
  struct Case {
    const char* what;
    std::string method, path, body;
    http::Headers headers;
    int status;
    std::string error;
  } cases[] = {
      {"unknown zone", "PUT", "/api/v1/admin/nodes/" + id, R"({"zoneId":"zone_nowhere"})", admin(), 400, "unknown zone"},
      {"bad JSON", "PUT", "/api/v1/admin/nodes/" + id, "{", admin(), 400, "invalid JSON body"},
      {"config not an object", "POST", "/api/v1/admin/nodes", R"({"config":[1]})", admin(), 400, "invalid JSON body"},
      {"missing node", "PUT", "/api/v1/admin/nodes/node_missing", "{", admin(), 404, "screen not found"},
      {"other tenant", "PUT", "/api/v1/admin/nodes/" + id, "{}", key(otherKey), 404, "screen not found"},
      {"other tenant delete", "DELETE", "/api/v1/admin/nodes/" + id, "", key(otherKey), 404, "screen not found"},
      {"viewer write", "POST", "/api/v1/admin/nodes", "{}", key(viewerKey), 403, "viewer key is read-only"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto res = client().request(tc.method, tc.path, tc.body, tc.headers);
    EXPECT_EQ(res.status, tc.status) << res.body;
    EXPECT_EQ(errorOf(res), tc.error);
  }
  // The refused move to zone_nowhere must have left the stored zone alone.
  EXPECT_EQ(store().GetNode(org.ID, id).ZoneID, "zone_a");

  // A player of a deleted node is refused.
  EXPECT_EQ(client().del("/api/v1/admin/nodes/" + id, admin()).status, 204);
  // Deleting is not silently repeatable: the second call finds nothing and answers 404.
  EXPECT_EQ(client().del("/api/v1/admin/nodes/" + id, admin()).status, 404);
  // These are the headers a player sends: its node key and its tenant.
  http::Headers nk;
  nk.set("X-Node-Key", nodeKey);
  nk.set("X-Tenant-Id", org.ID);
  EXPECT_EQ(client().get("/api/v1/nodes/" + id + "/manifest", nk).status, 401);
  // With no nodes left the list is JSON null, not an empty array.
  EXPECT_TRUE(bodyOf(client().get("/api/v1/admin/nodes", admin()))["nodes"].is_null());
}

// Checks that a node's place must lie inside a group of its own tenant. The grid here has 2 rows
// and 3 columns, counted from 0, so row 1, column 2 is its last cell.
TEST_P(ConsoleNodesTest, GroupPlaceOfANode) {
  store().UpsertGroup(groupOf("grp_wall", org.ID, 2, 3));
  store().UpsertGroup(groupOf("grp_foreign", other.ID, 9, 9));
  std::string id = createNode(R"({"name":"n"})");
  const std::string path = "/api/v1/admin/nodes/" + id;

  auto placed = client().put(path, R"({"name":"n","groupId":"grp_wall","groupRow":1,"groupCol":2})", admin());
  ASSERT_EQ(placed.status, 200) << placed.body;
  EXPECT_EQ(bodyOf(placed)["groupId"], "grp_wall");

  // Row 2 and column 3 are each one past the end of the 2 by 3 grid, and a negative row is refused
  // too. A group of another tenant gets the same answer as a missing one.
  const char* outside = "groupRow/groupCol out of range for this group's grid";
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"groupId":"grp_wall","groupRow":2,"groupCol":0})", outside},
      {R"({"groupId":"grp_wall","groupCol":3})", outside},
      {R"({"groupId":"grp_wall","groupRow":-1})", outside},
      {R"({"groupId":"grp_missing"})", "unknown group"},
      {R"({"groupId":"grp_foreign"})", "unknown group"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto res = client().put(path, tc.body, admin());
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(errorOf(res), tc.error);
  }

  // Without groupId the place stays; an empty one takes the node out.
  auto kept = bodyOf(client().put(path, R"({"name":"m"})", admin()));
  // The refused updates changed nothing either, so the place is still the one from the first
  // request.
  EXPECT_EQ(kept["groupId"], "grp_wall");
  EXPECT_EQ(kept["groupRow"], 1);
  EXPECT_EQ(kept["groupCol"], 2);
  auto out = bodyOf(client().put(path, R"({"name":"m","groupId":""})", admin()));
  // Leaving the group drops groupId from the answer and sets the row back to 0.
  EXPECT_FALSE(out.contains("groupId"));
  EXPECT_EQ(out["groupRow"], 0);
  EXPECT_EQ(store().GetNode(org.ID, id).GroupID, "");
}

// The online flag in the list must follow the node's open control stream and not the stored field.
TEST_P(ConsoleNodesTest, OnlineFollowsTheControlStream) {
  std::string id = createNode(R"({"name":"n"})");
  auto n = store().GetNode(org.ID, id);
  n.Online = true;  // what the store says does not count
  store().UpsertNode(n);
  // Asks the server afresh at each call. Index 0 is enough because the tenant has a single node.
  auto online = [&] { return bodyOf(client().get("/api/v1/admin/nodes", admin()))["nodes"][0]["online"].get<bool>(); };
  EXPECT_FALSE(online());

  {
    // The reader lives only in this block, so leaving the block ends the connection.
    testing::SseReader stream(url("/api/v1/control/stream?nodeId=" + id + "&tenantId=" + org.ID + "&nodeKey=" + n.Key));
    // Waiting for the first "reload" event makes sure that the server has taken up the stream
    // before the flag is read.
    ASSERT_TRUE(stream.waitFor("reload"));
    EXPECT_TRUE(online());
  }
  bool gone = false;
  // The server notices the closed connection some time later, so the flag is polled up to 100
  // times with 50 ms between tries, about 5 seconds at most besides the requests.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !online();
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);
}

// The rules of the ID itself are in slug_test.cpp.
TEST_P(ConsoleNodesTest, ZoneIDsFromNames) {
  // The ID drops the outer spaces, is in lower case and has hyphens for the space and the
  // underscore, while the name is kept exactly as sent.
  auto res = client().post("/api/v1/admin/zones", R"({"name":" Main Hall_2 "})", admin());
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_EQ(res.body, R"({"id":"main-hall-2","tenantId":")" + org.ID + R"(","name":" Main Hall_2 ","manifestVersion":0})" + "\n");
  // An ID in the body wins over the one the name would give, here "x-y".
  auto given = bodyOf(client().post("/api/v1/admin/zones", R"({"id":"z-given","name":"x y"})", admin()));
  EXPECT_EQ(given["id"], "z-given");
}

// Follows zones through create, replace, rename and delete, with values seeded in the store to
// show which fields each request keeps.
TEST_P(ConsoleNodesTest, ZoneLifecycle) {
  ASSERT_EQ(client().post("/api/v1/admin/zones", R"({"name":"Lobby"})", admin()).status, 201);
  auto z = store().GetZone(org.ID, "lobby");
  // Both values are set so that the replacement below has something to wipe; a fresh zone has
  // version 0 and no playlist.
  z.ManifestVersion = 7;
  z.ActivePlaylistID = "pl_1";
  store().UpsertZone(z);
  // The same name again replaces the zone whole.
  auto again = client().post("/api/v1/admin/zones", R"({"name":"LOBBY"})", admin());
  ASSERT_EQ(again.status, 201);
  auto zones = store().ListZones(org.ID);
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(zones[0].Name, "LOBBY");
  EXPECT_EQ(zones[0].ManifestVersion, 0);
  EXPECT_EQ(zones[0].ActivePlaylistID, "");

  // A rename keeps every other field, and an empty name is stored.
  z = store().GetZone(org.ID, "lobby");
  z.ManifestVersion = 3;
  z.LocationID = "loc_1";
  store().UpsertZone(z);
  // The body has no name, only a member the route does not know. The request still succeeds, and
  // the name becomes empty.
  auto renamed = client().put("/api/v1/admin/zones/lobby", R"({"other":1})", admin());
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  auto rz = bodyOf(renamed);
  EXPECT_EQ(rz["name"], "");
  EXPECT_EQ(rz["manifestVersion"], 3);
  EXPECT_EQ(rz["locationId"], "loc_1");
  EXPECT_EQ(store().GetZone(org.ID, "lobby").Name, "");

  auto list = bodyOf(client().get("/api/v1/admin/zones", key(viewerKey)));
  ASSERT_EQ(list["zones"].size(), 1u);
  EXPECT_TRUE(bodyOf(client().get("/api/v1/admin/zones", key(otherKey)))["zones"].is_null());

  // Deleting waits until no node names the zone.
  std::string nodeID = createNode(R"({"name":"n","zoneId":"lobby"})");
  // The node just created still names the zone, so the delete is refused. Once the node has moved
  // to "hall" the same request goes through.
  auto busy = client().del("/api/v1/admin/zones/lobby", admin());
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(errorOf(busy), "zone still has screens assigned — move them first");
  store().UpsertZone(zoneOf("hall", org.ID, "Hall"));
  ASSERT_EQ(client().put("/api/v1/admin/nodes/" + nodeID, R"({"zoneId":"hall"})", admin()).status, 200);
  EXPECT_EQ(client().del("/api/v1/admin/zones/lobby", admin()).status, 204);
  EXPECT_THROW(store().GetZone(org.ID, "lobby"), store::NotFound);

  // Three ways to miss a zone give one answer: already deleted, deleted and sent a broken body,
  // and owned by another tenant. The second shows that the lookup comes before the parsing.
  for (auto res : {client().del("/api/v1/admin/zones/lobby", admin()),
                   client().put("/api/v1/admin/zones/lobby", "{", admin()),
                   client().put("/api/v1/admin/zones/hall", R"({"name":"x"})", key(otherKey))}) {
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(errorOf(res), "zone not found");
  }
  // Here the zone exists, so the empty body itself is what gets refused.
  EXPECT_EQ(client().put("/api/v1/admin/zones/hall", "", admin()).status, 400);
  EXPECT_EQ(client().post("/api/v1/admin/zones", "", admin()).status, 400);
}

// Zone IDs are shared between tenants, so a create with an ID that is taken elsewhere must neither
// overwrite that zone nor make a second one.
TEST_P(ConsoleNodesTest, AnotherTenantsZoneIDIsNeverChanged) {
  store().UpsertZone(zoneOf("shared", other.ID, "Theirs", "", 4));
  // An ID given that another tenant holds is refused on both stores.
  auto res = client().post("/api/v1/admin/zones", R"({"id":"shared","name":"Mine"})", admin());
  EXPECT_EQ(res.status, 409) << res.body;
  EXPECT_EQ(errorOf(res), "a zone with this ID already exists");
  EXPECT_THROW(store().GetZone(org.ID, "shared"), store::NotFound);
  // The other tenant's zone keeps both its name and its manifest version 4.
  auto theirs = store().GetZone(other.ID, "shared");
  EXPECT_EQ(theirs.Name, "Theirs");
  EXPECT_EQ(theirs.ManifestVersion, 4);
}

// For "Atrium" the IDs atrium and atrium-2 belong to the other tenant, and atrium-3 is this
// tenant's zone of another name, so the first usable one is atrium-4. The steps run in order, and
// the second relies on the zone made by the first.
TEST_P(ConsoleNodesTest, AZoneNamedLikeAnotherTenantsGetsAnIDOfItsOwn) {
  store().UpsertZone(zoneOf("atrium", other.ID, "Atrium", "", 4));
  store().UpsertZone(zoneOf("atrium-2", other.ID, "Atrium 2"));
  store().UpsertZone(zoneOf("atrium-3", org.ID, "Atrium 3"));  // this tenant's own, of another name
  struct Step {
    const char* body;
    const char* id;  // the zone the answer names
    std::size_t zones;  // this tenant's zones afterwards
  } steps[] = {
      {R"({"name":"Atrium"})", "atrium-4", 2},
      {R"({"name":"ATRIUM"})", "atrium-4", 2},  // the same name is saved again
      {R"({"name":"Atrium 3"})", "atrium-3", 2},  // its own slug, as ever
      {R"({"name":"Hall"})", "hall", 3},
  };
  // The count tells a replacement from a new zone: it starts at 1, rises to 2 with the first step,
  // stays there for the next two and reaches 3 with "Hall".
  for (const auto& st : steps) {
    SCOPED_TRACE(st.body);
    auto res = client().post("/api/v1/admin/zones", st.body, admin());
    ASSERT_EQ(res.status, 201) << res.body;
    EXPECT_EQ(bodyOf(res)["id"], st.id);
    EXPECT_EQ(store().GetZone(org.ID, st.id).Name, bodyOf(res)["name"].get<std::string>());
    EXPECT_EQ(store().ListZones(org.ID).size(), st.zones);
  }
  // None of the steps may have touched the zones whose IDs were passed over.
  EXPECT_EQ(store().GetZone(other.ID, "atrium").Name, "Atrium");
  EXPECT_EQ(store().GetZone(other.ID, "atrium").ManifestVersion, 4);
  EXPECT_EQ(store().GetZone(other.ID, "atrium-2").Name, "Atrium 2");
}

// The location is put straight into the store, and the route is then read with a viewer key. The
// other tenant has none and gets null.
TEST_P(ConsoleNodesTest, Locations) {
  model::Location l;
  l.ID = "loc_hq";
  l.OrgID = org.ID;
  l.Name = "HQ";
  l.Timezone = "Europe/Oslo";
  l.CreatedAt = clock().now();
  store().CreateLocation(l);
  auto res = client().get("/api/v1/admin/locations", key(viewerKey));
  ASSERT_EQ(res.status, 200);
  auto locs = bodyOf(res)["locations"];
  ASSERT_EQ(locs.size(), 1u);
  EXPECT_EQ(locs[0]["id"], "loc_hq");
  EXPECT_EQ(locs[0]["timezone"], "Europe/Oslo");
  EXPECT_TRUE(bodyOf(client().get("/api/v1/admin/locations", key(otherKey)))["locations"].is_null());
}

}  // namespace

// Runs each test of the fixture once per store; without an instantiation gtest would not run the
// TEST_P bodies.
VELORA_API_BOTH_STORES(ConsoleNodesTest);

}  // namespace velora::api
