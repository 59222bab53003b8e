// Relay boxes over HTTP: the console's management of boxes, the routes a
// paired box calls with its own credentials, and the relay-box access check
// of display requests.
#include <gtest/gtest.h>

#include <string>

#include "api/test_support.hpp"
#include "domain/displays_service.hpp"
#include "domain/domain_test_support.hpp"
#include "domain/errors.hpp"
#include "domain/heartbeats_service.hpp"
#include "domain/kiosk_service.hpp"
#include "domain/programs_media_service.hpp"
#include "domain/relay_boxes_service.hpp"
#include "domain/schedules_service.hpp"
#include "domain/service.hpp"
#include "domain/sites_zones_service.hpp"

namespace velora::api {
namespace {

domain::Site siteNamed(const char* name) {
  domain::Site s;
  s.Name = name;
  return s;
}

using testfix::bodyOf;
using testfix::errorOf;

// What a relay box holds after pairing: its ID and its key in the clear. headers() turns them into
// the two headers a box sends with each request.
struct PairedBox {
  std::string ID, Key;
  http::Headers headers() const {
    http::Headers h;
    h.set("X-Halvo-Device-Id", ID);
    h.set("X-Halvo-Key", Key);
    return h;
  }
};

// Each test starts with one organisation, its admin, a site with zones z1 and z2, and a box paired
// to z1 only. z2 is thus the standard example of a zone in the same organisation that the box does
// not serve.
class HalvoTest : public testfix::ApiTest {
 protected:
  void SetUp() override {
    testfix::ApiTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function only, so it has to
    // be checked here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    org = testfix::makeOrg(store(), clock(), "Relay Org");
    admin = testfix::signedIn(store(), clock(), "admin@example.com");
    testfix::addMember(store(), clock(), admin.user.ID, org.ID, "admin");
    // The memory store has no domain service. The organisation and admin exist by now, but svc
    // stays null and the zones and box stay empty, so tests on that store must not use them.
    if (!srv().domain()) return;
    svc = srv().domain().get();
    siteID = svc->sites()->CreateSite(org.ID, siteNamed("HQ")).ID;
    z1 = newZone(org.ID, siteID, "Lobby");
    z2 = newZone(org.ID, siteID, "Cafe");
    box = pairBox(org.ID, z1);
  }

  std::string newZone(const std::string& orgID, const std::string& site, const std::string& name) {
    // A grid of 2 by 1 gives each zone two slots, which the layout and manifest tests count on.
    return svc->sites()->CreateZone(orgID, site, name, {}, domain::GridCanvas(2, 1)).ID;
  }
  // Pairing takes three steps in this order: starting it yields a code and a token, the code is
  // claimed for a zone, and polling with the token then returns the key. Polling before the claim
  // would have no claimed box to return a key for.
  PairedBox pairBox(const std::string& orgID, const std::string& zoneID) {
    auto st = svc->relayBoxes()->StartHalvoPairing("box", "");
    auto d = svc->relayBoxes()->ClaimHalvoDevice(orgID, zoneID, st.Code);
    return {d.ID, svc->relayBoxes()->PollHalvoPairing(st.Token).Key};
  }
  // A published program of the zone that needs no review.
  std::string publishedProgram(const std::string& zoneID, const std::string& title) {
    return testfix::publishedProgram(*svc, org.ID, zoneID, title).ID;
  }
  // Writes to the database directly, for states a test wants to set without going through the
  // service. It needs the Postgres harness.
  void sql(const std::string& q, std::vector<pg::Param> args) { harness().pg()->db()->exec(q, std::move(args)); }

