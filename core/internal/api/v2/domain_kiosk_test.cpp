// Version-2 touch kiosks through the real server on PostgreSQL: the kiosk
// flag, the display-key guard, the menu, choices and their end, and the
// reloads they publish.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "api/test_support.hpp"
#include "domain/displays_service.hpp"
#include "domain/errors.hpp"
#include "domain/programs_media_service.hpp"
#include "domain/schedules_service.hpp"
#include "domain/service.hpp"
#include "domain/sites_zones_service.hpp"
#include "hub/hub.hpp"

namespace velora::api {
namespace {

using testfix::ApiTest;
using testfix::bodyOf;
using testfix::errorOf;
using testfix::StoreKind;

// Drives the kiosk routes over HTTP in two suites split by store: on the memory store the
// display's routes must answer 503, on PostgreSQL their behaviour is checked. The PostgreSQL
// fixture builds one zone with two displays and keeps their IDs and keys for the tests. No display
// is flagged at first, so a test sets the flag through the admin route before it uses the kiosk
// ones. Effects are read from the answers, from the events queued at the hub for both displays,
// and from the zone's schedule entries.
class DomainKioskMemTest : public ApiTest {};

// Neither the display nor the key exists, so a 503 in place of a 401 also shows that the lacking
// database is reported before the key is looked at.
TEST_P(DomainKioskMemTest, DeviceRoutesNeedPostgres) {
  http::Headers h;
  h.set("X-Display-Key", "k");
  for (auto [method, path] : std::vector<std::pair<const char*, const char*>>{
           {"GET", "/api/v2/displays/d/kiosk-menu"},
           {"POST", "/api/v2/displays/d/kiosk-select"},
           {"POST", "/api/v2/displays/d/kiosk-stop"}}) {
    auto res = client().request(method, path, "{}", h);
    EXPECT_EQ(res.status, 503) << path;
    EXPECT_EQ(errorOf(res), "this needs VELORA_DATABASE_URL (Postgres)") << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, DomainKioskMemTest, ::testing::Values(StoreKind::Mem), testfix::storeKindName);

// An organisation with an admin API key, a zone of two bound displays and a
// published program in it.
class DomainKioskTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the steps below would run on a server that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    org = testfix::makeOrg(store(), clock(), "Kiosk Org").ID;
    store().CreateAPIKey({adminKey, org, "admin", "ops"});
    auto& svc = *srv().domain();
    domain::Site s;
    s.Name = "Museum";
    s.Timezone = "Europe/Berlin";
    const std::string site = svc.sites()->CreateSite(org, s).ID;
    // A canvas of 2 by 1 has the slots 1 and 2, one for each display bound below.
    zone = svc.sites()->CreateZone(org, site, "Hall", {}, domain::GridCanvas(2, 1)).ID;
    auto d1 = svc.displays()->BindDisplay(org, zone, 1, "left", "", "");
    auto d2 = svc.displays()->BindDisplay(org, zone, 2, "right", "", "");
    kiosk = d1.ID;
    // The key is taken from the bind's result because the JSON answers leave it out, as
    // OneKioskPerZone checks.
    kioskKey = d1.DeviceKey;
    other = d2.ID;
    otherKey = d2.DeviceKey;
    program = publishedProgram("Dinosaurs");
  }

  // The media's hash is 63 zeros and the last digit of the title's length: "Dinosaurs" has 9
  // letters, so it ends in 9. Titles whose lengths end in the same digit would share a hash.
  std::string publishedProgram(const std::string& title) {
    auto& svc = *srv().domain();
    const std::string mediaID = testfix::approvedMedia(
        svc, org,
        testfix::imageMedia(title, "https://cdn.example/" + title + ".png",
                            "sha256:" + std::string(63, '0') + std::to_string(title.size() % 10)));
    return testfix::publishedProgram(svc, org, zone, title, mediaID, "fit").ID;
  }
  http::Headers admin() const { return testfix::apiKeyHeaders(adminKey); }
  static http::Headers display(const std::string& key) {
    http::Headers h;
    h.set("X-Display-Key", key);
    return h;
  }
  testing::HttpResponse setKiosk(const std::string& id, const std::string& body) {
    return client().put("/api/v2/displays/" + id + "/kiosk", body, admin());
  }
  // Works only while the display in slot 1 is flagged and its key from SetUp has not been rotated.
  testing::HttpResponse select(const std::string& body) {
    return client().post("/api/v2/displays/" + kiosk + "/kiosk-select", body, display(kioskKey));
  }
  json::Value menu() {
    auto res = client().get("/api/v2/displays/" + kiosk + "/kiosk-menu", display(kioskKey));
    EXPECT_EQ(res.status, 200) << res.body;
    return bodyOf(res);
  }
  // The events queued for a subscriber, taken out.
  static std::vector<std::string> drain(const hub::QueuePtr& q) {
    // Takes what is queued now and does not wait, so it must follow the request that publishes.
    // Since the events are removed, the next call returns newer ones only.
    std::vector<std::string> out;
    while (auto e = q->tryPop()) out.push_back(e->Name + " " + e->Data);
    return out;
  }

