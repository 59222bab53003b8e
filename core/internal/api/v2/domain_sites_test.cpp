// Sites, zones, canvases and displays through the version-2 routes, on
// PostgreSQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/test_fixture.hpp"
#include "api/test_support.hpp"
#include "domain/errors.hpp"
#include "domain/programs_media_service.hpp"
#include "domain/relay_boxes_service.hpp"
#include "domain/service.hpp"

namespace velora::api {
namespace {

using testfix::bodyOf;
using testfix::errorOf;

// Gives each test an organisation with an admin and an editor. Sites and zones are made through
// the routes under test, so siteAndZone also exercises both create handlers.
class DomainSitesTest : public testfix::ApiTest {
 protected:
  std::string orgID;
  testfix::Person admin, editor;
  void SetUp() override {
    ApiTest::SetUp();
    // Stops when the base fixture failed or was skipped, since a return from ApiTest::SetUp
    // doesn't end this function by itself.
    if (HasFatalFailure() || IsSkipped()) return;
    orgID = testfix::makeOrg(store(), clock(), "Harbour Cinemas").ID;
    admin = testfix::signedIn(store(), clock(), "admin@example.com");
    editor = testfix::signedIn(store(), clock(), "editor@example.com");
    testfix::addMember(store(), clock(), admin.user.ID, orgID, "admin");
    testfix::addMember(store(), clock(), editor.user.ID, orgID, "editor");
  }
  // Takes the person on each call, so one test can switch between admin, editor and an outsider
  // over the same client.
  testing::HttpResponse as(const testfix::Person& p, const std::string& method, const std::string& path,
                           const std::string& body = "") {
    return client().request(method, path, body, p.headers());
  }
  // A site and a zone of columns x rows through the routes; the zone's ID.
  std::pair<std::string, std::string> siteAndZone(int columns = 2, int rows = 1) {
    auto site = as(admin, "POST", "/api/v2/sites", R"({"name":"Pier","timezone":"Europe/Oslo"})");
    // EXPECT is used because the ASSERT macros need a function that returns void. If the create
    // failed, the line below would be working on an error answer.
    EXPECT_EQ(site.status, 201) << site.body;
    const std::string siteID = bodyOf(site)["id"];
    auto zone = as(admin, "POST", "/api/v2/sites/" + siteID + "/zones",
                   R"({"name":"Foyer","tags":["a"],"columns":)" + std::to_string(columns) +
                       R"(,"rows":)" + std::to_string(rows) + "}");
    EXPECT_EQ(zone.status, 201) << zone.body;
    // The site's ID comes first, then the zone's.
    return {siteID, bodyOf(zone)["id"]};
  }
};

TEST_P(DomainSitesTest, SitesAndZonesLifecycle) {
  // Empty lists are null.
  auto out = as(admin, "GET", "/api/v2/sites");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"sites\":null}\n");
  // Listing the zones of an unknown site is not an error: the answer is the same as for a site
  // without zones.
  EXPECT_EQ(as(admin, "GET", "/api/v2/sites/site_missing/zones").body, "{\"zones\":null}\n");

  // The service's rules come through as 400 with its message.
  out = as(admin, "POST", "/api/v2/sites", R"({"name":"  "})");
  // A name of spaces alone counts as no name. The test checks that there is a message but doesn't
  // fix its wording.
  EXPECT_EQ(out.status, 400);
  EXPECT_FALSE(errorOf(out).empty());

  // Sends an ID and an organisation of the client's own choosing, which the checks below expect to
  // be ignored, and leaves out the timezone to see its default.
  out = as(admin, "POST", "/api/v2/sites", R"({"name":"Pier","address":"Quay 1","id":"site_mine","orgId":"x"})");
  ASSERT_EQ(out.status, 201) << out.body;
  auto site = bodyOf(out);
  const std::string siteID = site["id"];
  EXPECT_NE(siteID, "site_mine");
  EXPECT_EQ(site["orgId"], orgID);
  EXPECT_EQ(site["timezone"], "UTC");
  EXPECT_EQ(site["address"], "Quay 1");

