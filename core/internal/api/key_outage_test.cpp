// Key checks and record reads while the database cannot answer: the API key
// of the console routes, the display key of the display routes and a
// screen's node key are answered 503 with the store's outage text, never
// refused, so a caller keeps a good key; once the database answers again
// the same keys pass and a wrong one is refused. A record read that fails
// is the store's outage (503), never "not found" or a refused token, and a
// check that cannot be made stops the change.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "api/test_support.hpp"
#include "domain/displays_service.hpp"
#include "domain/errors.hpp"
#include "domain/pairing_service.hpp"
#include "domain/service.hpp"
#include "domain/sites_zones_service.hpp"
#include "json/json.hpp"

namespace velora::api {
namespace {

using testfix::errorOf;

class KeyOutageTest : public testfix::ApiTest {
 protected:
  void SetUp() override {
    testfix::ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    org = testfix::makeOrg(store(), clock(), "Gallery").ID;
    store().CreateAPIKey({apiKey, org, "admin", "console"});
    auto* svc = srv().domain().get();
    domain::Site site;
    site.Name = "Museum";
    site.Timezone = "UTC";
    const auto zone =
        svc->sites()->CreateZone(org, svc->sites()->CreateSite(org, site).ID, "Lobby", {}, domain::GridCanvas(1, 1)).ID;
    const auto d = svc->displays()->BindDisplay(org, zone, 1, "player-1", "", "");
    displayID = d.ID;
    displayKey = d.DeviceKey;
  }

  struct Call {
    const char* method;
    std::string path;
    const char* table;  // the table whose loss makes the key check fail
    bool displayKey;
  };

  testing::HttpResponse send(const Call& c, const std::string& key) {
    http::Headers h;
    h.set(c.displayKey ? "X-Display-Key" : "X-API-Key", key);
    const std::string body = std::string(c.method) == "POST" ? "{}" : "";
    return client().request(c.method, c.path, body, h);
  }

  const std::string apiKey = std::string(48, 'a');
  std::string org, displayID, displayKey;
};

TEST_P(KeyOutageTest, AStoreThatCannotAnswerIsUnavailableNotARefusedKey) {
  auto& db = *harness().pg()->db();
  const std::string d = "/api/v2/displays/" + displayID;
  const Call calls[] = {
      {"GET", "/api/v1/admin/groups", "api_keys", false},
      {"GET", "/api/v2/sites", "api_keys", false},
      {"GET", "/api/v2/operator/jobs", "api_keys", false},
      {"GET", d + "/manifest", "display", true},
      {"POST", d + "/heartbeat", "display", true},
      {"POST", d + "/job-ack", "display", true},
      {"GET", d + "/kiosk-menu", "display", true},
      {"GET", d + "/control/stream", "display", true},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const std::string& good = c.displayKey ? displayKey : apiKey;
    db.exec(std::string("ALTER TABLE ") + c.table + " RENAME TO outage_away");
    auto down = send(c, good);
    db.exec(std::string("ALTER TABLE outage_away RENAME TO ") + c.table);
    EXPECT_EQ(down.status, 503) << down.body;
    // A database that is configured but cannot answer is never told as one
    // that is missing.
    EXPECT_EQ(errorOf(down), kStoreUnavailable);

    auto wrong = send(c, good.substr(0, good.size() - 1) + (good.back() == 'b' ? "c" : "b"));
    EXPECT_EQ(wrong.status, 401) << wrong.body;
    EXPECT_EQ(errorOf(wrong), c.displayKey ? "unknown or revoked display key" : "invalid API key");
  }
  // The good keys still pass.
  EXPECT_EQ(client().get("/api/v1/admin/groups", testfix::apiKeyHeaders(apiKey)).status, 200);
  http::Headers dk;
  dk.set("X-Display-Key", displayKey);
  EXPECT_EQ(client().get(d + "/manifest", dk).status, 200);
}

TEST_P(KeyOutageTest, AKeyNoRecordCanHoldIsRefusedWithoutAskingTheStore) {
  for (const std::string& bad : {std::string("\xff\xfe") + apiKey, apiKey + "\xc3"}) {
    auto r = client().get("/api/v1/admin/groups", testfix::apiKeyHeaders(bad));
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(errorOf(r), "invalid API key");
  }
}

// Besides the keys: the organisation's console records, a screen with its
// key in a zone, a group holding that screen, a playlist, a claim link, a
// pairing and a person with a reset link.
class StoreOutageTest : public KeyOutageTest {
 protected:
  void SetUp() override {
    KeyOutageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store().UpsertZone(testfix::zoneOf("zone_hall", org, "Hall"));
    store().UpsertGroup(testfix::groupOf("grp_wall", org, 1, 1));
    screen.ID = "node_hall";
    screen.TenantID = org;
    screen.Key = std::string(48, 'n');
    screen.ZoneID = "zone_hall";
    screen.GroupID = "grp_wall";
    screen.Enabled = true;
    store().UpsertNode(screen);
    model::Node unclaimed;
    unclaimed.ID = "node_new";
    unclaimed.Key = std::string(48, 'u');
    unclaimed.Enabled = true;
    unclaimed.Status = "unclaimed";
    unclaimed.ClaimToken = claimToken;
    unclaimed.ClaimTokenExpiresAt = clock().now() + std::chrono::hours(1);
    store().UpsertNode(unclaimed);
    model::Playlist playlist;
    playlist.ID = "pl_loop";
    playlist.TenantID = org;
    playlist.Name = "Loop";
    store().SavePlaylist(playlist);
    person = testfix::signedIn(store(), clock(), "reset@example.com");
    store().CreatePasswordResetToken({resetToken, person.user.ID, clock().now() + std::chrono::hours(1)});
    pairingToken = srv().domain()->pairings()->StartPairing("lobby").Token;
  }

