// Playlists and publishing through the real server on both stores: what the
// server overwrites, whole-field replacement on change, and what a publish
// stores and tells the zone's screens.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "api/test_support.hpp"

namespace velora::api {
namespace {

using testfix::bodyOf;
using testfix::errorOf;

// Drives playlist and publish requests over HTTP, then compares the answers with what the store
// holds and what the hub queued. The fixture's helpers write zones and nodes straight into the
// store, so a test starts from rows that no handler has touched. A test that watches reloads
// subscribes to the hub before it publishes, then reads the queue. The tests are parameterised by
// store, and the macro at the end supplies the parameters.
class PlaylistsTest : public testfix::TwoOrgsTest {
 protected:
  // Leaves the manifest version and active playlist at their defaults, so the first publish to the
  // zone answers version 1.
  model::Zone addZone(const std::string& tenantID, const std::string& id) {
    model::Zone z;
    z.ID = id;
    z.TenantID = tenantID;
    z.Name = "zone " + id;
    store().UpsertZone(z);
    return z;
  }
  // The zone ID is what ties a node to a publish: the handler lists the tenant's nodes and
  // notifies those whose zone ID matches.
  void addNode(const std::string& tenantID, const std::string& id, const std::string& zoneID) {
    model::Node n;
    n.ID = id;
    n.TenantID = tenantID;
    n.Key = newSecret();
    n.Name = id;
    n.ZoneID = zoneID;
    n.Enabled = true;
    n.CreatedAt = clock().now();
    store().UpsertNode(n);
  }
};

TEST_P(PlaylistsTest, Lifecycle) {
  auto empty = client().get("/api/v1/admin/playlists", admin());
  ASSERT_EQ(empty.status, 200) << empty.body;
  // Compared as raw text to pin two details of the format: an empty list is written as null, not
  // [], and the body ends in a newline.
  EXPECT_EQ(empty.body, "{\"playlists\":null}\n");

  // The server's own fields in the body are overwritten.
  const auto before = clock().now();
  auto created = client().post(
      "/api/v1/admin/playlists",
      R"({"id":"pl_mine","tenantId":"t_other","createdAt":"2001-01-01T00:00:00Z","name":"Morning","zoneId":"zone_a",
          "items":[{"contentId":"c1","durationSec":7.5,"fit":"contain"},{"contentId":"c2"}],"extra":1})",
      admin());
  ASSERT_EQ(created.status, 201) << created.body;
  auto p = bodyOf(created);
  std::string id = p["id"];
  EXPECT_NE(id, "pl_mine");
  EXPECT_EQ(id.rfind("pl_", 0), 0u);
  // Three characters for "pl_" and sixteen for the generated part.
  EXPECT_EQ(id.size(), 3u + 16u);
  EXPECT_EQ(p["tenantId"], org.ID);
  auto createdAt = timeutil::parseRFC3339(p["createdAt"].get<std::string>());
  ASSERT_TRUE(createdAt);
  // The second of slack allows for a fraction lost when the time is written as text.
  EXPECT_GE(*createdAt, before - std::chrono::seconds(1));
  EXPECT_EQ(p["updatedAt"], p["createdAt"]);
  // The second entry comes back without durationSec or fit, so fields left out are not filled in
  // with defaults.
  EXPECT_EQ(p["items"].dump(), R"([{"contentId":"c1","durationSec":7.5,"fit":"contain"},{"contentId":"c2"}])");

  // Created later but sorting earlier, so the list check below can tell name order from creation
  // order.
  auto second = client().post("/api/v1/admin/playlists", R"({"name":"Afternoon"})", admin());
  ASSERT_EQ(second.status, 201) << second.body;
  auto list = bodyOf(client().get("/api/v1/admin/playlists", key(viewerKey)))["playlists"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "Afternoon");  // by name
  EXPECT_EQ(list[1]["name"], "Morning");

  // A change that sends only the name empties the entries and the zone.
  clock().advance(std::chrono::seconds(5));
  // The ID in the path picks the playlist and the one in the body is ignored. The clock was moved
  // first so that updatedAt has to differ.
  auto changed = client().put("/api/v1/admin/playlists/" + id, R"({"name":"Evening","id":"pl_x"})", admin());
  ASSERT_EQ(changed.status, 200) << changed.body;
  auto c = bodyOf(changed);
  EXPECT_EQ(c["id"], id);
  EXPECT_EQ(c["name"], "Evening");
  EXPECT_EQ(c["zoneId"], "");
  EXPECT_TRUE(c["items"].is_null());
  EXPECT_EQ(c["createdAt"], p["createdAt"]);
  EXPECT_NE(c["updatedAt"], p["updatedAt"]);
  // Read from the store as well, since the answer alone would not show that the change was saved.
  auto stored = store().GetPlaylist(org.ID, id);
  EXPECT_TRUE(stored.Items.empty());
  EXPECT_EQ(stored.Name, "Evening");

