// Every guard's route while a table it depends on cannot be read: the
// session, its account, memberships and organisations, API keys, screens,
// displays, relay boxes and the rate limiters' counts. Each such request is
// answered 503 with the store's outage text as a JSON error with the CORS
// headers, never as a refusal (401/403), "not found" or an empty success;
// once the table is back the same request gets its ordinary answer. The
// JSON file store's failed write is answered the same way.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/test_support.hpp"
#include "domain/displays_service.hpp"
#include "domain/errors.hpp"
#include "domain/pairing_service.hpp"
#include "domain/relay_boxes_service.hpp"
#include "domain/service.hpp"
#include "domain/sites_zones_service.hpp"
#include "json/json.hpp"

namespace velora::api {
namespace {

using testfix::errorOf;

using testfix::expectOutage;

// Fixture that gives each guard a credential which really works, so that a 503 in the test can
// only come from the table taken away. SetUp fills both halves of the data: organisation, API
// keys, people and a screen through store(), then site, zone, display, relay box and pairing
// through the domain service. The IDs, keys and tokens kept in the members become request paths
// and headers in the test body.
class StoreOutageTableTest : public testfix::ApiTest {
 protected:
  void SetUp() override {
    testfix::ApiTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before store() and srv() are used.
    if (IsSkipped() || HasFatalFailure()) return;
    org = testfix::makeOrg(store(), clock(), "Gallery").ID;
    store().CreateAPIKey({adminKey, org, "admin", "console"});
    // The viewer key exists to be refused: its POST to /api/v2/sites must give 403 with the tables
    // in place, and 503 without api_keys.
    store().CreateAPIKey({viewerKey, org, "viewer", "wall"});
    member = testfix::signedIn(store(), clock(), "member@example.com");
    testfix::addMember(store(), clock(), member.user.ID, org, "admin");
    editor = testfix::signedIn(store(), clock(), "editor@example.com");
    testfix::addMember(store(), clock(), editor.user.ID, org, "editor");
    // Gets no membership in org, unlike member and editor, so its request for the organisation's
    // zones can't succeed through the memberships table.
    platform = testfix::signedIn(store(), clock(), "platform@example.com", true);

    store().UpsertZone(testfix::zoneOf("zone_hall", org, "Hall"));
    model::Node screen;
    screen.ID = "node_hall";
    screen.TenantID = org;
    screen.ZoneID = "zone_hall";
    // Must stay equal to the X-Node-Key value built in the test, 48 times 'n', or the manifest
    // request would no longer get its 200.
    screen.Key = std::string(48, 'n');
    screen.Enabled = true;
    store().UpsertNode(screen);

    auto* svc = srv().domain().get();
    domain::Site site;
    site.Name = "Museum";
    site.Timezone = "UTC";
    // The site has to exist first, as its ID goes into CreateZone; the zone's ID is then needed
    // for binding the display and claiming the box.
    zone =
        svc->sites()->CreateZone(org, svc->sites()->CreateSite(org, site).ID, "Lobby", {}, domain::GridCanvas(1, 1)).ID;
    const auto d = svc->displays()->BindDisplay(org, zone, 1, "player-1", "", "");
    displayID = d.ID;
    displayKey = d.DeviceKey;
    // The three pairing steps depend on this order: starting yields a code and a token, claiming
    // with the code yields the box's ID, and polling with the token after the claim yields the key
    // the box signs in with.
    const auto pairing = svc->relayBoxes()->StartHalvoPairing("box", "aa:bb:cc:dd:ee:ff");
    boxID = svc->relayBoxes()->ClaimHalvoDevice(org, zone, pairing.Code).ID;
    boxKey = svc->relayBoxes()->PollHalvoPairing(pairing.Token).Key;
    // This pairing is started but not claimed; its token serves the status poll, which is expected
    // to answer 200.
    pairingToken = svc->pairings()->StartPairing("lobby").Token;
  }