  out = as(admin, "PUT", "/api/v2/sites/" + siteID, R"({"name":"Pier Two","timezone":"Europe/Oslo"})");
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(bodyOf(out)["name"], "Pier Two");
  EXPECT_EQ(bodyOf(out)["timezone"], "Europe/Oslo");
  // The update body had no address, and the one given at creation is still there.
  EXPECT_EQ(bodyOf(out)["address"], "Quay 1");
  EXPECT_EQ(as(admin, "PUT", "/api/v2/sites/site_missing", R"({"name":"X"})").status, 404);

  out = as(admin, "POST", "/api/v2/sites/" + siteID + "/zones", R"({"name":"Foyer","tags":["x"," x "],"columns":3,"rows":2})");
  ASSERT_EQ(out.status, 201) << out.body;
  auto zone = bodyOf(out);
  const std::string zoneID = zone["id"];
  EXPECT_EQ(zone["siteId"], siteID);
  EXPECT_EQ(zone["canvas"]["columns"], 3);
  EXPECT_EQ(zone["canvas"]["rows"], 2);
  // One slot for each cell of the grid: 3 columns times 2 rows.
  EXPECT_EQ(zone["canvas"]["slots"].size(), 6u);

  auto all = bodyOf(as(admin, "GET", "/api/v2/zones"));
  ASSERT_EQ(all["zones"].size(), 1u);
  // The listing for the whole organisation finds the zone without being told its site.
  EXPECT_EQ(all["zones"][0]["id"], zoneID);
  EXPECT_EQ(bodyOf(as(admin, "GET", "/api/v2/sites/" + siteID + "/zones"))["zones"].size(), 1u);
  EXPECT_EQ(bodyOf(as(admin, "GET", "/api/v2/zones/" + zoneID))["name"], "Foyer");

  out = as(admin, "PUT", "/api/v2/zones/" + zoneID, R"({"name":"Lobby","tags":["b"]})");
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(bodyOf(out)["name"], "Lobby");
  EXPECT_EQ(bodyOf(out)["tags"], json::Value::array({"b"}));
  // The update body had no grid, so the three columns from creation must survive it.
  EXPECT_EQ(bodyOf(out)["canvas"]["columns"], 3);

  // A site with zones stays; a zone without bound displays or programs goes.
  out = as(admin, "DELETE", "/api/v2/sites/" + siteID);
  // The zone made above still belongs to the site. Once that zone is deleted, the same request
  // succeeds further down.
  EXPECT_EQ(out.status, 400);
  out = as(admin, "DELETE", "/api/v2/zones/" + zoneID);
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.body, "");
  // A 204 has no content, so it must not announce a type for it either.
  EXPECT_EQ(out.header("Content-Type"), "");
  EXPECT_EQ(as(admin, "GET", "/api/v2/zones/" + zoneID).status, 404);
  EXPECT_EQ(as(admin, "DELETE", "/api/v2/sites/" + siteID).status, 204);
  // Deleting again is a 404, not a silent success.
  EXPECT_EQ(as(admin, "DELETE", "/api/v2/sites/" + siteID).status, 404);
}

TEST_P(DomainSitesTest, GridSizeIsCheckedBeforeAnyLookup) {
  auto [siteID, zoneID] = siteAndZone();
  const std::string msg = "columns and rows must each be 1 to 50";
  // One below the range, one above it for each dimension, and a body without sizes, where both
  // stay 0.
  for (const std::string body : {R"({"name":"Z","columns":0,"rows":1})", R"({"name":"Z","columns":51,"rows":1})",
                                 R"({"name":"Z","columns":1,"rows":51})", R"({"name":"Z"})"}) {
    // The site doesn't exist, so a 400 instead of a 404 proves that the size was checked first.
    auto out = as(admin, "POST", "/api/v2/sites/site_missing/zones", body);
    EXPECT_EQ(out.status, 400) << body;
    EXPECT_EQ(errorOf(out), msg) << body;
    out = as(admin, "PUT", "/api/v2/zones/zone_missing/canvas", body);
    EXPECT_EQ(errorOf(out), msg) << body;
  }
  // 50 by 50 is the largest grid allowed. It passes the size check, and only then does the missing
  // site show as a 404.
  EXPECT_EQ(as(admin, "POST", "/api/v2/sites/site_missing/zones", R"({"name":"Z","columns":50,"rows":50})").status, 404);
  EXPECT_EQ(as(admin, "PUT", "/api/v2/zones/zone_missing/canvas", R"({"columns":1,"rows":1})").status, 404);
}

