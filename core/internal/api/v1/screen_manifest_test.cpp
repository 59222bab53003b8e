// Version-1 manifests: schedule judgement at fixed instants, the winner
// among the assignments on a screen's five targets (both stores), and the
// manifest the screen fetches.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "api/people_test_support.hpp"
#include "api/v1/node_manifest.hpp"
#include "api/v1/manifest_test_support.hpp"
#include "api/v1/tile_ids.hpp"

namespace velora::api {
namespace {

using testfix::ApiTest;
using testfix::bodyOf;
using testfix::errorOf;
using testfix::makeOrg;
using v1::testmanifest::builderOf;

// Checks which assignment a screen follows at a given instant and what manifest comes of it. A
// table of schedules goes straight through v1::assignmentActiveNow; the fixture then saves an
// organisation, a zone and a player node, and asks v1::resolveAssignment, the manifest builder or
// the HTTP route about them. The server runs on the fixture's clock, so clock.set in the middle of
// a test moves the server's time too. The fixture's zone and node are local records: a test that
// changes one must save it again before the next question.
timeutil::Instant at(const std::string& rfc3339) {
  auto t = timeutil::parseRFC3339(rfc3339);
  // A mistyped time stops the test with its text in the message, instead of reading an empty
  // result.
  if (!t) throw std::runtime_error("bad test time " + rfc3339);
  return *t;
}

// A clock that tests set to fixed instants.
struct FixedClock {
  // Held by shared pointer so that the function from fn() and this struct use one counter: a later
  // set() reaches functions handed out earlier, and they stay valid if the struct goes first.
  std::shared_ptr<std::atomic<std::int64_t>> micros = std::make_shared<std::atomic<std::int64_t>>(0);
  void set(const std::string& t) { micros->store(at(t).unixMicros()); }
  std::function<timeutil::Instant()> fn() const {
    return [m = micros] { return timeutil::Instant::fromUnixMicros(m->load()); };
  }
};

// 2026-12-18 is a Friday (weekday 5), 2026-12-19 a Saturday.
struct ActiveCase {
  const char* what;
  model::Assignment a;
  // The location's zone name. A span's own zone, when known, goes before it, and an unknown name
  // counts as UTC.
  const char* tz;
  const char* now;
  bool active;
};

// An empty string or an empty day list leaves that limit out, so sched({5}, "", "") would mean the
// whole of each Friday. Days are numbered from Monday as 1, as the cases with 1, 4 and 5 show.
model::Assignment sched(std::vector<std::int64_t> days, std::string startTime, std::string endTime,
                        std::string startDate = "", std::string endDate = "") {
  model::Assignment a;
  a.Days = std::move(days);
  a.StartTime = std::move(startTime);
  a.EndTime = std::move(endTime);
  a.StartDate = std::move(startDate);
  a.EndDate = std::move(endDate);
  return a;
}

// A one-off span in local times without an offset. The days are there for the cases that show when
// they count: a readable span ignores them, an unreadable one falls back to them.
model::Assignment span(std::string startAt, std::string endAt, std::string tz = "", std::vector<std::int64_t> days = {}) {
  model::Assignment a;
  a.StartAt = std::move(startAt);
  a.EndAt = std::move(endAt);
  a.Timezone = std::move(tz);
  a.Days = std::move(days);
  return a;
}

// Works on its own copy, so the schedule passed in stays unpaused.
model::Assignment paused(model::Assignment a) {
  a.Paused = true;
  return a;
}

// A window past midnight belongs to the calendar day being judged, not to the evening it opened.
// With day 5 and 22:00 to 02:00, Friday 01:00 is active because it is before 02:00 on a listed
// day, and Friday 23:30 because it is after 22:00. Saturday 01:00 is not, although it continues
// Friday's window, since day 6 is not listed.
TEST(AssignmentActiveNow, JudgesSchedulesAtFixedInstants) {
  // The zone cases rest on winter offsets. Oslo is one hour ahead of UTC, so its span from 10:00
  // to 11:00 runs from 09:00Z to 10:00Z: 09:30Z is inside and 10:00Z is the excluded end. New York
  // is five hours behind, so the same span there runs from 15:00Z to 16:00Z and holds 15:30Z. The
  // two unreadable spans carry day 1, so falling back to the days shows as inactive on a Friday.
  const std::vector<ActiveCase> cases = {
      {"window past midnight, listed day, early part", sched({5}, "22:00", "02:00"), "UTC", "2026-12-18T01:00:00Z", true},
      {"window past midnight, listed day, late part", sched({5}, "22:00", "02:00"), "UTC", "2026-12-18T23:30:00Z", true},
      {"window past midnight, next day", sched({5}, "22:00", "02:00"), "UTC", "2026-12-19T01:00:00Z", false},
      {"window past midnight, midday", sched({5}, "22:00", "02:00"), "UTC", "2026-12-18T12:00:00Z", false},
      {"window start is inclusive", sched({}, "09:00", "17:00"), "UTC", "2026-12-18T09:00:00Z", true},
      {"window end is exclusive", sched({}, "09:00", "17:00"), "UTC", "2026-12-18T17:00:00Z", false},
      {"start equal to end is never", sched({}, "09:00", "09:00"), "UTC", "2026-12-18T09:00:00Z", false},
      {"start without end is all day", sched({5}, "09:00", ""), "UTC", "2026-12-18T03:00:00Z", true},
      {"start without end, day not listed", sched({1}, "09:00", ""), "UTC", "2026-12-18T03:00:00Z", false},
      {"unparsable window counts as active", sched({}, "9:00", "10:00"), "UTC", "2026-12-18T20:00:00Z", true},
      {"hour 24 is unparsable", sched({}, "24:00", "10:00"), "UTC", "2026-12-18T20:00:00Z", true},
      {"end date today is inclusive", sched({}, "", "", "", "2026-12-18"), "UTC", "2026-12-18T23:59:00Z", true},
      {"end date passed", sched({}, "", "", "", "2026-12-17"), "UTC", "2026-12-18T00:00:00Z", false},
      {"start date tomorrow", sched({}, "", "", "2026-12-19", ""), "UTC", "2026-12-18T12:00:00Z", false},
      {"start date today", sched({}, "", "", "2026-12-18", ""), "UTC", "2026-12-18T00:00:00Z", true},
      // 23:30 in New York on Thursday is Friday 04:30 UTC: the local day counts.
      {"weekday in the location's zone", sched({4}, "", ""), "America/New_York", "2026-12-18T04:30:00Z", true},
      {"window in the location's zone", sched({}, "09:00", "10:00"), "America/New_York", "2026-12-18T14:30:00Z", true},
      {"unknown zone is UTC", sched({}, "09:00", "10:00"), "Mars/Olympus", "2026-12-18T09:30:00Z", true},
      // One-off spans: their own zone first, else the location's.
      {"span in its own zone", span("2026-12-18T10:00", "2026-12-18T11:00", "Europe/Oslo"), "America/New_York",
       "2026-12-18T09:30:00Z", true},
      {"span end is exclusive", span("2026-12-18T10:00", "2026-12-18T11:00", "Europe/Oslo"), "UTC",
       "2026-12-18T10:00:00Z", false},
      {"span in the location's zone", span("2026-12-18T10:00", "2026-12-18T11:00"), "America/New_York",
       "2026-12-18T15:30:00Z", true},
      {"span with an unknown zone uses the location's", span("2026-12-18T10:00", "2026-12-18T11:00", "Nowhere/Else"),
       "America/New_York", "2026-12-18T15:30:00Z", true},
      {"span ignores days", span("2026-12-18T10:00", "2026-12-18T11:00", "", {1}), "UTC", "2026-12-18T10:30:00Z", true},
      {"unparsable span falls through to days", span("2026-12-18 10:00", "2026-12-18T11:00", "", {1}), "UTC",
       "2026-12-18T10:30:00Z", false},
      {"impossible date is unparsable", span("2026-02-30T10:00", "2026-03-01T11:00", "", {1}), "UTC",
       "2026-12-18T10:30:00Z", false},
      {"half a span is no span", span("2026-12-18T10:00", ""), "UTC", "2026-12-19T10:30:00Z", true},
      {"paused schedule", paused(sched({}, "00:00", "23:59")), "UTC", "2026-12-18T10:00:00Z", false},
      {"paused without schedule", paused(model::Assignment{}), "UTC", "2026-12-18T10:00:00Z", true},
  };
  FixedClock clock;
  for (const auto& c : cases) {
    clock.set(c.now);
    // The check does not stop the loop, so one run reports every failing case by its description.
    EXPECT_EQ(v1::assignmentActiveNow(clock.fn()(), c.tz, c.a), c.active) << c.what;
  }
}

class ScreenManifestTest : public ApiTest {
 protected:
  // Gives the server the movable clock in place of its own. The quarter second is there for
  // ManifestRoute, which expects it back in generatedAt.
  void parts(ServerParts& p) override {
    clock.set("2026-12-18T12:00:00.25Z");  // a Friday
    p.clock = clock.fn();
  }
  void SetUp() override {
    ApiTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function only, so it has to be
    // asked about here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The member named clock takes over that name in this fixture, so the harness's clock is asked
    // for through harness().
    org = makeOrg(store(), harness().clock(), "A");
    other = makeOrg(store(), harness().clock(), "B");
    zone.ID = newID("zone");
    zone.TenantID = org.ID;
    zone.Name = "Lobby";
    // Comes back as manifestVersion in the body that ManifestRoute compares.
    zone.ManifestVersion = 4;
    store().UpsertZone(zone);
    node.ID = newID("node");
    node.TenantID = org.ID;
    node.Key = newSecret();
    node.Name = "Screen";
    node.Role = "player";
    node.ZoneID = zone.ID;
    // Both are needed for a served screen: a node with Enabled off and Status "revoked" is
    // answered 403 on the manifest route.
    node.Enabled = true;
    node.Status = "active";
    node.CreatedAt = clock.fn()();
    store().UpsertNode(node);
  }