  const std::string adminKey = std::string(48, 'a');
  const std::string viewerKey = std::string(48, 'v');
  std::string org, zone, displayID, displayKey, boxID, boxKey, pairingToken;
  testfix::Person member, editor, platform;
};

TEST_P(StoreOutageTableTest, EveryGuardAnswersAnUnreadableTableAsTheStoresOutage) {
  // pg() is dereferenced without a check because this suite is instantiated for Postgres only.
  auto& db = *harness().pg()->db();
  auto headers = [](std::initializer_list<std::pair<const char*, std::string>> kv) {
    http::Headers h;
    for (const auto& [k, v] : kv) h.set(k, v);
    return h;
  };
  const http::Headers adminAPI = testfix::apiKeyHeaders(adminKey);
  const http::Headers viewerAPI = testfix::apiKeyHeaders(viewerKey);
  const http::Headers node = headers({{"X-Node-Key", std::string(48, 'n')}});
  const http::Headers display = headers({{"X-Display-Key", displayKey}});
  const http::Headers box = headers({{"X-Halvo-Device-Id", boxID}, {"X-Halvo-Key", boxKey}});
  // Carries the display's own key together with the box's ID and key, for the heartbeat that a
  // display sends through its relay box.
  const http::Headers viaBox =
      headers({{"X-Display-Key", displayKey}, {"X-Halvo-Device-Id", boxID}, {"X-Halvo-Key", boxKey}});
  const http::Headers pairing = headers({{"X-Pairing-Token", pairingToken}});
  const std::string d = "/api/v2/displays/" + displayID;
  // The password is deliberately wrong, so the ordinary answer is 401; an outage reported as a
  // failed sign-in would look just like it, which is what the 503 check tells apart.
  const std::string login = json::encode(json::Sorted{{"email", member.user.Email}, {"password", "not-the-one"}});
  const std::string signup = json::encode(json::Sorted{{"email", "new@example.com"}, {"password", "a-long-password"},
                                                       {"name", "Ana Lima"}, {"phone", "+351 1"},
                                                       {"organization", "Lima Signs"}, {"country", "PT"},
                                                       {"description", "Shop windows"}});
  const std::string forgot = json::encode(json::Sorted{{"email", member.user.Email}});
  struct Case {
    const char* guard;
    // Tables are removed singly, not together, so each one is shown to produce the outage by
    // itself. The "console session" row, with four tables, makes four rounds of two requests.
    std::vector<const char*> tables;  // each made unreadable in turn
    const char* method;
    std::string path, body;
    http::Headers headers;
    int up;  // the answer with every table in place (0: not compared)
  };
  // Rows with 403 or 401 matter as much as those with 200: there the guard refuses in normal
  // running, and the test shows that it doesn't fall back on that refusal when it can't read its
  // table. The lists add up to 30 rounds, so 60 requests.
  const Case cases[] = {
      {"session", {"sessions", "users"}, "GET", "/api/v1/auth/me", "", member.headers(), 200},
      {"org role", {"sessions", "users", "memberships"}, "GET", "/api/v1/orgs/" + org + "/zones", "",
       member.headers(), 200},
      {"org role, platform admin", {"organizations"}, "GET", "/api/v1/orgs/" + org + "/zones", "",
       platform.headers(), 200},
      {"platform admin", {"sessions", "users"}, "GET", "/api/v1/admin/platform/users", "", platform.headers(), 200},
      {"console session", {"sessions", "users", "memberships", "organizations"}, "GET", "/api/v1/admin/groups", "",
       member.headers(), 200},
      {"editor session", {"memberships", "organizations"}, "POST", "/api/v2/sites", R"({"name":"Annex"})",
       editor.headers(), 403},
      {"API key v1", {"api_keys"}, "GET", "/api/v1/admin/groups", "", adminAPI, 200},
      {"API key v2", {"api_keys"}, "GET", "/api/v2/sites", "", adminAPI, 200},
      {"viewer key", {"api_keys"}, "POST", "/api/v2/sites", R"({"name":"Annex"})", viewerAPI, 403},
      {"node key", {"nodes"}, "GET", "/api/v1/nodes/node_hall/manifest", "", node, 200},
      {"display key", {"display"}, "GET", d + "/manifest", "", display, 200},
      {"kiosk key", {"display"}, "GET", d + "/kiosk-menu", "", display, 403},
      {"display through a relay box", {"halvo_device"}, "POST", d + "/heartbeat", "{}", viaBox, 0},
      {"relay box", {"halvo_device", "halvo_device_zone", "halvo_device_status"}, "GET", "/api/v2/halvo/zones", "",
       box, 200},
      {"none: sign-in", {"rate_limit_attempts", "users"}, "POST", "/api/v1/auth/login", login, {}, 401},
      {"none: sign-up", {"rate_limit_attempts"}, "POST", "/api/v1/auth/register", signup, {}, 0},
      {"none: forgotten password", {"rate_limit_attempts"}, "POST", "/api/v1/auth/forgot", forgot, {}, 200},
      {"none: pairing poll", {"pairing"}, "GET", "/api/v2/pairing/status", "", pairing, 200},
      {"API key: pairing claim", {"rate_limit_attempts"}, "POST", "/api/v2/zones/" + zone + "/pair",
       R"({"code":"ZZZZZZ","slotNo":1})", adminAPI, 0},
  };
  for (const auto& c : cases) {
    for (const char* table : c.tables) {
      SCOPED_TRACE(std::string(c.guard) + ": " + c.method + " " + c.path + " without " + table);
      // A rename keeps the rows, so the repeated request finds the same data. The parked name is
      // shared by all rounds, so a table must be back before the next one is moved.
      db.exec(std::string("ALTER TABLE ") + table + " RENAME TO outage_away");
      auto down = client().request(c.method, c.path, c.body, c.headers);
      // The table is put back before anything is checked, so a failed expectation can't leave it
      // missing for later rounds.
      db.exec(std::string("ALTER TABLE outage_away RENAME TO ") + table);
      expectOutage(down);
      // The identical request is sent again to show that the 503 came from the missing table and
      // not from the request or its credentials.
      auto up = client().request(c.method, c.path, c.body, c.headers);
      // Holds for every row, and is the only check on the second answer where up is 0, such as
      // sign-up.
      EXPECT_NE(up.status, 503) << up.body;
      if (c.up != 0) {
        EXPECT_EQ(up.status, c.up) << up.body;
      }
    }
  }
}

// The JSON file store: a write that fails (its temporary file's path is
// taken by a directory, which fails for root too) is the store's outage.
class FileStoreWriteOutageTest : public testfix::ApiTest {
 protected:
  // All of these writes need a working store, so the temporary file's path is blocked later, in
  // the test body, and not here.
  void SetUp() override {
    testfix::ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    org = testfix::makeOrg(store(), clock(), "Gallery").ID;
    store().CreateAPIKey({adminKey, org, "admin", "console"});
    member = testfix::signedIn(store(), clock(), "member@example.com");
    testfix::addMember(store(), clock(), member.user.ID, org, "admin");
    store().SavePlaylist(testfix::playlistOf("pl_loop", org, "Loop"));
  }
  std::string tmpPath() { return (std::filesystem::path(harness().dir()) / "store.json.tmp").string(); }

