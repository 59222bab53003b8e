// Schedule entries, the default program, gallery settings and now-playing
// of the version-2 API against the real server and PostgreSQL, with the
// reloads they send to the zone's displays.
#include <chrono>
#include <string>

#include <date/date.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/test_support.hpp"
#include "domain/displays_service.hpp"
#include "domain/errors.hpp"
#include "domain/service.hpp"
#include "domain/sites_zones_service.hpp"

namespace velora::api {
namespace {

using testfix::bodyOf;
using testfix::errorOf;

// An organisation with an admin and an editor, a one-slot zone at a UTC site
// with one bound display (whose hub queue the test reads), and a published
// program ready to be scheduled.
class ScheduleRoutesTest : public testfix::ApiTest {
 protected:
  void SetUp() override {
    testfix::ApiTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here before the server and store are used.
    if (IsSkipped() || HasFatalFailure()) return;
    svc = srv().domain().get();
    org = testfix::makeOrg(store(), clock(), "Gallery").ID;
    admin = testfix::signedIn(store(), clock(), "admin@example.com");
    testfix::addMember(store(), clock(), admin.user.ID, org, "admin");
    editor = testfix::signedIn(store(), clock(), "editor@example.com");
    testfix::addMember(store(), clock(), editor.user.ID, org, "editor");

    domain::Site site;
    site.Name = "Museum";
    site.Timezone = "UTC";
    const auto siteID = svc->sites()->CreateSite(org, site).ID;
    zone = svc->sites()->CreateZone(org, siteID, "Lobby", {}, domain::GridCanvas(1, 1)).ID;
    const auto display = svc->displays()->BindDisplay(org, zone, 1, "player-1", "", "").ID;
    // Subscribing here, before a test sends its first request, lets the queue catch each reload
    // that the requests cause.
    queue = srv().hub()->Subscribe(display);

    const auto mediaID = testfix::approvedMedia(*svc, org, testfix::posterMedia("https://media.example/poster.png", 9));
    program = testfix::publishedProgram(*svc, org, zone, "Welcome", mediaID).ID;

    // A day a week ahead, inside the schedule horizon.
    day = date::format("%F", date::floor<date::days>(clock().now().tp) + date::days(7));
  }

  // The events the display got since the last call.
  std::vector<hub::Event> events() {
    // Reading empties the queue, so each check sees just what came after the previous one. Tests
    // also call this with the result unused, to discard reloads they don't care about.
    std::vector<hub::Event> out;
    while (auto e = queue->tryPop()) out.push_back(*e);
    return out;
  }
  // True when exactly one non-immediate reload arrived.
  ::testing::AssertionResult reloaded() {
    auto got = events();
    // The count is compared as well as the content, so a handler that pushed twice for one change
    // would fail just like one that pushed nothing.
    if (got.size() != 1 || got[0].Name != "reload" || got[0].Data != R"({"immediate":false})") {
      std::string text;
      for (const auto& e : got) text += e.Name + " " + e.Data + "; ";
      return ::testing::AssertionFailure() << "events: " << text;
    }
    return ::testing::AssertionSuccess();
  }

  // Leaves out "kind" and "recurrence", so the handler's defaults apply. The site is in UTC, which
  // makes these local times equal to the UTC times the tests compare with.
  std::string entryBody(const std::string& from, const std::string& to) const {
    return fmt::format(R"({{"programId":"{}","startsLocal":"{}T{}","endsLocal":"{}T{}"}})", program, day, from, day,
                       to);
  }
  // Builds one row for each weekday key "0" to "6", all from 09:00 to 10:00. The comma goes before
  // every row but the first, and doubled braces are fmt's way to print a single one.
  std::string gridBody() const {
    std::string rows;
    for (int d = 0; d < 7; ++d) rows += fmt::format(R"({}"{}":[{{"start":"09:00","end":"10:00"}}])", d ? "," : "", d);
    return fmt::format(R"({{"programId":"{}","grid":{{"rows":{{{}}}}}}})", program, rows);
  }

