// Schedule conflicts and the ticker that reloads screens whose winning
// assignment changed: targets, time zones, conflicts and ticks over both
// stores (the window arithmetic itself is in schedule_math_test.cpp).
#include <gtest/gtest.h>

#include <thread>

#include "api/people_test_support.hpp"
#include "v1rules/schedule_test_support.hpp"
#include "v1rules/schedule_ticker.hpp"
#include "v1rules/screen_manifest.hpp"

namespace velora::v1rules {
namespace {

namespace testfix = api::testfix;
using api::newSecret;

using testfix::ApiTest;
using testfix::makeOrg;

using testsched::oneOff;
using testsched::sched;

// Records written straight into the store: one organisation with a zone at
// a Tokyo location, a zone without a location, screens in each and one
// without a zone.
class ScheduleTest : public ApiTest {
 protected:
  bool serveOnSetUp() const override { return false; }
  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    org = makeOrg(store(), clock(), "A");
    other = makeOrg(store(), clock(), "B");
    model::Location loc;
    loc.ID = "loc_tokyo";
    loc.OrgID = org.ID;
    loc.Name = "Tokyo";
    loc.Timezone = "Asia/Tokyo";
    loc.CreatedAt = clock().now();
    store().CreateLocation(loc);
    store().UpsertZone({.ID = "zone_tokyo", .TenantID = org.ID, .Name = "Tokyo", .LocationID = "loc_tokyo"});
    store().UpsertZone({.ID = "zone_plain", .TenantID = org.ID, .Name = "Plain"});
    addNode("scr_1", "zone_tokyo", "grp_1", 3);
    addNode("scr_2", "zone_plain", "", 5);
    addNode("scr_3", "", "");
    addPlaylist("pl_lobby", R"(Lobby "east" <1>)");
  }
  void addNode(const std::string& id, const std::string& zoneID, const std::string& groupID, std::int64_t version = 0) {
    model::Node n;
    n.ID = id;
    n.TenantID = org.ID;
    n.Key = newSecret();
    n.Name = id;
    n.ZoneID = zoneID;
    n.GroupID = groupID;
    n.ManifestVersion = version;
    n.Enabled = true;
    n.CreatedAt = clock().now();
    store().UpsertNode(n);
  }
  void addPlaylist(const std::string& id, const std::string& name) {
    model::Playlist p;
    p.ID = id;
    p.TenantID = org.ID;
    p.Name = name;
    p.CreatedAt = p.UpdatedAt = clock().now();
    store().SavePlaylist(p);
  }
  model::Assignment stored(model::Assignment a, const std::string& kind, const std::string& target,
                           const std::string& playlist = "pl_lobby") {
    a.OrgID = org.ID;
    a.PlaylistID = playlist;
    a.TargetType = kind;
    a.TargetID = target;
    a.CreatedAt = clock().now();
    store().CreateAssignment(a);
    return a;
  }
  model::Assignment aimed(model::Assignment a, const std::string& kind, const std::string& target) {
    a.OrgID = org.ID;
    a.PlaylistID = "pl_lobby";
    a.TargetType = kind;
    a.TargetID = target;
    return a;
  }
  // The ticker over the server's store and hub, judging winners as the
  // screens' manifests do.
  ScheduleTicker::Winner winner() {
    return [this](const std::string& tenantID, const model::Node& n, const std::string& locationID) {
      return resolveAssignment(*srv().store(), srv().clock(), tenantID, n.ID, n.GroupID, n.ZoneID, locationID);
    };
  }
  std::vector<std::string> ids(const std::vector<model::Node>& ns) {
    std::vector<std::string> out;
    for (const auto& n : ns) out.push_back(n.ID);
    return out;
  }
  // "YYYY-MM-DD" of the first Monday at least a week ahead of the clock.
  std::string mondayAhead() {
    auto d = date::floor<date::days>(clock().now().tp) + date::days(7);
    while (date::weekday(d) != date::Monday) d += date::days(1);
    date::year_month_day ymd(d);
    return fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
  }
  // The clock's UTC minute plus an offset as "YYYY-MM-DDTHH:MM".
  std::string utcMinute(std::chrono::minutes offset) {
    auto t = date::floor<std::chrono::minutes>((clock().now() + offset).tp);
    return date::format("%Y-%m-%dT%H:%M", t);
  }