  std::string org, zone, kiosk, kioskKey, other, otherKey, program;
  const std::string adminKey = std::string(48, 'a');
};

// The steps build on each other: the second display is refused while the first holds the flag, and
// accepted once the first has given it up.
TEST_P(DomainKioskTest, OneKioskPerZone) {
  auto res = setKiosk(kiosk, R"({"isKiosk":true})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto d = bodyOf(res);
  EXPECT_EQ(d["id"], kiosk);
  EXPECT_EQ(d["isKiosk"], true);
  EXPECT_FALSE(d.contains("deviceKey"));

  res = setKiosk(other, R"({"isKiosk":true})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(errorOf(res), "this zone already has a touch kiosk; turn that one off first");

  // A missing flag means off.
  res = setKiosk(kiosk, "{}");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(bodyOf(res)["isKiosk"], false);
  EXPECT_EQ(setKiosk(other, R"({"isKiosk":true})").status, 200);

  EXPECT_EQ(setKiosk("disp_missing", R"({"isKiosk":true})").status, 404);
  // A flag of the wrong type is not treated as a missing one, which would have answered 200.
  EXPECT_EQ(setKiosk(kiosk, R"({"isKiosk":"yes"})").status, 400);
}

// The three key cases expect one text, so the answer does not tell an unknown display from a wrong
// key.
TEST_P(DomainKioskTest, GuardRefusals) {
  ASSERT_EQ(setKiosk(kiosk, R"({"isKiosk":true})").status, 200);
  struct Case {
    const char* what;
    std::string display;
    http::Headers headers;
    int status;
    std::string error;
  };
  // The display's own key is right here, so the refusal can only come from the box's headers.
  http::Headers viaBox = display(kioskKey);
  viaBox.set("X-Halvo-Device-Id", "halvo_unknown");
  viaBox.set("X-Halvo-Key", "nope");
  const std::vector<Case> cases = {
      {"not a kiosk", other, display(otherKey), 403, "this display is not set up as a touch kiosk"},
      {"no key", kiosk, {}, 401, "unknown or revoked display key"},
      {"another display's key", kiosk, display(otherKey), 401, "unknown or revoked display key"},
      {"unknown display", "disp_missing", display(kioskKey), 401, "unknown or revoked display key"},
      {"unknown relay box", kiosk, viaBox, 403, "this HALVO box's key was refused"},
  };
  for (const auto& c : cases) {
    for (auto [method, route] : std::vector<std::pair<const char*, const char*>>{
             {"GET", "kiosk-menu"}, {"POST", "kiosk-select"}, {"POST", "kiosk-stop"}}) {
      // The body is a valid choice of a published program, so a refusal cannot be blamed on the
      // input. The menu and stop handlers do not read it.
      auto res = client().request(method, "/api/v2/displays/" + c.display + "/" + route,
                                  R"({"programId":")" + program + R"("})", c.headers);
      EXPECT_EQ(res.status, c.status) << c.what << " " << route << ": " << res.body;
      EXPECT_EQ(errorOf(res), c.error) << c.what << " " << route;
    }
  }
  // A revoked key (rotated away) no longer works.
  srv().domain()->displays()->RotateDisplayKey(org, zone, 1);
  // Slot 1 holds the kiosk, so kioskKey is now its old key.
  EXPECT_EQ(client().get("/api/v2/displays/" + kiosk + "/kiosk-menu", display(kioskKey)).status, 401);
}

TEST_P(DomainKioskTest, ChoicesReplaceEachOtherAndReloadTheZone) {
  ASSERT_EQ(setKiosk(kiosk, R"({"isKiosk":true})").status, 200);
  // Both displays are subscribed, since a choice must reload the whole zone and not just the kiosk
  // that sent it.
  auto q1 = srv().hub()->Subscribe(kiosk);
  auto q2 = srv().hub()->Subscribe(other);
  const std::vector<std::string> reloaded = {R"(reload {"immediate":true})"};

  auto m = menu();
  EXPECT_EQ(m["zoneId"], zone);
  EXPECT_EQ(m["screenCount"], 2);
  // These bounds are the ones the asked durations are held to below.
  EXPECT_EQ(m["galleryDurationMinMin"], 1);
  EXPECT_EQ(m["galleryDurationMaxMin"], 15);
  ASSERT_EQ(m["programs"].size(), 1u);
  EXPECT_EQ(m["programs"][0]["id"], program);
  EXPECT_FALSE(m.contains("active"));

  auto res = select(R"({"durationMinutes":5})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(errorOf(res), "programId is required");
  EXPECT_EQ(select("not json").status, 400);
  // A draft cannot be chosen.
  const std::string draft = srv().domain()->programs()->CreateProgram(org, zone, "Draft").ID;
  res = select(R"({"programId":")" + draft + R"("})");
  EXPECT_EQ(res.status, 400) << res.body;
  // The handler returns before the push when a choice is refused, so none of the three refusals
  // may leave an event.
  EXPECT_TRUE(drain(q1).empty());

  // Below the minimum runs for the minimum, above the maximum for the maximum.
  for (auto [asked, runs] : std::vector<std::pair<int, int>>{{0, 1}, {999, 15}, {7, 7}}) {
    // The service reads the time somewhere between these two readings, so the end must lie between
    // them, each moved by the run time. Asked for 999 minutes, it lies 15 minutes after a moment
    // in that span.
    const auto before = clock().now();
    res = select(R"({"programId":")" + program + R"(","durationMinutes":)" + std::to_string(asked) + "}");
    const auto after = clock().now();
    ASSERT_EQ(res.status, 200) << res.body;
    auto a = bodyOf(res);
    EXPECT_EQ(a["programId"], program);
    EXPECT_EQ(a["programTitle"], "Dinosaurs");
    auto ends = timeutil::parseRFC3339(a["endsAt"].get<std::string>());
    ASSERT_TRUE(ends);
    EXPECT_GE(*ends, before + std::chrono::minutes(runs)) << asked;
    EXPECT_LE(*ends, after + std::chrono::minutes(runs)) << asked;
    EXPECT_EQ(drain(q1), reloaded);
    EXPECT_EQ(drain(q2), reloaded);
    // The menu must show the running choice exactly as the choice's own answer did.
    EXPECT_EQ(menu()["active"], a);
  }
  // One running choice: each replaced the one before.
  auto entries = srv().domain()->schedules()->ListEntries(org, zone);
  ASSERT_EQ(entries.size(), 1u);
  // A choice is kept as an entry in the zone's schedule, which is why the list is empty again
  // after the stop.
  EXPECT_EQ(entries[0].Kind, "override");

  for (int i = 0; i < 2; i++) {  // the second stop finds nothing running
    res = client().post("/api/v2/displays/" + kiosk + "/kiosk-stop", "", display(kioskKey));
    EXPECT_EQ(res.status, 204);
    EXPECT_EQ(res.body, "");
    // The handler pushes after each KioskStop that does not fail, so the stop that ended nothing
    // reloads the zone too.
    EXPECT_EQ(drain(q1), reloaded);
    EXPECT_EQ(drain(q2), reloaded);
  }
  EXPECT_FALSE(menu().contains("active"));
  EXPECT_TRUE(srv().domain()->schedules()->ListEntries(org, zone).empty());

  srv().hub()->Unsubscribe(kiosk, q1);
  srv().hub()->Unsubscribe(other, q2);
}

INSTANTIATE_TEST_SUITE_P(Stores, DomainKioskTest, ::testing::Values(StoreKind::Postgres), testfix::storeKindName);

}  // namespace
}  // namespace velora::api