  // Puts a fresh ID, the target and the priority on the given schedule, saves it and returns the
  // saved record, so that a test can compare its ID with winner(). Without an orgID it belongs to
  // the fixture's organisation.
  model::Assignment assign(const std::string& targetType, const std::string& targetID, std::int64_t priority,
                           model::Assignment a = {}, const std::string& orgID = "") {
    a.ID = newID("asg");
    a.OrgID = orgID.empty() ? org.ID : orgID;
    // No playlist is saved under this ID. That is enough for tests that compare winners; a test
    // that looks at items saves the assignment again with a real playlist ID.
    a.PlaylistID = "pl_" + a.ID;
    a.TargetType = targetType;
    a.TargetID = targetID;
    a.Priority = priority;
    // Taken from the movable clock, so setting the clock between two calls makes one assignment
    // older than the other.
    a.CreatedAt = clock.fn()();
    store().CreateAssignment(a);
    return a;
  }
  // The winner's ID, "" for none.
  std::string winner(const std::string& groupID = "", const std::string& locationID = "") {
    // The group and location come from the arguments and not from the saved node, so a test can
    // vary them without saving the node again.
    auto w = v1::resolveAssignment(store(), srv().clock(), org.ID, node.ID, groupID, zone.ID, locationID);
    return w ? w->ID : "";
  }
  // A duration of 0 stands for content without a length of its own. The moderation state decides
  // whether it may play: empty and "approved" do, "pending" and "blocked" do not.
  model::Content content(const std::string& type, double duration, const std::string& moderation = "") {
    model::Content c;
    c.ID = newID("content");
    c.TenantID = org.ID;
    c.Name = type + " file";
    c.Type = type;
    c.Mime = type == "image" ? "image/png" : "video/mp4";
    c.URL = "/assets/" + org.ID + "/" + c.ID;
    c.Checksum = "sha256:" + std::string(64, 'a');
    c.Bytes = 1234;
    c.DurationSec = duration;
    c.ModerationStatus = moderation;
    c.CreatedAt = clock.fn()();
    store().AddContent(c);
    return c;
  }
  http::Headers nodeHeaders() const {
    http::Headers h;
    // The key alone identifies the screen here; no tenant header is sent.
    h.set("X-Node-Key", node.Key);
    return h;
  }

