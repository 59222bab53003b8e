// Handlers whose store read or write fails: each answers 503 JSON with the
// store's outage text (and the CORS headers), never an empty list, "not
// found", a refusal or a success for what was not read or written. On
// PostgreSQL the table the handler reads or writes is renamed away for the
// one request; on the JSON store a directory where the store writes its
// next file makes every write fail (reads come from memory there and do
// not fail). Once the store answers again the same request succeeds.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "api/support.hpp"
#include "api/test_support.hpp"
#include "domain/displays_service.hpp"
#include "domain/errors.hpp"
#include "domain/relay_boxes_service.hpp"
#include "domain/service.hpp"
#include "domain/sites_zones_service.hpp"
#include "json/json.hpp"

namespace velora::api {
namespace {

using testfix::errorOf;

class StoreFailureTest : public testfix::ApiTest {
 protected:
  void SetUp() override {
    testfix::ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    org = testfix::makeOrg(store(), clock(), "Gallery").ID;
    store().CreateAPIKey({apiKey, org, "admin", "console"});
    store().UpsertZone(testfix::zoneOf("zone_hall", org, "Hall"));
    store().UpsertGroup(testfix::groupOf("grp_wall", org, 1, 1));
    screen.ID = "node_hall";
    screen.TenantID = org;
    screen.Key = std::string(48, 'n');
    screen.ZoneID = "zone_hall";
    screen.GroupID = "grp_wall";
    screen.Enabled = true;
    screen.Status = "active";
    store().UpsertNode(screen);
    store().SavePlaylist(testfix::playlistOf("pl_loop", org, "Loop"));
    model::Content poster;
    poster.ID = "ct_poster";
    poster.TenantID = org;
    poster.Name = "Poster";
    poster.Type = "image";
    poster.Mime = "image/png";
    poster.URL = "/assets/poster.png";
    store().AddContent(poster);
    // A console person, admin of the organisation, and a platform admin.
    person = testfix::signedIn(store(), clock(), "admin@example.com");
    testfix::addMember(store(), clock(), person.user.ID, org, "admin");
    platform = testfix::signedIn(store(), clock(), "platform@example.com", true);
    pending = testfix::signedIn(store(), clock(), "pending@example.com", false, "pending");
    testfix::addMember(store(), clock(), pending.user.ID, org, "viewer", "pending");
    model::OrgInvite invite;
    invite.ID = "inv_one";
    invite.OrgID = org;
    invite.Email = platform.user.Email;
    invite.Role = "viewer";
    invite.InvitedBy = person.user.ID;
    invite.Token = inviteToken;
    invite.ExpiresAt = clock().now() + std::chrono::hours(1);
    invite.CreatedAt = clock().now();
    store().CreateOrgInvite(invite);
    if (harness().pg()) {
      // A display behind a relay box, for the box's heartbeat batches.
      auto* svc = srv().domain().get();
      domain::Site site;
      site.Name = "Museum";
      site.Timezone = "UTC";
      const auto zone =
          svc->sites()
              ->CreateZone(org, svc->sites()->CreateSite(org, site).ID, "Lobby", {}, domain::GridCanvas(1, 1))
              .ID;
      displayID = svc->displays()->BindDisplay(org, zone, 1, "player-1", "", "").ID;
      const auto pairing = svc->relayBoxes()->StartHalvoPairing("box", "aa:bb:cc:dd:ee:ff");
      box.set("X-Halvo-Device-Id", svc->relayBoxes()->ClaimHalvoDevice(org, zone, pairing.Code).ID);
      box.set("X-Halvo-Key", svc->relayBoxes()->PollHalvoPairing(pairing.Token).Key);
    }
  }

  // Makes the store fail for what the case uses; undone by the returned
  // function.
  std::function<void()> breakStore(const char* table) {
    if (auto* pg = harness().pg()) {
      auto& db = *pg->db();
      db.exec(std::string("ALTER TABLE ") + table + " RENAME TO outage_away");
      return [&db, t = std::string(table)] { db.exec("ALTER TABLE outage_away RENAME TO " + t); };
    }
    // The JSON store writes its file through store.json.tmp: a directory
    // there cannot be opened for writing, whoever the process runs as.
    const auto blocker = std::filesystem::path(harness().dir()) / "store.json.tmp";
    std::filesystem::create_directories(blocker / "held");
    return [blocker] { std::filesystem::remove_all(blocker); };
  }