  const std::string adminKey = std::string(48, 'a');
  std::string org;
  testfix::Person member;
};

TEST_P(FileStoreWriteOutageTest, AWriteThatFailsIsTheStoresOutage) {
  const http::Headers adminAPI = testfix::apiKeyHeaders(adminKey);
  const std::string signup = json::encode(json::Sorted{{"email", "new@example.com"}, {"password", "a-long-password"},
                                                       {"name", "Ana Lima"}, {"phone", "+351 1"},
                                                       {"organization", "Lima Signs"}, {"country", "PT"},
                                                       {"description", "Shop windows"}});
  struct Case {
    const char* method;
    std::string path, body;
    http::Headers headers;
  };
  // The four writes come from different callers: one without credentials, one with a session and
  // two with an API key. The playlist row updates pl_loop from SetUp, so its target exists.
  const Case cases[] = {
      {"POST", "/api/v1/auth/register", signup, {}},
      {"POST", "/api/v1/orgs", R"({"name":"Annex"})", member.headers()},
      {"PUT", "/api/v1/admin/playlists/pl_loop", R"({"name":"Loop"})", adminAPI},
      {"POST", "/api/v1/admin/zones", R"({"name":"Hall"})", adminAPI},
  };
  // One directory blocks the path for the whole loop, as no case needs a successful write in
  // between.
  std::filesystem::create_directory(tmpPath());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    expectOutage(client().request(c.method, c.path, c.body, c.headers));
  }
  // Reads still answer, and writes go through once the file can be written.
  EXPECT_EQ(client().get("/api/v1/auth/me", member.headers()).status, 200);
  // This call removes only an empty directory, which is enough because nothing is placed inside
  // it.
  std::filesystem::remove(tmpPath());
  // Same route and key as the playlist case above, so the change from 503 to 200 comes from
  // freeing the path.
  EXPECT_EQ(client().put("/api/v1/admin/playlists/pl_loop", R"({"name":"Again"})", adminAPI).status, 200);
}

}  // namespace

// Postgres only, since the test renames tables through pg()->db().
INSTANTIATE_TEST_SUITE_P(Stores, StoreOutageTableTest, ::testing::Values(testfix::StoreKind::Postgres),
                         testfix::storeKindName);
// Runs on the file-backed store only, the one that writes through store.json.tmp.
INSTANTIATE_TEST_SUITE_P(Stores, FileStoreWriteOutageTest, ::testing::Values(testfix::StoreKind::Mem),
                         testfix::storeKindName);

}  // namespace velora::api