  FixedClock clock;
  model::Organization org, other;
  model::Zone zone;
  model::Node node;
};

TEST_P(ScreenManifestTest, ScheduledWinnerBeatsEveryUnscheduledOne) {
  EXPECT_EQ(winner(), "");
  auto onScreen = assign("screen", node.ID, 10);
  // Has the lower priority and the broader target, yet wins at 12:00 because its window from 11:00
  // to 13:00 is open.
  auto onOrg = assign("org", org.ID, 0, sched({}, "11:00", "13:00"));
  EXPECT_EQ(winner(), onOrg.ID);
  // The end is exclusive, so at 13:00 sharp the organisation's assignment drops out and the
  // unscheduled one on the screen takes over.
  clock.set("2026-12-18T13:00:00Z");  // the window has ended
  EXPECT_EQ(winner(), onScreen.ID);
}

TEST_P(ScreenManifestTest, PriorityOrdersWithinOneTargetOnly) {
  auto low = assign("zone", zone.ID, 5);
  auto high = assign("zone", zone.ID, 7);
  // Day 1 is Monday and the clock stands on a Friday. If it took part, it would beat both zone
  // assignments as a scheduled one.
  assign("screen", node.ID, 1, sched({1}, "", ""));  // scheduled, not today: takes no part
  EXPECT_EQ(winner(), high.ID);
  // Without a schedule the more specific target wins whatever the priority.
  auto group = assign("group", "grp_1", 0);
  // Priority 0 on the group beats 7 on the zone, because priorities are compared within one
  // target.
  EXPECT_EQ(winner("grp_1"), group.ID);
  EXPECT_EQ(winner(), high.ID);  // no group: that target is skipped
  (void)low;

  // Equal priorities on one target: the older assignment.
  auto first = assign("location", "loc_x", 3);
  // One second later, so the second assignment gets the newer CreatedAt and the tie has a definite
  // answer.
  clock.set("2026-12-18T12:00:01Z");
  assign("location", "loc_x", 3);
  // Asked directly because winner() passes the node and the zone, which would bring the zone's
  // assignments in. Empty IDs skip those targets and leave the two on the location to compete.
  auto w = v1::resolveAssignment(store(), srv().clock(), org.ID, "", "", "", "loc_x");
  // Stops here when there is no winner, since the next line reads through the result.
  ASSERT_TRUE(w);
  EXPECT_EQ(w->ID, first.ID);
}

TEST_P(ScreenManifestTest, PausedAndForeignAssignments) {
  // Its window covers noon and its target is the screen itself, so only the pause keeps it from
  // winning.
  assign("screen", node.ID, 9, paused(sched({}, "00:00", "23:59")));
  auto pausedPlain = paused(model::Assignment{});
  auto plain = assign("zone", zone.ID, 1, pausedPlain);
  EXPECT_EQ(winner(), plain.ID);  // a paused assignment without a schedule still plays
  // Another organisation's assignment aimed at this zone's ID never counts.
  assign("zone", zone.ID, 100, {}, other.ID);
  // Scheduled, active and aimed at the screen, so it would win on every count if the organisation
  // were not compared.
  assign("screen", node.ID, 100, sched({}, "00:00", "23:59"), other.ID);
  EXPECT_EQ(winner(), plain.ID);
}

TEST_P(ScreenManifestTest, SchedulesAreJudgedInTheLocationsZone) {
  model::Location loc;
  loc.ID = newID("loc");
  loc.OrgID = org.ID;
  loc.Name = "NY";
  loc.Timezone = "America/New_York";
  loc.CreatedAt = clock.fn()();
  store().CreateLocation(loc);
  // In UTC 12:00 lies outside 07:00 to 08:00, so the same assignment wins or drops out purely by
  // the zone used.
  auto morning = assign("zone", zone.ID, 0, sched({}, "07:00", "08:00"));  // 12:00Z is 07:00 in New York
  EXPECT_EQ(winner("", loc.ID), morning.ID);
  EXPECT_EQ(winner("", ""), "");                        // UTC without a location
  EXPECT_EQ(winner("", "loc_missing"), "");             // a location that cannot be read is UTC too
}

// Of the seven playlist entries three give no item: the pending, the missing and the blocked
// content. The other four keep their order, and the image listed twice gives two items.
TEST_P(ScreenManifestTest, ManifestItemsFromTheWinnersPlaylist) {
  auto image = content("image", 0);
  auto video = content("video", 0);
  auto timed = content("video", 42.5, "approved");
  auto pending = content("image", 0, "pending");
  auto blocked = content("image", 0, "blocked");
  model::Playlist p;
  p.ID = newID("pl");
  p.TenantID = org.ID;
  p.Name = "Main";
  p.ZoneID = zone.ID;
  // An entry holds the content's ID, a duration and a fit. The entry's duration goes first, then
  // the content's own, then 10 seconds for an image: the last image gets 3, the timed video 42.5,
  // the first image 10, and the plain video none. An empty fit becomes "cover".
  p.Items = {{image.ID, 0, ""},   {pending.ID, 5, ""}, {video.ID, 0, "contain"}, {"content_missing", 5, ""},
             {blocked.ID, 5, ""}, {timed.ID, 0, ""},   {image.ID, 3, "fill"}};
  p.CreatedAt = p.UpdatedAt = clock.fn()();
  store().SavePlaylist(p);
  auto a = assign("screen", node.ID, 0);
  a.PlaylistID = p.ID;
  // assign() has already saved the record with its made-up playlist ID, so it is removed and
  // created again under the same ID with the real one.
  store().DeleteAssignment(a.ID);
  store().CreateAssignment(a);

  auto m = builderOf(harness()).build(org.ID, zone.ID, node.ID).manifest;
  json::Value j(m);
  // Stops the test on a wrong count, before the items are read by index.
  ASSERT_EQ(j["items"].size(), 4u) << json::encode(j);
  // Every member of an item, in order.
  EXPECT_EQ(json::encode(j["items"][0]), R"({"id":")" + image.ID + R"(","type":"image","url":")" + image.URL +
                                             R"(","checksum":")" + image.Checksum +
                                             R"(","bytes":1234,"durationSec":10,"fit":"cover","mime":"image/png","name":"image file"})");
  EXPECT_FALSE(j["items"][1].contains("durationSec"));  // a video without any duration
  EXPECT_EQ(j["items"][1]["fit"], "contain");
  EXPECT_EQ(j["items"][2]["durationSec"], 42.5);
  EXPECT_EQ(j["items"][3]["durationSec"], 3);
  EXPECT_EQ(j["items"][3]["fit"], "fill");