  // Errors: missing (checked before the body), bad body, another tenant's
  // playlist, viewer keys.
  for (auto res : {client().put("/api/v1/admin/playlists/pl_missing", "{", admin()),
                   client().put("/api/v1/admin/playlists/" + id, R"({"name":"x"})", key(otherKey)),
                   client().del("/api/v1/admin/playlists/" + id, key(otherKey)),
                   client().del("/api/v1/admin/playlists/pl_missing", admin())}) {
    // Another tenant's playlist answers exactly like a missing one, because the lookup takes the
    // caller's tenant along with the ID.
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(errorOf(res), "playlist not found");
  }
  // No body, a wrong type and cut-off JSON. The PUT names an existing playlist, otherwise it would
  // end in 404 before the body is read.
  for (auto res : {client().post("/api/v1/admin/playlists", "", admin()),
                   client().post("/api/v1/admin/playlists", R"({"items":"no"})", admin()),
                   client().put("/api/v1/admin/playlists/" + id, "[1", admin())}) {
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(errorOf(res), "invalid JSON body");
  }
  EXPECT_EQ(client().post("/api/v1/admin/playlists", R"({"name":"x"})", key(viewerKey)).status, 403);
  // None of the refused requests above altered the stored playlist.
  EXPECT_EQ(store().GetPlaylist(org.ID, id).Name, "Evening");

  EXPECT_EQ(client().del("/api/v1/admin/playlists/" + id, admin()).status, 204);
  EXPECT_EQ(client().del("/api/v1/admin/playlists/" + id, admin()).status, 404);
  EXPECT_EQ(bodyOf(client().get("/api/v1/admin/playlists", admin()))["playlists"].size(), 1u);
}

TEST_P(PlaylistsTest, PublishRaisesVersionAndReloadsTheZonesScreens) {
  addZone(org.ID, "zone_lobby");
  addZone(org.ID, "zone_back");
  for (const char* n : {"node_a", "node_b", "node_offline"}) addNode(org.ID, n, "zone_lobby");
  addNode(org.ID, "node_elsewhere", "zone_back");
  // node_offline gets no subscription on purpose: it still counts in "notified", which is the
  // number of nodes in the zone, not of listeners.
  auto qa = srv().hub()->Subscribe("node_a");
  auto qb = srv().hub()->Subscribe("node_b");
  auto qElse = srv().hub()->Subscribe("node_elsewhere");

  auto first = client().post("/api/v1/admin/publish", R"({"zoneId":"zone_lobby","playlistId":"pl_nowhere"})", admin());
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, "{\"manifestVersion\":1,\"notified\":3,\"zoneId\":\"zone_lobby\"}\n");
  auto z = store().GetZone(org.ID, "zone_lobby");
  EXPECT_EQ(z.ActivePlaylistID, "pl_nowhere");  // not looked up
  EXPECT_EQ(z.ManifestVersion, 1);

  // An empty playlist clears the zone's playlist and still raises the version.
  auto second = client().post("/api/v1/admin/publish", R"({"zoneId":"zone_lobby","playlistId":""})", admin());
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(bodyOf(second)["manifestVersion"], 2);
  z = store().GetZone(org.ID, "zone_lobby");
  EXPECT_EQ(z.ActivePlaylistID, "");
  EXPECT_EQ(z.ManifestVersion, 2);

  // Each queue holds one reload per publish, oldest first, and nothing more.
  for (auto& q : {qa, qb}) {
    auto e1 = q->tryPop();
    auto e2 = q->tryPop();
    ASSERT_TRUE(e1 && e2);
    EXPECT_EQ(e1->Name, "reload");
    EXPECT_EQ(e1->Data, R"({"manifestVersion":1})");
    EXPECT_EQ(e2->Data, R"({"manifestVersion":2})");
    EXPECT_FALSE(q->tryPop());
  }
  EXPECT_FALSE(qElse->tryPop());
  EXPECT_EQ(store().GetZone(org.ID, "zone_back").ManifestVersion, 0);
}