  model::Organization org, other;
};

TEST_P(ScheduleTest, TargetsAndTimeZones) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(screensForTarget(store(), org.ID, "org", "whatever")), (V{"scr_1", "scr_2", "scr_3"}));
  EXPECT_EQ(ids(screensForTarget(store(), org.ID, "zone", "zone_tokyo")), (V{"scr_1"}));
  EXPECT_EQ(ids(screensForTarget(store(), org.ID, "group", "grp_1")), (V{"scr_1"}));
  EXPECT_EQ(ids(screensForTarget(store(), org.ID, "screen", "scr_2")), (V{"scr_2"}));
  EXPECT_EQ(ids(screensForTarget(store(), org.ID, "location", "loc_tokyo")), (V{"scr_1"}));
  EXPECT_TRUE(screensForTarget(store(), org.ID, "tag", "scr_1").empty());
  EXPECT_TRUE(screensForTarget(store(), other.ID, "zone", "zone_tokyo").empty());

  auto tz = [&](const std::string& id) { return screenLocation(store(), org.ID, store().GetNode(org.ID, id)); };
  EXPECT_EQ(tz("scr_1"), "Asia/Tokyo");
  EXPECT_EQ(tz("scr_2"), "UTC");
  EXPECT_EQ(tz("scr_3"), "UTC");
}

TEST_P(ScheduleTest, ConflictsOnlyOnSharedScreens) {
  auto existing = stored(sched({1}, "09:00", "17:00"), "zone", "zone_tokyo");
  auto later = sched({1}, "16:00", "18:00");

  EXPECT_FALSE(findScheduleConflict(store(), srv().clock()(), org.ID, aimed(later, "zone", "zone_plain")));
  const std::vector<std::pair<std::string, std::string>> sharing = {
      {"org", org.ID}, {"screen", "scr_1"}, {"location", "loc_tokyo"}};
  for (const auto& [kind, target] : sharing) {
    auto found = findScheduleConflict(store(), srv().clock()(), org.ID, aimed(later, kind, target));
    ASSERT_TRUE(found) << kind;
    EXPECT_EQ(found->ID, existing.ID);
  }
  // Touching windows, no schedule, or paused: nothing to refuse.
  EXPECT_FALSE(
      findScheduleConflict(store(), srv().clock()(), org.ID, aimed(sched({1}, "17:00", "18:00"), "org", org.ID)));
  auto plain = aimed(sched({}, "", ""), "org", org.ID);
  plain.Timezone = "Asia/Dubai";  // a time zone alone is no schedule
  EXPECT_FALSE(findScheduleConflict(store(), srv().clock()(), org.ID, plain));
  auto paused = aimed(later, "org", org.ID);
  paused.Paused = true;
  EXPECT_FALSE(findScheduleConflict(store(), srv().clock()(), org.ID, paused));
  // The assignment never conflicts with itself.
  EXPECT_FALSE(findScheduleConflict(store(), srv().clock()(), org.ID, existing));

  // Another organisation's schedules never count.
  EXPECT_FALSE(findScheduleConflict(store(), srv().clock()(), other.ID, aimed(later, "org", other.ID)));

  // Paused or unscheduled assignments never block.
  store().SetAssignmentPaused(existing.ID, true);
  stored(sched({}, "", ""), "org", org.ID);
  EXPECT_FALSE(findScheduleConflict(store(), srv().clock()(), org.ID, aimed(later, "org", org.ID)));
}