  // Without a winner the zone's active playlist plays; a playlist that
  // cannot be read gives no items.
  store().DeleteAssignment(a.ID);
  // The zone names no active playlist yet, so nothing is left to fall back on.
  EXPECT_TRUE(builderOf(harness()).build(org.ID, zone.ID, node.ID).manifest.Items.empty());
  zone.ActivePlaylistID = p.ID;
  store().UpsertZone(zone);
  EXPECT_EQ(builderOf(harness()).build(org.ID, zone.ID, node.ID).manifest.Items.size(), 4u);
  zone.ActivePlaylistID = "pl_missing";
  store().UpsertZone(zone);
  EXPECT_TRUE(builderOf(harness()).build(org.ID, zone.ID, node.ID).manifest.Items.empty());
}

TEST_P(ScreenManifestTest, GroupScreensGetTheirSlotOrTheirTile) {
  model::Group g;
  g.ID = newID("grp");
  g.TenantID = org.ID;
  g.Name = "Wall";
  g.Rows = 1;
  g.Cols = 2;
  g.CreatedAt = clock.fn()();
  store().UpsertGroup(g);
  // The node's row and column are not set; the tile below is made for cell 0, 0 to match.
  node.GroupID = g.ID;
  store().UpsertNode(node);

  auto wide = content("image", 0);
  auto single = content("image", 8);
  // The screen's tile of the wide image, as the tile cutting records it.
  model::Content tile = wide;
  // The ID is computed from the group, the cell and the source image, which is how the builder can
  // find the tile without a separate link. It has to be taken from wide, not from the copy being
  // changed.
  tile.ID = v1::groupTileContentID(g.ID, 0, 0, wide);
  tile.Checksum = "tile:" + tile.ID;
  tile.URL = "/assets/" + org.ID + "/" + tile.ID + ".png";
  // Shows which record gives the duration: the entry and the wide image both have 0, so without
  // the tile's 6 the item would get an image's 10.
  tile.DurationSec = 6;
  store().AddContent(tile);

  model::Playlist p;
  p.ID = newID("pl");
  p.TenantID = org.ID;
  p.Name = "Wall";
  p.Items = {{wide.ID, 0, ""}};
  p.CreatedAt = p.UpdatedAt = clock.fn()();
  store().SavePlaylist(p);
  auto onZone = assign("zone", zone.ID, 0);
  store().DeleteAssignment(onZone.ID);
  onZone.PlaylistID = p.ID;
  store().CreateAssignment(onZone);

  // No slot layout: the playlist, with the screen's tile in place of the image.
  auto m = builderOf(harness()).build(org.ID, zone.ID, node.ID).manifest;
  ASSERT_EQ(m.Items.size(), 1u);
  EXPECT_EQ(m.Items[0].ID, tile.ID);
  EXPECT_EQ(m.Items[0].URL, tile.URL);
  EXPECT_EQ(m.Items[0].DurationSec, 6);

  // With a layout the screen's slot wins over a zone winner ...
  model::Slot slot;
  slot.ID = "slot_1";
  slot.TenantID = org.ID;
  slot.GroupID = g.ID;
  // Spans one cell; the slot's position is left at its default, like the node's.
  slot.RowSpan = slot.ColSpan = 1;
  slot.ContentID = single.ID;
  slot.CreatedAt = clock.fn()();
  store().ReplaceSlots(org.ID, g.ID, {slot});
  m = builderOf(harness()).build(org.ID, zone.ID, node.ID).manifest;
  ASSERT_EQ(m.Items.size(), 1u);
  // The zone's assignment is still active at this point, so the layout has displaced it.
  EXPECT_EQ(m.Items[0].ID, single.ID);

  // ... but not over a winner aimed at the group itself.
  auto onGroup = assign("group", g.ID, 0);
  store().DeleteAssignment(onGroup.ID);
  onGroup.PlaylistID = p.ID;
  store().CreateAssignment(onGroup);
  m = builderOf(harness()).build(org.ID, zone.ID, node.ID).manifest;
  ASSERT_EQ(m.Items.size(), 1u);
  // The group's playlist lists the wide image, so the tile shows again although the slot is still
  // saved.
  EXPECT_EQ(m.Items[0].ID, tile.ID);
}