TEST_P(PlaylistsTest, RefusedPublishChangesNothing) {
  addZone(other.ID, "zone_theirs");
  addNode(other.ID, "node_theirs", "zone_theirs");
  auto q = srv().hub()->Subscribe("node_theirs");
  // The last body is valid JSON with no zoneId, so it reaches the store with an empty ID and ends
  // in 404, not 400.
  for (const char* body : {R"({"zoneId":"zone_theirs","playlistId":"p"})", R"({"zoneId":"zone_none"})", "{}"}) {
    auto res = client().post("/api/v1/admin/publish", body, admin());
    EXPECT_EQ(res.status, 404) << body;
    EXPECT_EQ(errorOf(res), "zone not found");
  }
  auto bad = client().post("/api/v1/admin/publish", "", admin());
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(errorOf(bad), "invalid JSON body");
  // 403 and not 404: the key's rights are judged before the zone is looked up.
  EXPECT_EQ(client().post("/api/v1/admin/publish", R"({"zoneId":"zone_theirs"})", key(viewerKey)).status, 403);
  EXPECT_EQ(store().GetZone(other.ID, "zone_theirs").ManifestVersion, 0);
  EXPECT_FALSE(q->tryPop());
}

TEST_P(PlaylistsTest, PublishesThatMeetEachGetAVersionOfTheirOwn) {
  addZone(org.ID, "zone_lobby");
  addNode(org.ID, "node_a", "zone_lobby");
  // The screen's reloads, taken as they come (a queue of 8 drops the oldest
  // when its reader falls behind; none may repeat a version).
  auto q = srv().hub()->Subscribe("node_a");
  std::vector<std::string> told;
  std::atomic<bool> publishing{true};
  std::thread reader([&] {
    // Keeps draining after publishing ends, until the queue is empty. The 20 ms limit on each wait
    // lets the loop notice the flag when no event comes.
    while (publishing.load() || q->size() > 0)
      if (auto e = q->nextFor(std::chrono::milliseconds(20))) told.push_back(e->Data);
  });

  // 50 publishes of two playlists at once from 10 clients.
  constexpr int kClients = 10, kEach = 5;
  // Sized up front so that each client thread appends to its own slot, with no lock and no
  // reallocation of the outer vector.
  std::vector<std::vector<std::int64_t>> answered(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    clients.emplace_back([&, i] {
      auto c = harness().newClient(false);
      for (int k = 0; k < kEach; ++k) {
        const std::string body = fmt::format(R"({{"zoneId":"zone_lobby","playlistId":"{}"}})", i % 2 ? "pl_a" : "pl_b");
        auto res = c->post("/api/v1/admin/publish", body, admin());
        EXPECT_EQ(res.status, 200) << res.body;
        if (res.status == 200) answered[i].push_back(bodyOf(res)["manifestVersion"].get<std::int64_t>());
      }
    });
  }
  // The order matters: clearing the flag before the clients finish could let the reader leave on a
  // briefly empty queue and miss later reloads.
  for (auto& t : clients) t.join();
  publishing = false;
  reader.join();

  std::set<std::int64_t> versions;
  for (const auto& a : answered) versions.insert(a.begin(), a.end());
  // A repeated version would shrink the set. Fifty distinct integers with lowest 1 and highest 50
  // must be 1 to 50 without a gap.
  ASSERT_EQ(versions.size(), std::size_t(kClients * kEach));
  EXPECT_EQ(*versions.begin(), 1);
  EXPECT_EQ(*versions.rbegin(), kClients * kEach);
  const auto z = store().GetZone(org.ID, "zone_lobby");
  EXPECT_EQ(z.ManifestVersion, kClients * kEach);
  // Either playlist may win, depending on which publish the store took last.
  EXPECT_TRUE(z.ActivePlaylistID == "pl_a" || z.ActivePlaylistID == "pl_b") << z.ActivePlaylistID;
  ASSERT_FALSE(told.empty());
  std::set<std::string> distinct(told.begin(), told.end());
  EXPECT_EQ(distinct.size(), told.size()) << "a version told twice";
  for (const auto& data : told) {
    // An event without the field reads as 0, which no publish answered, so it fails the check.
    auto v = json::parseText(data).value("manifestVersion", std::int64_t(0));
    EXPECT_TRUE(versions.contains(v)) << data;
  }
}

}  // namespace

VELORA_API_BOTH_STORES(PlaylistsTest);

}  // namespace velora::api