// A check among 1,000 scheduled assignments over 1,000 screens reads the
// screens and zones once, not once per other assignment: it ends in a
// moment, where a listing per assignment takes many seconds.
TEST_P(ScheduleTest, ACheckAmongAThousandAssignmentsReadsTheScreensOnce) {
  if (!harness().pg()) GTEST_SKIP() << "the fleet is written in one statement each on PostgreSQL";
  auto db = harness().pg()->db();
  db->exec("INSERT INTO nodes (id, tenant_id, key, name, role, zone_id, group_id, created_at) "
           "SELECT 'scr_f' || i, $1, 'key' || i, 'fleet', 'player', "
           "CASE WHEN i % 2 = 0 THEN 'zone_tokyo' ELSE 'zone_plain' END, 'grp_' || (i % 10), now() "
           "FROM generate_series(1, 1000) i",
           {org.ID});
  // Tuesday windows of seven schedules on screens, zones, the location,
  // groups and the whole organisation: none meets a Monday window.
  db->exec("INSERT INTO assignments (id, org_id, playlist_id, target_type, target_id, days, start_time, end_time) "
           "SELECT 'asg_f' || i, $1, 'pl_lobby', "
           "(ARRAY['screen', 'zone', 'location', 'group', 'org'])[i % 5 + 1], "
           "(ARRAY['scr_f' || i, CASE WHEN i % 2 = 0 THEN 'zone_tokyo' ELSE 'zone_plain' END, 'loc_tokyo', "
           "       'grp_' || (i % 10), $1])[i % 5 + 1], "
           "ARRAY['2'], make_time(8 + i % 7, 0, 0), make_time(9 + i % 7, 0, 0) FROM generate_series(1, 1000) i",
           {org.ID});
  const auto monday = aimed(sched({1}, "09:00", "10:00"), "org", org.ID);
  // Measured against one listing of the screens and zones in the same run,
  // so that a loaded machine slows both: a check takes a few listings' time,
  // where one listing per other assignment would take a thousand.
  auto elapsed = [](auto f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::steady_clock::now() - start;
  };
  auto oneListing = elapsed([&] { screensForTarget(store(), org.ID, "org", org.ID); });
  for (int i = 0; i < 2; ++i)
    oneListing = std::min(oneListing, elapsed([&] { screensForTarget(store(), org.ID, "org", org.ID); }));
  auto timed = [&](const model::Assignment& a) {
    std::optional<model::Assignment> found;
    const auto took = elapsed([&] { found = findScheduleConflict(store(), srv().clock()(), org.ID, a); });
    EXPECT_LT(took, 50 * oneListing + std::chrono::milliseconds(200))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, one listing "
        << std::chrono::duration_cast<std::chrono::milliseconds>(oneListing).count() << " ms";
    return found;
  };
  EXPECT_FALSE(timed(monday));
  // One Monday window on the last screen: found, through the screen
  // itself and through its zone; the other zone's screens stay clear.
  auto clash = stored(sched({1}, "09:30", "10:30"), "screen", "scr_f1000");
  auto found = timed(monday);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, clash.ID);
  auto onZone = timed(aimed(sched({1}, "09:00", "10:00"), "zone", "zone_tokyo"));
  ASSERT_TRUE(onZone);
  EXPECT_EQ(onZone->ID, clash.ID);
  EXPECT_FALSE(timed(aimed(sched({1}, "09:00", "10:00"), "zone", "zone_plain")));
}

TEST_P(ScheduleTest, EachSharedScreenJudgesInItsOwnZone) {
  // 09:00 to 10:00 UTC on a Monday, against a weekly Monday 09:00 to 10:00
  // local: apart in Tokyo (00:00 to 01:00 UTC), together on a UTC screen.
  const std::string monday = mondayAhead();
  stored(oneOff(monday + "T09:00", monday + "T10:00", "UTC"), "org", org.ID);
  auto weekly = sched({1}, "09:00", "10:00");
  EXPECT_FALSE(findScheduleConflict(store(), srv().clock()(), org.ID, aimed(weekly, "screen", "scr_1")));
  EXPECT_TRUE(findScheduleConflict(store(), srv().clock()(), org.ID, aimed(weekly, "screen", "scr_2")));
  EXPECT_TRUE(findScheduleConflict(store(), srv().clock()(), org.ID, aimed(weekly, "org", org.ID)));
}

TEST_P(ScheduleTest, ConflictMessageNamesThePlaylist) {
  auto a = aimed(sched({}, "", ""), "org", org.ID);
  EXPECT_EQ(scheduleConflictMessage(store(), org.ID, a),
            "this overlaps a schedule already set for \"Lobby \\\"east\\\" <1>\" — choose another time, or change "
            "that schedule first");
  a.PlaylistID = "pl_gone";
  EXPECT_EQ(scheduleConflictMessage(store(), org.ID, a),
            "this overlaps a schedule already set for \"pl_gone\" — choose another time, or change that schedule "
            "first");
}