TEST_P(ScreenManifestTest, ManifestRoute) {
  zone.Room = model::Room{"room_1", "Fjord", 0};
  model::Booking b;
  b.ID = "bk_1";
  b.Start = at("2026-12-18T13:00:00Z");
  b.End = at("2026-12-18T14:00:00Z");
  zone.Bookings = {b};
  store().UpsertZone(zone);
  auto res = client().get("/api/v1/nodes/" + node.ID + "/manifest", nodeHeaders());
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  // Compared as raw text to fix member order, the kept fraction of a second and the closing
  // newline. The items are an empty list, not null, because there is neither a winner nor an
  // active playlist, and there is no config member while the node has none.
  EXPECT_EQ(res.body, R"({"protocol":1,"manifestVersion":4,"tenantId":")" + org.ID + R"(","zoneId":")" + zone.ID +
                          R"(","generatedAt":"2026-12-18T12:00:00.25Z","items":[],"room":{"id":"room_1","name":"Fjord"},)"
                          R"("bookings":[{"id":"bk_1","start":"2026-12-18T13:00:00Z","end":"2026-12-18T14:00:00Z"}]})"
                          "\n");

  // The screen's own configuration goes into the manifest.
  node.Config = {{"volume", json::Sorted(0.5)}};
  store().UpsertNode(node);
  auto withConfig = bodyOf(client().get("/api/v1/nodes/" + node.ID + "/manifest", nodeHeaders()));
  EXPECT_EQ(withConfig["config"]["volume"], 0.5);

  // A zone that cannot be read: no manifest.
  store().DeleteZone(org.ID, zone.ID);
  // The node still names the deleted zone, so its key is accepted and the failure comes from the
  // zone lookup.
  auto gone = client().get("/api/v1/nodes/" + node.ID + "/manifest", nodeHeaders());
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(errorOf(gone), "zone not found");
  EXPECT_THROW(builderOf(harness()).build(org.ID, zone.ID, node.ID), store::NotFound);

  // The zone is still gone, yet the answer is 401 and not 404: credentials are checked first.
  auto noKey = client().get("/api/v1/nodes/" + node.ID + "/manifest");
  EXPECT_EQ(noKey.status, 401);
  EXPECT_EQ(errorOf(noKey), "missing node credentials");
}

}  // namespace

// Supplies the store parameter; without an instantiation the TEST_P bodies above would not run.
VELORA_API_BOTH_STORES(ScreenManifestTest);

}  // namespace velora::api