TEST_P(DomainSitesTest, CanvasReplacementResetsProgramsOnlyWhenTheLayoutChanges) {
  auto [siteID, zoneID] = siteAndZone(2, 1);
  auto& svc = *srv().domain();
  // Needs a program that is really published: a draft would look the same before and after a
  // reset.
  const auto prog = testfix::publishedProgram(svc, orgID, zoneID, "Welcome");
  ASSERT_EQ(prog.Status, "published");

  // The same 2 by 1 grid as before. The replacement is accepted but must leave the program alone.
  auto out = as(admin, "PUT", "/api/v2/zones/" + zoneID + "/canvas", R"({"columns":2,"rows":1})");
  ASSERT_EQ(out.status, 200) << out.body;
  auto same = svc.programs()->GetProgram(orgID, prog.ID);
  EXPECT_EQ(same.Status, "published");
  EXPECT_FALSE(same.NeedsReview);

  // One more column makes this a different layout: 3 slots instead of 2.
  out = as(admin, "PUT", "/api/v2/zones/" + zoneID + "/canvas", R"({"columns":3,"rows":1})");
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(bodyOf(out)["canvas"]["slots"].size(), 3u);
  auto changed = svc.programs()->GetProgram(orgID, prog.ID);
  // A program laid out for the old slots goes back to draft and is marked for review, so it has to
  // be looked at before it is published again.
  EXPECT_EQ(changed.Status, "draft");
  EXPECT_TRUE(changed.NeedsReview);

  // A zone with programs is not deleted.
  EXPECT_EQ(as(admin, "DELETE", "/api/v2/zones/" + zoneID).status, 400);
}

// Follows two slots of a 2 by 1 zone: slot 1 is bound and has its key rotated, slot 2 only gets
// settings. The calls build on each other, so their order matters.
TEST_P(DomainSitesTest, DisplaysBindRotateAndKeepTheirKeysOutOfLists) {
  auto [siteID, zoneID] = siteAndZone(2, 1);
  const std::string base = "/api/v2/zones/" + zoneID + "/displays/";

  EXPECT_EQ(as(admin, "GET", "/api/v2/zones/zone_missing/displays").status, 404);
  EXPECT_EQ(errorOf(as(admin, "GET", "/api/v2/zones/zone_missing/displays")), "not found");
  // An existing zone without displays answers with a null list, while the unknown zone above is a
  // 404.
  EXPECT_EQ(as(admin, "GET", "/api/v2/zones/" + zoneID + "/displays").body, "{\"displays\":null}\n");

  auto out = as(admin, "PUT", base + "1", R"({"deviceId":"dev-1","resolution":"1920x1080"})");
  ASSERT_EQ(out.status, 200) << out.body;
  auto bound = bodyOf(out);
  EXPECT_EQ(bound["status"], "bound");
  // The body gave no orientation, so this is the default.
  EXPECT_EQ(bound["orientation"], "landscape");
  ASSERT_TRUE(bound.contains("deviceKey"));
  // Kept to show that the rotation below really gives a different key.
  const std::string firstKey = bound["deviceKey"];
  EXPECT_FALSE(firstKey.empty());

  out = as(admin, "POST", base + "1/rotate-key");
  ASSERT_EQ(out.status, 200) << out.body;
  const std::string secondKey = bodyOf(out)["deviceKey"];
  EXPECT_FALSE(secondKey.empty());
  EXPECT_NE(secondKey, firstKey);

  out = as(admin, "PUT", base + "1/sync", R"({"syncIntervalSec":30,"heartbeatSec":15})");
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(bodyOf(out)["syncIntervalSec"], 30);
  // Changing the intervals returns the display without its key; binding and rotating are the calls
  // here that show one.
  EXPECT_FALSE(bodyOf(out).contains("deviceKey"));
  EXPECT_EQ(as(admin, "PUT", base + "1/sync", R"({"syncIntervalSec":-1})").status, 400);
  // Slot 2 is on the canvas but has no row yet. The sync route doesn't make one, unlike the
  // settings route below.
  EXPECT_EQ(as(admin, "PUT", base + "2/sync", R"({"syncIntervalSec":30})").status, 404);

  // The settings route makes an unbound row for an empty slot.
  out = as(admin, "PUT", base + "2/settings", R"({"orientation":"portrait"})");
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(bodyOf(out)["status"], "unbound");
  EXPECT_EQ(bodyOf(out)["orientation"], "portrait");
  // The row exists by now, so this refusal is about the orientation value alone.
  EXPECT_EQ(as(admin, "PUT", base + "2/settings", R"({"orientation":"sideways"})").status, 400);
  EXPECT_EQ(as(admin, "PUT", base + "3", R"({"deviceId":"dev-3"})").status, 400);  // off the canvas
  EXPECT_EQ(as(admin, "POST", base + "2/rotate-key").status, 400);                 // nothing bound

  auto list = bodyOf(as(admin, "GET", "/api/v2/zones/" + zoneID + "/displays"));
  // The bound slot 1 and the unbound slot 2. The refused bind to slot 3 must not have left a row
  // behind.
  ASSERT_EQ(list["displays"].size(), 2u);
  for (const auto& d : list["displays"]) EXPECT_FALSE(d.contains("deviceKey")) << d.dump();

  // A bound display blocks deleting its zone.
  EXPECT_EQ(as(admin, "DELETE", "/api/v2/zones/" + zoneID).status, 400);
}