  model::Organization org;
  testfix::Person admin;
  // Null when the store has no domain service.
  domain::Service* svc = nullptr;
  std::string siteID, z1, z2;
  PairedBox box;
};

// The fixture is split into two suites so that each test names the store it needs: the domain
// tests run on Postgres alone, and the refusal test below on the memory store alone.
class HalvoPgTest : public HalvoTest {};
INSTANTIATE_TEST_SUITE_P(Stores, HalvoPgTest, ::testing::Values(testfix::StoreKind::Postgres), testfix::storeKindName);
class HalvoMemTest : public HalvoTest {};
INSTANTIATE_TEST_SUITE_P(Stores, HalvoMemTest, ::testing::Values(testfix::StoreKind::Mem), testfix::storeKindName);

TEST_P(HalvoMemTest, WithoutPostgres) {
  // No box credentials are sent, yet the answer is 503 and not 401: the missing database is
  // reported before the box is checked. The console's route words its refusal differently, so both
  // texts are compared.
  auto res = client().get("/api/v2/halvo/zones");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(errorOf(res), "this needs VELORA_DATABASE_URL (Postgres)");
  res = client().get("/api/v2/halvo-devices", admin.headers());
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(errorOf(res), "this needs VELORA_DATABASE_URL (Postgres); the file store doesn't hold the domain model");
}

// ---- management ----

TEST_P(HalvoPgTest, AdminManagesZonesAndRevokes) {
  const std::string base = "/api/v2/halvo-devices/" + box.ID;
  auto res = client().post(base + "/zones/" + z2, "", admin.headers());
  ASSERT_EQ(res.status, 200) << res.body;
  auto j = bodyOf(res);
  EXPECT_EQ(j["id"], box.ID);
  EXPECT_EQ(j["orgId"], org.ID);
  EXPECT_EQ(j["status"], "active");
  // z1 came with the pairing and z2 was just assigned.
  EXPECT_EQ(j["zoneIds"].size(), 2u);
  // The key must not appear in what the console sees, and lastSeenAt is left out because this box
  // has not checked in yet.
  EXPECT_FALSE(j.contains("key"));
  EXPECT_FALSE(j.contains("lastSeenAt"));
  EXPECT_EQ(j["offlineReady"], false);

  // Assigning again and unassigning a zone it does not serve change nothing.
  auto again = client().post(base + "/zones/" + z2, "", admin.headers());
  EXPECT_EQ(again.status, 200);
  // The zones are compared with the first answer, so a repeat must neither add a duplicate nor
  // change the order.
  EXPECT_EQ(bodyOf(again)["zoneIds"], j["zoneIds"]);
  const std::string z3 = newZone(org.ID, siteID, "Hall");
  res = client().del(base + "/zones/" + z3, admin.headers());
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(bodyOf(res)["zoneIds"], j["zoneIds"]);

  // Another organisation's zone, an unknown box.
  auto other = testfix::makeOrg(store(), clock(), "Other Org");
  // The box belongs to the admin here and only the zone is foreign, and still the answer is 404,
  // the same as for a zone that does not exist.
  auto otherZone = newZone(other.ID, svc->sites()->CreateSite(other.ID, siteNamed("Away")).ID, "Far");
  res = client().post(base + "/zones/" + otherZone, "", admin.headers());
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(errorOf(res), "not found");
  EXPECT_EQ(client().post("/api/v2/halvo-devices/halvo_0000000000000000/zones/" + z1, "", admin.headers()).status,
            404);

  // The last zone goes: null, still active.
  client().del(base + "/zones/" + z1, admin.headers());
  // With z1 already gone, this removes the last zone. An empty zone list is shown as null, and
  // losing it does not revoke the box.
  res = client().del(base + "/zones/" + z2, admin.headers());
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(bodyOf(res)["zoneIds"].is_null());
  EXPECT_EQ(bodyOf(res)["status"], "active");

  // Gives the box a zone again, so that the list below can show that revoking keeps the zones.
  client().post(base + "/zones/" + z1, "", admin.headers());
  // The second round revokes a box that is already revoked and must get the same empty 204.
  for (int i = 0; i < 2; i++) {
    res = client().del(base, admin.headers());
    EXPECT_EQ(res.status, 204);
    EXPECT_TRUE(res.body.empty());
  }
  res = client().get("/api/v2/halvo-devices", admin.headers());
  ASSERT_EQ(res.status, 200);
  auto list = bodyOf(res)["halvoDevices"];
  // A revoked box stays in the list with its status changed; it is not deleted.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["status"], "revoked");
  EXPECT_EQ(list[0]["zoneIds"], json::Value::array({z1}));
}

TEST_P(HalvoPgTest, OtherOrganisationsBoxesAndRoles) {
  auto other = testfix::makeOrg(store(), clock(), "Other Org");
  auto otherZone = newZone(other.ID, svc->sites()->CreateSite(other.ID, siteNamed("Away")).ID, "Far");
  // A real, active box with a real zone, so the refusals below can only come from the organisation
  // not matching.
  auto foreign = pairBox(other.ID, otherZone);
  const std::string base = "/api/v2/halvo-devices/" + foreign.ID;
  EXPECT_EQ(client().post(base + "/zones/" + z1, "", admin.headers()).status, 404);
  EXPECT_EQ(client().del(base + "/zones/" + otherZone, admin.headers()).status, 404);
  EXPECT_EQ(client().del(base, admin.headers()).status, 404);
  // Read through the service, since the admin's own list cannot show this box. It proves that none
  // of the three refused calls changed it.
  EXPECT_EQ(svc->relayBoxes()->getHalvoDeviceByID(foreign.ID).Status, "active");

  auto list = bodyOf(client().get("/api/v2/halvo-devices", admin.headers()))["halvoDevices"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], box.ID);
  auto empty = testfix::makeOrg(store(), clock(), "Empty Org");
  auto emptyAdmin = testfix::signedIn(store(), clock(), "empty@example.com");
  testfix::addMember(store(), clock(), emptyAdmin.user.ID, empty.ID, "admin");
  // The whole body is compared, which pins the empty list as [] and not null, along with the
  // trailing newline.
  EXPECT_EQ(client().get("/api/v2/halvo-devices", emptyAdmin.headers()).body, "{\"halvoDevices\":[]}\n");