  domain::Service* svc = nullptr;
  // The date, as YYYY-MM-DD, on which entryBody places its entries; it is a week after the test
  // clock's today, so "now" lies outside them.
  std::string org, zone, program, day;
  testfix::Person admin, editor;
  // The bound display's event queue, which stands for what a real player would be told.
  hub::QueuePtr queue;
};

TEST_P(ScheduleRoutesTest, EntriesAreCreatedListedAndDeleted) {
  auto empty = client().get("/api/v2/zones/" + zone + "/entries", admin.headers());
  ASSERT_EQ(empty.status, 200);
  // The whole body is compared, so this fixes both the null for an empty list and the newline at
  // the end.
  EXPECT_EQ(empty.body, "{\"entries\":null}\n");

  // Without "kind" and "recurrence": a one-off schedule.
  auto r = client().post("/api/v2/zones/" + zone + "/entries", entryBody("10:00", "11:00"), admin.headers());
  ASSERT_EQ(r.status, 201) << r.body;
  auto e = bodyOf(r);
  EXPECT_EQ(e["kind"], "schedule");
  EXPECT_EQ(e["recurrence"], "none");
  EXPECT_EQ(e["zoneId"], zone);
  EXPECT_TRUE(reloaded());

  auto list = bodyOf(client().get("/api/v2/zones/" + zone + "/entries", admin.headers()));
  ASSERT_EQ(list["entries"].size(), 1u);
  EXPECT_EQ(list["entries"][0]["id"], e["id"]);

  // A clash is the service's refusal, and nothing is reloaded.
  auto clash = client().post("/api/v2/zones/" + zone + "/entries", entryBody("10:30", "11:30"), admin.headers());
  EXPECT_EQ(clash.status, 400);
  EXPECT_FALSE(errorOf(clash).empty());
  // The reload from the first entry was already drained by reloaded(), so an empty queue here
  // shows that the refused clash sent none.
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(client().post("/api/v2/zones/" + zone + "/entries", "", admin.headers()).status, 400);

  const std::string path = "/api/v2/entries/" + e["id"].get<std::string>();
  EXPECT_EQ(client().del(path, admin.headers()).status, 204);
  EXPECT_TRUE(reloaded());
  // Deleting the same entry twice is an error, not a silent success: the second call finds
  // nothing, and no reload goes out.
  auto again = client().del(path, admin.headers());
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(errorOf(again), "not found");
  EXPECT_TRUE(events().empty());
}

TEST_P(ScheduleRoutesTest, OnlyGridEntriesAreSwitched) {
  auto grid = client().post("/api/v2/zones/" + zone + "/entries", gridBody(), admin.headers());
  ASSERT_EQ(grid.status, 201) << grid.body;
  EXPECT_TRUE(reloaded());
  const std::string gridPath = "/api/v2/entries/" + bodyOf(grid)["id"].get<std::string>();

  // Both bodies are readable JSON that leaves the optional empty, so the handler's own message is
  // expected. The string "no" further down fails earlier, while the body is read, and gets the
  // general message.
  for (const char* body : {"{}", R"({"enabled":null})"}) {
    auto r = client().patch(gridPath, body, admin.headers());
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(errorOf(r), R"(body must be {"enabled": true} or {"enabled": false})") << body;
  }
  EXPECT_EQ(errorOf(client().patch(gridPath, R"({"enabled":"no"})", admin.headers())), "invalid JSON body");
  EXPECT_TRUE(events().empty());

  auto off = client().patch(gridPath, R"({"enabled":false})", admin.headers());
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(bodyOf(off)["enabled"], false);
  EXPECT_TRUE(reloaded());

  // From 12:00 to 13:00 keeps clear of the grid's 09:00 to 10:00 window, so this entry is not
  // refused as a clash.
  auto plain = client().post("/api/v2/zones/" + zone + "/entries", entryBody("12:00", "13:00"), admin.headers());
  ASSERT_EQ(plain.status, 201) << plain.body;
  // Discards the reload from creating the plain entry; otherwise the empty check after the refused
  // switch would fail.
  events();
  auto refused = client().patch("/api/v2/entries/" + bodyOf(plain)["id"].get<std::string>(), R"({"enabled":false})",
                                admin.headers());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(errorOf(refused), "only grid schedules can be switched off and on");
  EXPECT_TRUE(events().empty());
}

TEST_P(ScheduleRoutesTest, NowFollowsScheduleDefaultAndLogo) {
  // Nothing scheduled and no default: the logo, with no program.
  auto r = client().get("/api/v2/zones/" + zone + "/now", admin.headers());
  ASSERT_EQ(r.status, 200) << r.body;
  auto now = bodyOf(r);
  EXPECT_EQ(now["plays"], json::Value::parse(R"({"source":"logo"})"));
  EXPECT_TRUE(now["at"].get<std::string>().ends_with("Z"));
  // Ten characters of date, the "T", eight of time and the "Z" make 20; a fraction of a second
  // would make it longer.
  EXPECT_EQ(now["at"].get<std::string>().size(), 20u);  // whole seconds

  auto set = client().put("/api/v2/zones/" + zone + "/default", fmt::format(R"({{"programId":"{}"}})", program),
                          admin.headers());
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(bodyOf(set)["defaultProgramId"], program);
  EXPECT_TRUE(reloaded());
  now = bodyOf(client().get("/api/v2/zones/" + zone + "/now", admin.headers()));
  // The new default shows at once in the answer for the present moment, as no entry covers it.
  EXPECT_EQ(now["plays"]["source"], "default");
  EXPECT_EQ(now["plays"]["programTitle"], "Welcome");

  // 12:00 at +02:00 is 10:00 UTC, inside the entry; "at" keeps the offset.
  ASSERT_EQ(client().post("/api/v2/zones/" + zone + "/entries", entryBody("10:00", "11:00"), admin.headers()).status,
            201);
  // %2B is the encoded plus sign. The .75 checks that fractions are dropped from the echoed time,
  // and "since" is the entry's own start in UTC, not the time asked for.
  now = bodyOf(client().get("/api/v2/zones/" + zone + "/now?at=" + day + "T12:00:00.75%2B02:00", admin.headers()));
  EXPECT_EQ(now["at"], day + "T12:00:00+02:00");
  EXPECT_EQ(now["plays"]["source"], "schedule");
  EXPECT_EQ(now["plays"]["since"], day + "T10:00:00Z");
  // 05:30 at -04:30 is 10:00 UTC, the entry's first instant, so this checks both a negative offset
  // with minutes and that the start belongs to the entry.
  now = bodyOf(client().get("/api/v2/zones/" + zone + "/now?at=" + day + "T05:30:00-04:30", admin.headers()));
  EXPECT_EQ(now["at"], day + "T05:30:00-04:30");
  EXPECT_EQ(now["plays"]["source"], "schedule");
  // 11:00 UTC is the entry's end, and the default already plays then: the end does not belong to
  // the entry, so entries can follow each other without overlap.
  now = bodyOf(client().get("/api/v2/zones/" + zone + "/now?at=" + day + "T11:00:00Z", admin.headers()));
  EXPECT_EQ(now["plays"]["source"], "default");

  // A date alone has no time, the bare plus in the second reaches the parser as a space, and the
  // third is no time at all. The second differs from the accepted form above in its encoding.
  for (const std::string& bad : {day, day + "T12:00:00+02:00", std::string("noon")}) {
    auto b = client().get("/api/v2/zones/" + zone + "/now?at=" + bad, admin.headers());
    EXPECT_EQ(b.status, 400) << bad;
    EXPECT_EQ(errorOf(b), "at must be an RFC 3339 time, such as 2026-10-07T10:00:00Z") << bad;
  }
  // The id has the form of a zone id but names no zone, so the answer is 404 and not the 400 for
  // bad input.
  EXPECT_EQ(client().get("/api/v2/zones/zone_0000000000000000/now", admin.headers()).status, 404);

  // Clearing the default goes back to the logo outside the entry.
  ASSERT_EQ(client().put("/api/v2/zones/" + zone + "/default", R"({"programId":""})", admin.headers()).status, 200);
  now = bodyOf(client().get("/api/v2/zones/" + zone + "/now", admin.headers()));
  EXPECT_EQ(now["plays"]["source"], "logo");
}

TEST_P(ScheduleRoutesTest, EditorsScheduleButLeaveGallerySettingsAlone) {
  auto h = editor.headers();
  auto created = client().post("/api/v2/zones/" + zone + "/entries", gridBody(), h);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string path = "/api/v2/entries/" + bodyOf(created)["id"].get<std::string>();
  EXPECT_EQ(client().patch(path, R"({"enabled":false})", h).status, 200);
  EXPECT_EQ(client().put("/api/v2/zones/" + zone + "/default", fmt::format(R"({{"programId":"{}"}})", program), h).status,
            200);
  EXPECT_EQ(client().del(path, h).status, 204);
  // The editor's create, switch, default and delete each sent a reload; they are dropped so that
  // the checks below start from an empty queue.
  events();

  // The stored settings, sent back with one change.
  auto settings = json::Value(svc->sites()->GetZone(org, zone).Gallery);
  settings["venueName"] = "North Wing";
  // At least one idle program is required, so without this the admin's request at the end would be
  // refused as well.
  settings["idleProgramIds"] = json::Value::array({program});
  const auto body = json::encode(settings);
  // The body is a valid one, so the 403 comes from the editor's role and not from the content.
  auto refused = client().put("/api/v2/zones/" + zone + "/gallery-settings", body, h);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(errorOf(refused), "an editor can't change sites, zones or screens — ask an org admin");
  EXPECT_TRUE(events().empty());

  // The service's checks answer 400 with their message, and nothing reloads.
  auto noIdle = settings;
  // Built from the valid settings with this one field cleared, so the refusal can be put down to
  // the missing idle program.
  noIdle["idleProgramIds"] = nullptr;
  auto invalid = client().put("/api/v2/zones/" + zone + "/gallery-settings", json::encode(noIdle), admin.headers());
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(errorOf(invalid), "pick at least one idle program");
  EXPECT_TRUE(events().empty());

  // Sends the very body that the editor was refused, which shows that the role alone made the
  // difference.
  auto ok = client().put("/api/v2/zones/" + zone + "/gallery-settings", body, admin.headers());
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(bodyOf(ok)["venueName"], "North Wing");
  EXPECT_EQ(bodyOf(ok)["id"], zone);
  EXPECT_TRUE(reloaded());
}

// The suite runs on the PostgreSQL store alone, because the schedule routes are all registered as
// needing it.
INSTANTIATE_TEST_SUITE_P(Stores, ScheduleRoutesTest, ::testing::Values(testfix::StoreKind::Postgres),
                         testfix::storeKindName);

}  // namespace
}  // namespace velora::api