  const std::string apiKey = std::string(48, 'a');
  const std::string inviteToken = std::string(48, 'i');
  std::string org, displayID;
  http::Headers box;
  model::Node screen;
  testfix::Person person, platform, pending;
};

TEST_P(StoreFailureTest, AStoreThatCannotAnswerIsUnavailableNeverAnAbsenceARefusalOrASuccess) {
  const bool pg = GetParam() == testfix::StoreKind::Postgres;
  const http::Headers console = testfix::apiKeyHeaders(apiKey);
  http::Headers nodeKey;
  nodeKey.set("X-Node-Key", screen.Key);
  const std::string known = json::encode(json::Sorted{{"nodeId", screen.ID}, {"tenantId", org}});
  const std::string status = R"({"manifestVersion":3,"currentItemId":"ct_poster"})";
  const std::string slots = R"({"slots":[{"row":0,"col":0,"rowSpan":1,"colSpan":1,"contentId":"ct_poster"}]})";
  const std::string scheduled =
      R"({"playlistId":"pl_loop","targetType":"zone","targetId":"zone_hall","days":[0,1,2,3,4,5,6],)"
      R"("startTime":"00:00","endTime":"23:59"})";
  const std::string forgot = json::encode(json::Sorted{{"email", person.user.Email}});
  const std::string& platformUser = pending.user.ID;
  const std::string beats = R"({"heartbeats":[{"displayId":")" + displayID + R"(","manifestVersion":"v-1"}]})";
  const std::string stream =
      "/api/v1/control/stream?nodeId=" + screen.ID + "&tenantId=" + org + "&nodeKey=" + screen.Key;
  struct Call {
    const char* table;  // on PostgreSQL: the table whose loss makes the handler fail
    bool json;          // whether the JSON store's write failure reaches this handler
    const char* method;
    std::string path, body;
    http::Headers headers;
    int after;  // the status once the store answers again; 0: not asked (a stream)
  };
  const Call calls[] = {
      // Lists that listed nothing, and a tenant read that named none.
      {"nodes", false, "GET", "/api/v1/admin/nodes", "", console, 200},
      {"zones", false, "GET", "/api/v1/admin/zones", "", console, 200},
      {"content", false, "GET", "/api/v1/admin/content", "", console, 200},
      {"playlists", false, "GET", "/api/v1/admin/playlists", "", console, 200},
      {"tenants", false, "GET", "/api/v1/admin/whoami", "", console, 200},
      {"organizations", false, "GET", "/api/v1/admin/platform/users", "", platform.headers(), 200},
      // Checks that could not be made: a slot's content read as unknown, a
      // schedule's overlap as none, a member's account as nameless.
      {"content", false, "PUT", "/api/v1/admin/groups/grp_wall/slots", slots, console, 200},
      {"nodes", false, "POST", "/api/v1/admin/assignments", scheduled, console, 201},
      {"organizations", false, "POST", "/api/v1/admin/platform/users/" + platformUser + "/approve", "{}",
       platform.headers(), 200},
      // What a screen is told: its manifest short of what a read left out,
      // its zone's version as 0, its report and registration as stored.
      {"assignments", false, "GET", "/api/v1/nodes/node_hall/manifest", "", nodeKey, 200},
      {"zones", false, "GET", stream, "", {}, 0},
      {"zones", false, "POST", "/api/v1/nodes/register", known, nodeKey, 200},
      {"nodes", true, "POST", "/api/v1/nodes/register", known, nodeKey, 200},
      {"nodes", true, "POST", "/api/v1/nodes/node_hall/status", status, nodeKey, 204},
      // Writes answered as done: a sign-out, a reset link, a layout's
      // assignments, a membership.
      {"sessions", true, "POST", "/api/v1/auth/logout", "", person.headers(), 204},
      {"users", false, "POST", "/api/v1/auth/forgot", forgot, {}, 200},
      {"password_reset_tokens", true, "POST", "/api/v1/auth/forgot", forgot, {}, 200},
      {"group_slots", true, "PUT", "/api/v1/admin/groups/grp_wall/slots", slots, console, 200},
      {"memberships", true, "POST", "/api/v1/invites/" + inviteToken + "/accept", "", platform.headers(), 200},
      // A relay box's batch of its displays' heartbeats.
      {"device_heartbeat", false, "POST", "/api/v2/halvo/heartbeats", beats, box, 204},
  };
  for (const auto& c : calls) {
    if (!pg && !c.json) continue;
    SCOPED_TRACE(std::string(c.method) + " " + c.path + (pg ? std::string(" without ") + c.table : ""));
    http::Headers h = c.headers;
    h.set("Origin", "https://console.example");
    const auto restore = breakStore(c.table);
    auto down = client().request(c.method, c.path, c.body, h);
    restore();
    testfix::expectOutage(down);
    if (c.after == 0) continue;
    auto up = client().request(c.method, c.path, c.body, h);
    EXPECT_EQ(up.status, c.after) << up.body;
  }
}

}  // namespace

VELORA_API_BOTH_STORES(StoreFailureTest);

}  // namespace velora::api