  auto editor = testfix::signedIn(store(), clock(), "editor@example.com");
  testfix::addMember(store(), clock(), editor.user.ID, org.ID, "editor");
  auto viewer = testfix::signedIn(store(), clock(), "viewer@example.com");
  testfix::addMember(store(), clock(), viewer.user.ID, org.ID, "viewer");
  // An editor is refused even for reading, while a viewer may read the list but not revoke. The
  // last line confirms that neither attempt took effect.
  auto res = client().get("/api/v2/halvo-devices", editor.headers());
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(errorOf(res), "an editor can't change sites, zones or screens — ask an org admin");
  EXPECT_EQ(client().del("/api/v2/halvo-devices/" + box.ID, editor.headers()).status, 403);
  EXPECT_EQ(client().get("/api/v2/halvo-devices", viewer.headers()).status, 200);
  EXPECT_EQ(client().del("/api/v2/halvo-devices/" + box.ID, viewer.headers()).status, 403);
  EXPECT_EQ(svc->relayBoxes()->getHalvoDeviceByID(box.ID).Status, "active");
}

// ---- the box check and the relay-box access check ----

TEST_P(HalvoPgTest, BoxCheckAndZoneAccessCheck) {
  // A probe route that runs only the access check, beside the real routes.
  harness().serve(
      [this, routes = srv().Routes()](http::ResponseWriter& w, http::Request& r) {
        // Requests for other paths go on to the real routes, captured before the handler was
        // replaced, so one client can reach both.
        if (r.path() != "/probe") return routes(w, r);
        // A failed check has written its answer already. The 204 is sent only when the check
        // passes, so the status alone tells the verdict.
        if (srv().guards().checkRelayZoneAccess(w, r, r.queryValue("org"), r.queryValue("zone"))) w.writeHeader(204);
      });
  auto other = testfix::makeOrg(store(), clock(), "Other Org");
  auto otherZone = newZone(other.ID, svc->sites()->CreateSite(other.ID, siteNamed("Away")).ID, "Far");
  auto foreign = pairBox(other.ID, otherZone);
  auto probe = [&](const http::Headers& h, const std::string& orgID, const std::string& zone) {
    return client().get("/probe?org=" + orgID + "&zone=" + zone, h);
  };

  http::Headers none, onlyID, wrongKey;
  onlyID.set("X-Halvo-Device-Id", box.ID);
  wrongKey = box.headers();
  // Replaces the right key and keeps the box's ID, so only the key is wrong.
  wrongKey.set("X-Halvo-Key", std::string(48, 'a'));
  // Each case is sent twice with the same headers: to the probe, which asks about one organisation
  // and zone, and to the zones route, which only asks who the box is. Without relay headers the
  // access check passes with 204, as the request does not claim to come from a box, but the box's
  // route needs credentials and answers 401. For an unserved zone or another organisation it is
  // the reverse: 403 from the probe, 200 from the route.
  struct Case {
    const char* name;
    http::Headers h;
    std::string orgID, zone;
    int probeStatus;
    int routeStatus;
  } cases[] = {
      {"no relay headers", none, org.ID, z1, 204, 401},
      {"only the box ID", onlyID, org.ID, z1, 403, 401},
      {"wrong key", wrongKey, org.ID, z1, 403, 401},
      {"served zone", box.headers(), org.ID, z1, 204, 200},
      {"zone not served", box.headers(), org.ID, z2, 403, 200},
      {"another organisation", foreign.headers(), org.ID, z1, 403, 200},
  };
  for (const auto& c : cases) {
    auto res = probe(c.h, c.orgID, c.zone);
    EXPECT_EQ(res.status, c.probeStatus) << c.name;
    // Only the presence of a text is checked, as the reason differs between the cases.
    if (res.status == 403) {
      EXPECT_FALSE(errorOf(res).empty()) << c.name;
    }
    res = client().get("/api/v2/halvo/zones", c.h);
    EXPECT_EQ(res.status, c.routeStatus) << c.name;
    if (res.status == 401) {
      EXPECT_EQ(errorOf(res), "this HALVO box's key was refused") << c.name;
    }
  }

  // A revoked box: 401 on its own routes, 403 from the access check.
  svc->relayBoxes()->RevokeHalvoDevice(org.ID, box.ID);
  auto res = probe(box.headers(), org.ID, z1);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(errorOf(res), "this HALVO box's key was refused");
  // The first path is spelled out as std::string because both elements of the braced list must
  // have the same type for the loop to deduce it.
  for (const std::string& path : {std::string("/api/v2/halvo/zones"), "/api/v2/halvo/zones/" + z1 + "/layout"}) {
    EXPECT_EQ(client().get(path, box.headers()).status, 401) << path;
  }
  // The body is valid JSON, so the 401 can only come from the box check and not from reading the
  // body.
  EXPECT_EQ(client().post("/api/v2/halvo-devices/checkin", "{}", box.headers()).status, 401);
}

// ---- relay-facing reads ----

TEST_P(HalvoPgTest, ZonesKioskProgramsAndLayout) {
  auto res = client().get("/api/v2/halvo/zones", box.headers());
  EXPECT_EQ(res.body, "{\"zoneIds\":[\"" + z1 + "\"]}\n");

  const std::string kp = "/api/v2/halvo/zones/" + z1 + "/kiosk-programs";
  EXPECT_EQ(client().get(kp, box.headers()).body, "{\"programIds\":[]}\n");
  // Three kinds of program are in play: one never published, one published but marked for review
  // by the SQL below, and two that qualify. The expected list holds just the last two, in the
  // order they were made.
  svc->programs()->CreateProgram(org.ID, z1, "Draft");
  const std::string first = publishedProgram(z1, "First");
  const std::string waiting = publishedProgram(z1, "Awaiting review");
  sql("UPDATE program SET needs_review = true WHERE id = $1", {waiting});
  const std::string second = publishedProgram(z1, "Second");
  res = client().get(kp, box.headers());
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(bodyOf(res)["programIds"], json::Value::array({first, second}));
  res = client().get("/api/v2/halvo/zones/" + z2 + "/kiosk-programs", box.headers());
  EXPECT_EQ(res.status, 403);
  EXPECT_FALSE(errorOf(res).empty());

  // Layout: a configured resolution, else the default, with or without a row.
  svc->displays()->SetDisplaySettings(org.ID, z1, 1, "1280x720", "landscape");
  res = client().get("/api/v2/halvo/zones/" + z1 + "/layout", box.headers());
  ASSERT_EQ(res.status, 200) << res.body;
  auto layout = bodyOf(res);
  EXPECT_TRUE(layout.contains("canvas"));
  ASSERT_EQ(layout["slots"].size(), 2u);
  EXPECT_EQ(layout["slots"][0]["slotNo"], 1);
  EXPECT_EQ(layout["slots"][0]["resolution"], "1280x720");
  EXPECT_EQ(layout["slots"][1]["resolution"], "1920x1080");
  EXPECT_EQ(client().get("/api/v2/halvo/zones/" + z2 + "/layout", box.headers()).status, 403);

  // Without zones the list is null.
  svc->relayBoxes()->UnassignHalvoDeviceZone(org.ID, box.ID, z1);
  EXPECT_EQ(client().get("/api/v2/halvo/zones", box.headers()).body, "{\"zoneIds\":null}\n");
}

TEST_P(HalvoPgTest, ProgramManifestFilesNeedAZoneOfTheBox) {
  // Home zone z2 (not the box's), the default program of z1 (the box's).
  const std::string shared = publishedProgram(z2, "Shared");
  svc->schedules()->SetDefaultProgram(org.ID, z1, shared);
  // Belongs to z2 and is not made the default of z1, so it shares no zone with the box. It differs
  // from the shared program in that one assignment.
  const std::string elsewhere = publishedProgram(z2, "Elsewhere");

  auto res = client().get("/api/v2/programs/" + shared + "/manifest-files", box.headers());
  ASSERT_EQ(res.status, 200) << res.body;
  auto snap = bodyOf(res);
  EXPECT_EQ(snap["title"], "Shared");
  EXPECT_TRUE(snap.contains("scenes"));
  EXPECT_FALSE(snap.contains("wallSourceFiles"));

  res = client().get("/api/v2/programs/" + elsewhere + "/manifest-files", box.headers());
  EXPECT_EQ(res.status, 403);
  EXPECT_FALSE(errorOf(res).empty());
  // An unknown program gives 404 and not 403, because looking up its zones fails before the box's
  // zones are compared.
  res = client().get("/api/v2/programs/prg_0000000000000000/manifest-files", box.headers());
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(errorOf(res), "not found");
}

TEST_P(HalvoPgTest, ZoneManifestsCarryEachDisplaysManifestAndKeyHash) {
  const std::string path = "/api/v2/halvo/zones/" + z1 + "/manifests";
  // A zone without displays answers an empty list, while a zone the box does not serve is refused.
  EXPECT_EQ(client().get(path, box.headers()).body, "{\"displays\":[]}\n");
  EXPECT_EQ(client().get("/api/v2/halvo/zones/" + z2 + "/manifests", box.headers()).status, 403);

  svc->schedules()->SetDefaultProgram(org.ID, z1, publishedProgram(z1, "Welcome"));
  // Slot 2 is bound to a player and given both intervals. Slot 1, set up after it, has settings
  // only: no player, no key and no intervals. The answer must list slot 1 first all the same.
  auto bound = svc->displays()->BindDisplay(org.ID, z1, 2, "player-2", "", "landscape");
  svc->displays()->SetDisplaySyncIntervals(org.ID, z1, 2, 30, 15);
  auto unbound = svc->displays()->SetDisplaySettings(org.ID, z1, 1, "", "landscape");

  auto res = client().get(path, box.headers());
  ASSERT_EQ(res.status, 200) << res.body;
  auto displays = bodyOf(res)["displays"];
  ASSERT_EQ(displays.size(), 2u) << res.body;
  EXPECT_EQ(displays[0]["displayId"], unbound.ID);
  EXPECT_EQ(displays[0]["slotNo"], 1);
  // No player is bound, so there is no key to hash. The interval is unset as well and must be
  // missing, not 0.
  EXPECT_EQ(displays[0]["keyHash"], "");
  EXPECT_FALSE(displays[0]["manifest"].contains("syncIntervalSec"));
  EXPECT_EQ(displays[1]["displayId"], bound.ID);
  // The service returns the key in the clear when binding; the box is given only its hash, which
  // is computed again here for comparison.
  EXPECT_EQ(displays[1]["keyHash"], domain::hashDisplayKey(bound.DeviceKey));
  // Members in their order.
  const std::string entry = displays[1].dump();
  // The positions in the serialised text show the order of the members, which comparing parsed
  // values would not.
  EXPECT_LT(entry.find("\"displayId\""), entry.find("\"slotNo\""));
  EXPECT_LT(entry.find("\"keyHash\""), entry.find("\"manifest\""));

  // The embedded manifest is what the display's own manifest route answers.
  http::Headers dh;
  // Asks for the same manifest as the player would, with the display's own key.
  dh.set("X-Display-Key", bound.DeviceKey);
  auto own = client().get("/api/v2/displays/" + bound.ID + "/manifest", dh);
  ASSERT_EQ(own.status, 200) << own.body;
  auto want = bodyOf(own);
  auto got = displays[1]["manifest"];
  EXPECT_EQ(got["syncIntervalSec"], 30);
  EXPECT_EQ(got["heartbeatSec"], 15);
  EXPECT_EQ(got["programId"], want["programId"]);
  // Removed from both sides because the two manifests come from separate requests and may carry
  // different times. Everything else must match, including slotNo and the two intervals.
  want.erase("serverTime");
  got.erase("serverTime");
  EXPECT_EQ(got, want);
}

TEST_P(HalvoPgTest, ZoneKioskMenu) {
  const std::string path = "/api/v2/halvo/zones/" + z1 + "/kiosk-menu";
  // An ordinary display comes first, so hasKiosk is false because no display is marked as a kiosk,
  // not because the zone is empty.
  svc->displays()->BindDisplay(org.ID, z1, 1, "player-1", "", "landscape");
  EXPECT_EQ(client().get(path, box.headers()).body, "{\"hasKiosk\":false}\n");
  EXPECT_EQ(client().get("/api/v2/halvo/zones/" + z2 + "/kiosk-menu", box.headers()).status, 403);

  auto kiosk = svc->displays()->BindDisplay(org.ID, z1, 2, "player-2", "", "landscape");
  svc->kiosks()->SetKiosk(org.ID, kiosk.ID, true);
  const std::string programID = publishedProgram(z1, "Tour");
  svc->kiosks()->KioskSelect(org.ID, kiosk.ID, programID, 5);
  // Makes sure a selection really is active, otherwise the check below that the menu has no active
  // member would prove nothing.
  ASSERT_TRUE(svc->kiosks()->KioskMenu(org.ID, kiosk.ID).Active.has_value());

  auto res = client().get(path, box.headers());
  ASSERT_EQ(res.status, 200) << res.body;
  auto j = bodyOf(res);
  EXPECT_EQ(j["hasKiosk"], true);
  EXPECT_EQ(j["kioskDisplayId"], kiosk.ID);
  EXPECT_EQ(j["menu"]["zoneId"], z1);
  EXPECT_EQ(j["menu"]["programs"].size(), 1u);
  EXPECT_FALSE(j["menu"].contains("active"));
  // Searches the raw body to pin the order of the three members.
  EXPECT_LT(res.body.find("\"hasKiosk\""), res.body.find("\"kioskDisplayId\""));
  EXPECT_LT(res.body.find("\"kioskDisplayId\""), res.body.find("\"menu\""));
}

// ---- relay-facing writes ----

TEST_P(HalvoPgTest, HeartbeatBatchRecordsOnlyTheBoxsDisplays) {
  // Three bound displays: one in the box's zone, one in a zone of the same organisation that the
  // box does not serve, and one in another organisation.
  auto mine = svc->displays()->BindDisplay(org.ID, z1, 1, "player-1", "", "landscape");
  auto unserved = svc->displays()->BindDisplay(org.ID, z2, 1, "player-2", "", "landscape");
  auto other = testfix::makeOrg(store(), clock(), "Other Org");
  auto otherZone = newZone(other.ID, svc->sites()->CreateSite(other.ID, siteNamed("Away")).ID, "Far");
  auto foreign = svc->displays()->BindDisplay(other.ID, otherZone, 1, "player-3", "", "landscape");

  // The box's own display comes last, after a foreign, an unserved and an unknown one, so the test
  // also shows that dropped entries do not stop the ones behind them.
  const std::string body = R"({"heartbeats":[)"
                           R"({"displayId":")" + foreign.ID + R"(","manifestVersion":"v-x"},)"
                           R"({"displayId":")" + unserved.ID + R"(","manifestVersion":"v-y"},)"
                           R"({"displayId":"disp_unknown"},)"
                           R"({"displayId":")" + mine.ID + R"(","manifestVersion":"v-1","cacheStatus":"ok"}]})";
  auto res = client().post("/api/v2/halvo/heartbeats", body, box.headers());
  // Three of the four entries are dropped and the answer is still a plain 204.
  EXPECT_EQ(res.status, 204);
  EXPECT_TRUE(res.body.empty());

  auto status = svc->heartbeats()->ZoneStatus(org.ID, z1, clock().now());
  ASSERT_EQ(status.size(), 1u);
  EXPECT_TRUE(status[0].SeenAt.has_value());
  // The heartbeat is recorded as having come through a relay box.
  EXPECT_TRUE(status[0].ViaHalvo);
  EXPECT_EQ(status[0].ManifestVersion, "v-1");
  EXPECT_EQ(status[0].CacheStatus, "ok");
  // These displays exist but were never seen, so their dropped entries left no trace.
  EXPECT_FALSE(svc->heartbeats()->ZoneStatus(org.ID, z2, clock().now())[0].SeenAt.has_value());
  EXPECT_FALSE(svc->heartbeats()->ZoneStatus(other.ID, otherZone, clock().now())[0].SeenAt.has_value());

  // An empty body, cut-off JSON and an object where the list belongs all get the same 400.
  for (auto bad : {"", "[", R"({"heartbeats":{}})"}) {
    res = client().post("/api/v2/halvo/heartbeats", bad, box.headers());
    EXPECT_EQ(res.status, 400) << bad;
    EXPECT_EQ(errorOf(res), "invalid JSON body") << bad;
  }
}

TEST_P(HalvoPgTest, CheckinShowsInTheList) {
  // The byte count is above the 32-bit range on purpose, so storing or answering it in a narrower
  // type would show up below.
  auto res = client().post("/api/v2/halvo-devices/checkin",
                           R"({"cacheBytes":5000000000,"cacheFileCount":12,"offlineReady":true})", box.headers());
  EXPECT_EQ(res.status, 204);
  auto list = bodyOf(client().get("/api/v2/halvo-devices", admin.headers()))["halvoDevices"];
  ASSERT_EQ(list.size(), 1u);
  // The check-in is what sets this; the list left it out for a box that had not reported.
  EXPECT_TRUE(list[0].contains("lastSeenAt"));
  EXPECT_EQ(list[0]["cacheBytes"], 5000000000LL);
  EXPECT_EQ(list[0]["cacheFileCount"], 12);
  EXPECT_EQ(list[0]["offlineReady"], true);

  // Text where a number belongs is refused like broken JSON, and so is the empty body that
  // follows.
  res = client().post("/api/v2/halvo-devices/checkin", R"({"cacheBytes":"lots"})", box.headers());
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(errorOf(res), "invalid JSON body");
  EXPECT_EQ(client().post("/api/v2/halvo-devices/checkin", "", box.headers()).status, 400);
}

}  // namespace
}  // namespace velora::api