// A negative interval is refused with the service's rule, whatever its size
// and before the column's bound; a refused body changes nothing.
TEST_P(DomainSitesTest, SyncIntervalsAreZeroOrPositiveAndFitTheirColumn) {
  // A single slot is enough: every case below writes to the same display.
  auto [siteID, zoneID] = siteAndZone(1, 1);
  const std::string base = "/api/v2/zones/" + zoneID + "/displays/1";
  ASSERT_EQ(as(admin, "PUT", base, R"({"deviceId":"dev-1"})").status, 200);
  const std::string negative = "syncIntervalSec and heartbeatSec must be 0 or positive";
  // The cases run in order against one display, so each refused case expects the values of the
  // last accepted one. The numbers sit on both sides of the 32-bit limits, and two lie beyond 64
  // bits, where JSON numbers are no longer held as integers.
  struct Case {
    std::string body;
    int status;
    std::string error;
    int sync, heartbeat;  // what the display holds afterwards
  } cases[] = {
      {R"({"syncIntervalSec":60,"heartbeatSec":15})", 200, "", 60, 15},
      {R"({"syncIntervalSec":-1,"heartbeatSec":30})", 400, negative, 60, 15},
      {R"({"syncIntervalSec":30,"heartbeatSec":-1})", 400, negative, 60, 15},
      {R"({"syncIntervalSec":-2147483649})", 400, negative, 60, 15},
      {R"({"heartbeatSec":-99999999999999999999})", 400, negative, 60, 15},
      {R"({"syncIntervalSec":2147483648,"heartbeatSec":-5})", 400, negative, 60, 15},
      {R"({"syncIntervalSec":2147483648})", 400, "syncIntervalSec must be between 0 and 2147483647", 60, 15},
      {R"({"heartbeatSec":99999999999999999999})", 400, "heartbeatSec must be between 0 and 2147483647", 60, 15},
      {R"({"syncIntervalSec":2147483647,"heartbeatSec":86400})", 200, "", 2147483647, 86400},
      {R"({"syncIntervalSec":0,"heartbeatSec":0})", 200, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto out = as(admin, "PUT", base + "/sync", c.body);
    EXPECT_EQ(out.status, c.status) << out.body;
    if (c.status != 200) {
      EXPECT_EQ(errorOf(out), c.error);
    }
    // Reads the stored state through the listing instead of trusting the write's answer, because a
    // refused write returns no display to look at.
    auto list = bodyOf(as(admin, "GET", "/api/v2/zones/" + zoneID + "/displays"));
    // Has to be an ASSERT: the next line takes element 0.
    ASSERT_EQ(list["displays"].size(), 1u);
    const auto& d = list["displays"][0];
    // 0 is left out of the record.
    EXPECT_EQ(d.value("syncIntervalSec", 0), c.sync) << d.dump();
    // The default of 0 stands in for a missing member, as with the interval above.
    EXPECT_EQ(d.value("heartbeatSec", 0), c.heartbeat) << d.dump();
  }
}

TEST_P(DomainSitesTest, SlotNumbersMustBeNumbers) {
  auto [siteID, zoneID] = siteAndZone();
  const std::string base = "/api/v2/zones/" + zoneID + "/displays/";
  // The suffix follows the displays path, so it holds the slot and, for some routes, the action
  // after it.
  struct Case {
    std::string method, suffix, error;
  };
  // Covers text without digits, digits followed by a letter, and a number too large for any
  // integer type the parser uses. The expected wording differs because binding says slotNo and the
  // other routes say slot.
  const Case cases[] = {
      {"PUT", "abc", "slotNo must be a number"},
      {"PUT", "1x", "slotNo must be a number"},
      {"PUT", "abc/settings", "slot must be a number"},
      {"PUT", "abc/sync", "slot must be a number"},
      {"POST", "abc/rotate-key", "slot must be a number"},
      {"PUT", "99999999999999999999/sync", "slot must be a number"},
  };
  for (const auto& c : cases) {
    // The slot is parsed before the body is read.
    auto out = as(admin, c.method, base + c.suffix, "not json");
    EXPECT_EQ(out.status, 400) << c.suffix;
    EXPECT_EQ(errorOf(out), c.error) << c.suffix;
  }
  // With a valid slot the same body is read and refused, so the cases above did get their answers
  // from the slot check.
  EXPECT_EQ(errorOf(as(admin, "PUT", base + "1", "not json")), "invalid JSON body");
}

TEST_P(DomainSitesTest, EditorsReadButChangeNothing) {
  auto [siteID, zoneID] = siteAndZone();
  const std::string refusal = "an editor can't change sites, zones or screens — ask an org admin";
  // Every route of the group that changes something. A new write route belongs in this list, or
  // its guard goes untested here.
  const std::vector<std::pair<std::string, std::string>> writes = {
      {"POST", "/api/v2/sites"},
      {"PUT", "/api/v2/sites/" + siteID},
      {"DELETE", "/api/v2/sites/" + siteID},
      {"POST", "/api/v2/sites/" + siteID + "/zones"},
      {"PUT", "/api/v2/zones/" + zoneID},
      {"DELETE", "/api/v2/zones/" + zoneID},
      {"PUT", "/api/v2/zones/" + zoneID + "/canvas"},
      {"PUT", "/api/v2/zones/" + zoneID + "/displays/1"},
      {"PUT", "/api/v2/zones/" + zoneID + "/displays/1/settings"},
      {"PUT", "/api/v2/zones/" + zoneID + "/displays/1/sync"},
      {"POST", "/api/v2/zones/" + zoneID + "/displays/1/rotate-key"},
  };
  for (const auto& [method, path] : writes) {
    // The body would serve an admin for creating or renaming. The name differs from "Foyer", so a
    // write that slipped through would show in the check at the end.
    auto out = as(editor, method, path, R"({"name":"X","columns":1,"rows":1})");
    EXPECT_EQ(out.status, 403) << method << " " << path;
    EXPECT_EQ(errorOf(out), refusal) << method << " " << path;
  }
  // The reading routes take the weaker guard, and an editor must get a 200 from each.
  const std::vector<std::string> reads = {"/api/v2/sites", "/api/v2/zones", "/api/v2/sites/" + siteID + "/zones",
                                         "/api/v2/zones/" + zoneID, "/api/v2/zones/" + zoneID + "/displays"};
  for (const auto& path : reads) {
    EXPECT_EQ(as(editor, "GET", path).status, 200) << path;
  }
  // Nothing changed.
  EXPECT_EQ(bodyOf(as(admin, "GET", "/api/v2/zones/" + zoneID))["name"], "Foyer");
}

TEST_P(DomainSitesTest, AnotherOrganisationsRowsLookMissing) {
  // Made by the admin of the first organisation; the outsider below then tries the same IDs.
  auto [siteID, zoneID] = siteAndZone();
  const std::string otherOrg = testfix::makeOrg(store(), clock(), "Other").ID;
  auto other = testfix::signedIn(store(), clock(), "other@example.com");
  // An admin in an organisation of its own, so the refusals below come from the organisation, not
  // from a weak role.
  testfix::addMember(store(), clock(), other.user.ID, otherOrg, "admin");
  // 404 and not 403: the answer doesn't reveal that the zone exists.
  EXPECT_EQ(as(other, "GET", "/api/v2/zones/" + zoneID).status, 404);
  EXPECT_EQ(as(other, "GET", "/api/v2/zones").body, "{\"zones\":null}\n");
  EXPECT_EQ(as(other, "DELETE", "/api/v2/zones/" + zoneID).status, 404);
  EXPECT_EQ(as(other, "PUT", "/api/v2/zones/" + zoneID + "/displays/1", R"({"deviceId":"d"})").status, 404);
  // The outsider's delete must have had no effect, so the owner still finds the zone.
  EXPECT_EQ(as(admin, "GET", "/api/v2/zones/" + zoneID).status, 200);
}

// Three boxes take turns. The first is revoked, the second has its zone unassigned, and the third
// is used to run an assignment against a delete at the same moment.
TEST_P(DomainSitesTest, ZoneServedByARelayBoxIsKeptUntilTheBoxLetsItGo) {
  auto [siteID, zoneID] = siteAndZone();
  auto* svc = srv().domain().get();
  // Pairing yields a code, and claiming with that code ties the box to the organisation and its
  // first zone. Both go straight to the service because only the zone routes are under test here.
  const auto pairing = svc->relayBoxes()->StartHalvoPairing("box", "aa:bb:cc:dd:ee:ff");
  const std::string boxID = svc->relayBoxes()->ClaimHalvoDevice(orgID, zoneID, pairing.Code).ID;

  // An active box: refused, naming the box; the zone stays.
  auto out = as(admin, "DELETE", "/api/v2/zones/" + zoneID);
  // A conflict, not a 400: the request is fine but the state stands in its way, and the message
  // says which box to deal with.
  EXPECT_EQ(out.status, 409) << out.body;
  EXPECT_EQ(errorOf(out), "relay box " + boxID + " still serves this zone; unassign the zone from it first");
  EXPECT_EQ(as(admin, "GET", "/api/v2/zones/" + zoneID).status, 200);

  // Revoked, it serves nothing: the zone goes, and its assignment with it.
  ASSERT_EQ(as(admin, "DELETE", "/api/v2/halvo-devices/" + boxID).status, 204);
  out = as(admin, "DELETE", "/api/v2/zones/" + zoneID);
  EXPECT_EQ(out.status, 204) << out.body;
  EXPECT_EQ(as(admin, "GET", "/api/v2/zones/" + zoneID).status, 404);
  out = as(admin, "GET", "/api/v2/halvo-devices");
  ASSERT_EQ(out.status, 200) << out.body;
  // The revoked box is still listed, but the deleted zone must be gone from it. An empty list of
  // IDs is written as null.
  EXPECT_TRUE(bodyOf(out)["halvoDevices"][0]["zoneIds"].is_null()) << out.body;

  // Unassigning lets a zone go as well.
  const std::string second =
      bodyOf(as(admin, "POST", "/api/v2/sites/" + siteID + "/zones", R"({"name":"Hall","columns":1,"rows":1})"))["id"];
  const auto other = svc->relayBoxes()->StartHalvoPairing("box 2", "aa:bb:cc:dd:ee:00");
  const std::string box2 = svc->relayBoxes()->ClaimHalvoDevice(orgID, second, other.Code).ID;
  EXPECT_EQ(as(admin, "DELETE", "/api/v2/zones/" + second).status, 409);
  // Takes the zone away from a box that stays active, so the delete that follows depends on the
  // assignment and not on the box's state.
  ASSERT_EQ(as(admin, "DELETE", "/api/v2/halvo-devices/" + box2 + "/zones/" + second).status, 200);
  EXPECT_EQ(as(admin, "DELETE", "/api/v2/zones/" + second).status, 204);

  // A zone assigned to the box while it is deleted: either the box keeps it
  // (the delete refused) or it is gone for both (the assignment not found);
  // never a server error, never a box told of a zone that is not there.
  auto assigning = harness().newClient(false);
  // One client for each side of the race, so the two requests don't share a connection or wait for
  // each other.
  auto deleting = harness().newClient(false);
  const auto third = svc->relayBoxes()->StartHalvoPairing("box 3", "aa:bb:cc:dd:ee:01");
  // A box must be claimed with a zone, so this one gets a separate zone that plays no part in the
  // race.
  const std::string box3 = svc->relayBoxes()->ClaimHalvoDevice(orgID, std::get<1>(siteAndZone()), third.Code).ID;
  bool kept = false, gone = false;
  // Which side wins can't be forced, so the rounds repeat with a fresh zone until both outcomes
  // were seen, 200 at most.
  for (int round = 0; round < 200 && !(kept && gone); ++round) {
    const std::string z = bodyOf(as(admin, "POST", "/api/v2/sites/" + siteID + "/zones",
                                     R"({"name":"Z","columns":1,"rows":1})"))["id"];
    testing::HttpResponse assign, del;
    // Holds both threads until each has arrived, so the two requests start as close together as
    // possible.
    std::latch ready(2);
    // The thread writes del and this one writes assign, so they share no result. del may be read
    // only after the join.
    std::thread t([&] {
      ready.arrive_and_wait();
      del = deleting->del("/api/v2/zones/" + z, admin.headers());
    });
    ready.arrive_and_wait();
    assign = assigning->post("/api/v2/halvo-devices/" + box3 + "/zones/" + z, "", admin.headers());
    // Comes before any ASSERT of the round: leaving the function with a thread still joinable
    // would end the whole program.
    t.join();
    // Asked after both requests are done, so it shows the final state the two answers must agree
    // with.
    const bool zoneThere = as(admin, "GET", "/api/v2/zones/" + z).status == 200;
    // The assignment came first, so the delete was refused, and the box's list must name the zone.
    if (assign.status == 200 && del.status == 409) {
      kept = true;
      EXPECT_TRUE(zoneThere);
      const auto zones = bodyOf(assign)["zoneIds"];
      EXPECT_NE(std::find(zones.begin(), zones.end(), z), zones.end()) << assign.body;
      // Frees the box again, so that the next round starts with the same assignments as this one.
      ASSERT_EQ(as(admin, "DELETE", "/api/v2/halvo-devices/" + box3 + "/zones/" + z).status, 200);
    } else {
      // Any other pair of answers fails here: two successes would mean a box serving a deleted
      // zone, and a server error on either side matches neither branch.
      ASSERT_EQ(del.status, 204) << "round " << round << ": " << del.body;
      ASSERT_EQ(assign.status, 404) << "round " << round << ": " << assign.body;
      EXPECT_EQ(errorOf(assign), "not found");
      EXPECT_FALSE(zoneThere);
      gone = true;
    }
  }
  // Requires that both orders really happened; otherwise the loop could pass without having tested
  // one of them.
  EXPECT_TRUE(kept && gone) << "kept " << kept << ", gone " << gone;
}

// One store, since the domain routes need PostgreSQL; the suite's parameter picks it and
// storeKindName names it in the test output.
INSTANTIATE_TEST_SUITE_P(Stores, DomainSitesTest, ::testing::Values(testfix::StoreKind::Postgres),
                         testfix::storeKindName);

}  // namespace
}  // namespace velora::api