  const std::string claimToken = std::string(48, 'c');
  const std::string resetToken = std::string(48, 'r');
  std::string pairingToken;
  model::Node screen;
  testfix::Person person;
};

TEST_P(StoreOutageTest, AFailedReadIsTheStoresOutageNotARefusal) {
  auto& db = *harness().pg()->db();
  const http::Headers console = testfix::apiKeyHeaders(apiKey);
  http::Headers nodeKey;
  nodeKey.set("X-Node-Key", screen.Key);
  http::Headers pairing;
  pairing.set("X-Pairing-Token", pairingToken);
  const std::string password = "a-new-long-password";
  const std::string reset = json::encode(json::Sorted{{"token", resetToken}, {"newPassword", password}});
  const std::string login = json::encode(json::Sorted{{"email", person.user.Email}, {"password", password}});
  struct Call {
    const char* table;  // the table whose loss makes the read fail
    const char* method;
    std::string path, body;
    http::Headers headers;
    int status;
    std::string_view error;
    int after;  // the status once the table is back
  };
  const Call calls[] = {
      {"nodes", "GET", "/api/v1/nodes/node_hall/manifest", "", nodeKey, 503, kStoreUnavailable, 200},
      {"nodes", "GET", "/api/v1/claims/" + claimToken, "", {}, 503, kStoreUnavailable, 200},
      {"playlists", "PUT", "/api/v1/admin/playlists/pl_loop", R"({"name":"Loop"})", console, 503,
       kStoreUnavailable, 200},
      {"playlists", "DELETE", "/api/v1/admin/playlists/pl_loop", "", console, 503, kStoreUnavailable, 204},
      {"pairing", "GET", "/api/v2/pairing/status", "", pairing, 503, kStoreUnavailable, 200},
      {"password_reset_tokens", "POST", "/api/v1/auth/reset", reset, {}, 503, kStoreUnavailable, 200},
      // With the password the reset above set.
      {"users", "POST", "/api/v1/auth/login", login, {}, 503, kStoreUnavailable, 200},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    db.exec(std::string("ALTER TABLE ") + c.table + " RENAME TO outage_away");
    auto down = client().request(c.method, c.path, c.body, c.headers);
    db.exec(std::string("ALTER TABLE outage_away RENAME TO ") + c.table);
    EXPECT_EQ(down.status, c.status) << down.body;
    EXPECT_EQ(errorOf(down), c.error);
    auto up = client().request(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(up.status, c.after) << up.body;
  }
}

TEST_P(StoreOutageTest, ARecordWithScreensIsKeptWhenTheScreensCannotBeListed) {
  auto& db = *harness().pg()->db();
  const http::Headers console = testfix::apiKeyHeaders(apiKey);
  struct Call {
    std::string path, error;
  };
  for (const Call& c : {Call{"/api/v1/admin/zones/zone_hall", std::string(kStoreUnavailable)},
                        Call{"/api/v1/admin/groups/grp_wall", std::string(kStoreUnavailable)}}) {
    SCOPED_TRACE(c.path);
    // The record is read from its own table; its screens cannot be listed.
    db.exec("ALTER TABLE nodes RENAME TO outage_away");
    auto down = client().del(c.path, console);
    db.exec("ALTER TABLE outage_away RENAME TO nodes");
    EXPECT_EQ(down.status, 503) << down.body;
    EXPECT_EQ(errorOf(down), c.error);
  }
  EXPECT_EQ(store().GetZone(org, "zone_hall").Name, "Hall");
  EXPECT_EQ(store().GetGroup(org, "grp_wall").Rows, 1);
  // With its screens listed the refusal is the rule's own.
  EXPECT_EQ(client().del("/api/v1/admin/zones/zone_hall", console).status, 409);
  EXPECT_EQ(client().del("/api/v1/admin/groups/grp_wall", console).status, 409);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Stores, StoreOutageTest, ::testing::Values(testfix::StoreKind::Postgres),
                         testfix::storeKindName);

INSTANTIATE_TEST_SUITE_P(Stores, KeyOutageTest, ::testing::Values(testfix::StoreKind::Postgres),
                         testfix::storeKindName);

}  // namespace velora::api