TEST_P(ScheduleTest, TickReloadsScreensWhoseWinnerChanged) {
  auto q1 = srv().hub()->Subscribe("scr_1");
  auto q2 = srv().hub()->Subscribe("scr_2");
  auto q3 = srv().hub()->Subscribe("scr_3");
  auto drained = [](const hub::QueuePtr& q) {
    std::vector<hub::Event> out;
    while (auto e = q->tryPop()) out.push_back(*e);
    return out;
  };
  auto zoneWide = stored(sched({}, "", ""), "zone", "zone_tokyo");
  // Opens on scr_1 in an hour, closes in two (the span's own zone is UTC).
  auto later = stored(oneOff(utcMinute(std::chrono::minutes(60)), utcMinute(std::chrono::minutes(120)), "UTC"),
                      "screen", "scr_1");
  stored(sched({}, "", ""), "org", org.ID);  // plays on every screen
  ScheduleTicker ticker(srv().store(), srv().hub(), winner());

  // The first look only records.
  ticker.scheduleTick();
  EXPECT_TRUE(drained(q1).empty());
  EXPECT_TRUE(drained(q2).empty());
  EXPECT_EQ(ticker.lastWinner("scr_1"), zoneWide.ID);
  EXPECT_FALSE(ticker.lastWinner("scr_3"));  // no zone: passed over
  ticker.scheduleTick();
  EXPECT_TRUE(drained(q1).empty());

  clock().advance(std::chrono::minutes(90));
  ticker.scheduleTick();
  auto events = drained(q1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Name, "reload");
  EXPECT_EQ(events[0].Data, R"({"manifestVersion":3})");
  EXPECT_TRUE(drained(q2).empty());

  // A deleted winner hands over at the next look.
  store().DeleteAssignment(later.ID);
  ticker.scheduleTick();
  EXPECT_EQ(drained(q1).size(), 1u);
  ticker.scheduleTick();
  EXPECT_TRUE(drained(q1).empty());
  EXPECT_TRUE(drained(q3).empty());
  EXPECT_EQ(ticker.lastWinner("scr_1"), zoneWide.ID);

  // A screen added later is recorded before it is told anything.
  addNode("scr_4", "zone_plain", "");
  auto q4 = srv().hub()->Subscribe("scr_4");
  ticker.scheduleTick();
  EXPECT_TRUE(drained(q4).empty());
}

// What the screens were told is the store's: a ticker that takes over (as
// another process does when it takes the lead) tells the change that fell
// between the last look of the one before and its own first, and looks that
// meet tell each change once.
TEST_P(ScheduleTest, ATickerThatTakesOverTellsTheChangeItDidNotSee) {
  auto q1 = srv().hub()->Subscribe("scr_1");
  auto q2 = srv().hub()->Subscribe("scr_2");
  auto count = [](const hub::QueuePtr& q) {
    std::size_t n = 0;
    while (q->tryPop()) ++n;
    return n;
  };
  auto base = stored(sched({}, "", ""), "org", org.ID);
  {
    ScheduleTicker before(srv().store(), srv().hub(), winner());
    before.scheduleTick();
  }
  auto above = stored(sched({}, "", ""), "zone", "zone_tokyo");
  ScheduleTicker after(srv().store(), srv().hub(), winner());
  after.scheduleTick();
  EXPECT_EQ(count(q1), 1u);  // zone_tokyo's screen: the new winner
  EXPECT_EQ(count(q2), 0u);
  EXPECT_EQ(after.lastWinner("scr_1"), above.ID);
  EXPECT_EQ(after.lastWinner("scr_2"), base.ID);

  // Rounds of a change and two tickers looking at once.
  ScheduleTicker other(srv().store(), srv().hub(), winner());
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    if (round % 2 == 0) {
      store().DeleteAssignment(above.ID);
    } else {
      above = stored(sched({}, "", ""), "zone", "zone_tokyo");
    }
    std::thread meeting([&] { other.scheduleTick(); });
    after.scheduleTick();
    meeting.join();
    EXPECT_EQ(count(q1), 1u);
    EXPECT_EQ(count(q2), 0u);
    EXPECT_EQ(after.lastWinner("scr_1"), round % 2 == 0 ? base.ID : above.ID);
  }
}

TEST_P(ScheduleTest, TickerLooksEachPeriodAndStops) {
  stored(sched({}, "", ""), "org", org.ID);
  ScheduleTicker looks(srv().store(), srv().hub(), winner());
  std::jthread ticker([&](std::stop_token st) { looks.RunScheduleTicker(st, std::chrono::milliseconds(20)); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool looked = false;
  while (!looked && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    looked = looks.lastWinner("scr_2").has_value();
  }
  EXPECT_TRUE(looked);
  const auto asked = std::chrono::steady_clock::now();
  ticker.request_stop();
  ticker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));

  // A long period does not hold up a stop either.
  ScheduleTicker waiting(srv().store(), srv().hub(), winner());
  std::jthread idle([&](std::stop_token st) { waiting.RunScheduleTicker(st); });
  const auto started = std::chrono::steady_clock::now();
  idle.request_stop();
  idle.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

}  // namespace

VELORA_API_BOTH_STORES(ScheduleTest);

}  // namespace velora::v1rules
