// Schedule windows and conflicts, and the ticker that reloads screens whose
// winning assignment changed: the window arithmetic on a fixed clock, then
// targets, time zones, conflicts and ticks over both stores.
#include <gtest/gtest.h>

#include <thread>

#include "api/people_test_support.hpp"

namespace velora::api {
namespace {

using testfix::ApiTest;
using testfix::makeOrg;

// Builds a recurring window. In days, 1 is Monday, 5 Friday and 6 Saturday, and an empty list
// means each day; an empty start means midnight and an empty end the end of the day. The fresh ID
// matters because the conflict check skips an assignment whose ID equals the candidate's.
model::Assignment sched(std::vector<std::int64_t> days, std::string start, std::string end) {
  model::Assignment a;
  a.ID = newID("asn");
  a.Days = std::move(days);
  a.StartTime = std::move(start);
  a.EndTime = std::move(end);
  return a;
}
// Builds a single span from local times that carry no offset. With tz left empty the span is read
// in the time zone of the screen, so the same text can name different instants on two screens.
model::Assignment oneOff(std::string startAt, std::string endAt, std::string tz = "") {
  model::Assignment a;
  a.ID = newID("asn");
  a.StartAt = std::move(startAt);
  a.EndAt = std::move(endAt);
  a.Timezone = std::move(tz);
  return a;
}
// Works on its own copy, so it can wrap a sched() call directly. An empty bound leaves that side
// open, and both dates count as part of the range.
model::Assignment dated(model::Assignment a, std::string from, std::string to) {
  a.StartDate = std::move(from);
  a.EndDate = std::move(to);
  return a;
}
// Dereferences the parse result unchecked, so pass only well-formed literals.
timeutil::Instant at(const char* rfc3339) { return *timeutil::parseRFC3339(rfc3339); }
date::year_month_day day(int y, unsigned m, unsigned d) { return date::year(y) / date::month(m) / date::day(d); }

// Monday 2026-12-14, 08:00 UTC.
const timeutil::Instant kMonday = at("2026-12-14T08:00:00Z");

// Minutes count from midnight: 09:30 gives 9 * 60 + 30 = 570. A malformed text gives 0, the same
// as midnight, so a caller cannot tell the two apart from the result.
TEST(ScheduleWindows, MinuteOf) {
  EXPECT_EQ(Server::minuteOf("09:30"), 570);
  EXPECT_EQ(Server::minuteOf("23:59"), 1439);
  for (const char* bad : {"24:00", "9:30", "09:60", "", "09:3", "ab:cd"}) EXPECT_EQ(Server::minuteOf(bad), 0) << bad;
}

// A range is a pair of minutes of the day, with 1440 as the end of the day. A window whose end
// lies before its start is split over two days: Friday 22:00 to 02:00 gives 1320 to 1440 on Friday
// and 0 to 120 on Saturday, although Saturday is not a listed day.
TEST(ScheduleWindows, RangesOfOneDay) {
  using R = std::vector<Server::dayRange>;
  // The weekdays matter to the cases: the 14th is a Monday, matching day 1, and the 18th is a
  // Friday, whose late window carries over into Saturday the 19th.
  const auto mon = day(2026, 12, 14), tue = day(2026, 12, 15), thu = day(2026, 12, 17), fri = day(2026, 12, 18),
             sat = day(2026, 12, 19);
  struct Case {
    const char* name;
    model::Assignment a;
    date::year_month_day d;
    // Vectors compare in order, so a day with both parts must give its own evening part first and
    // the part carried from the day before second.
    R want;
  };
  const Case cases[] = {
      {"all day, every day", sched({}, "", ""), tue, R{{0, 1440}}},
      {"listed weekday", sched({1}, "09:00", "17:00"), mon, R{{540, 1020}}},
      {"other weekday", sched({1}, "09:00", "17:00"), tue, R{}},
      {"start alone runs to midnight", sched({}, "09:00", ""), tue, R{{540, 1440}}},
      {"end alone starts at midnight", sched({}, "", "06:00"), tue, R{{0, 360}}},
      {"past midnight, evening part", sched({5}, "22:00", "02:00"), fri, R{{1320, 1440}}},
      {"past midnight, carried part", sched({5}, "22:00", "02:00"), sat, R{{0, 120}}},
      {"past midnight, neither day", sched({5}, "22:00", "02:00"), thu, R{}},
      {"ending at midnight carries nothing", sched({}, "22:00", "00:00"), tue, R{{1320, 1440}}},
      {"before the start date", dated(sched({}, "", ""), "2026-12-15", ""), mon, R{}},
      {"end date is inclusive", dated(sched({}, "", ""), "", "2026-12-14"), mon, R{{0, 1440}}},
      {"after the end date", dated(sched({}, "", ""), "", "2026-12-14"), tue, R{}},
      // The date bounds are the day's own, also for the part carried over.
      {"carried part on the first date", dated(sched({}, "22:00", "02:00"), "2026-12-19", ""), sat,
       R{{1320, 1440}, {0, 120}}},
      {"nothing the day before the first date", dated(sched({}, "22:00", "02:00"), "2026-12-19", ""), fri, R{}},
  };
  for (const auto& c : cases) EXPECT_EQ(Server::windowRanges(c.d, c.a), c.want) << c.name;
}

TEST(ScheduleWindows, IntervalsInTheScreensZone) {
  const auto* tokyo = timeutil::findZone("Asia/Tokyo");
  // 08:00 UTC is 17:00 on Monday in Tokyo: Mondays from today on, 60 days.
  auto weekly = Server::intervalsFrom(tokyo, kMonday, sched({1}, "09:00", "10:00"));
  // Nine Mondays run from 14 December to 8 February, which is 56 days ahead; the next one is 63
  // days ahead and falls outside. The first interval counts although it ended at 01:00 UTC, seven
  // hours before the given instant: expansion starts with the local day, not with the current
  // time.
  ASSERT_EQ(weekly.size(), 9u);
  EXPECT_EQ(weekly[0], (Server::interval{at("2026-12-14T00:00:00Z"), at("2026-12-14T01:00:00Z")}));
  EXPECT_EQ(weekly[8].start, at("2027-02-08T00:00:00Z"));

  // A one-off span is read in its own zone when it has one, else in the
  // screen's; it is the only interval wherever it lies.
  auto local = Server::intervalsFrom(tokyo, kMonday, oneOff("2020-01-01T09:00", "2020-01-01T10:00"));
  // Checked with ASSERT because the next line indexes the vector.
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0].start, at("2020-01-01T00:00:00Z"));
  auto own = Server::intervalsFrom(tokyo, kMonday, oneOff("2020-01-01T09:00", "2020-01-01T10:00", "Asia/Dubai"));
  // Dubai is four hours ahead of UTC, so 09:00 there is 05:00 UTC, where Tokyo's 09:00 is midnight
  // UTC. The span's own zone therefore wins over the one passed in.
  EXPECT_EQ(own[0].start, at("2020-01-01T05:00:00Z"));
  // An unloadable zone of its own falls back to the screen's.
  auto unknown = Server::intervalsFrom(tokyo, kMonday, oneOff("2020-01-01T09:00", "2020-01-01T10:00", "Mars/Base"));
  EXPECT_EQ(unknown[0].start, at("2020-01-01T00:00:00Z"));
}

// Intervals are half-open, so one may start at the minute another ends. A recurring window is
// expanded over a limited number of days, which is why a one-off 63 days ahead meets no weekly
// interval, while two one-offs are compared directly even when both lie in the past.
TEST(ScheduleWindows, Overlaps) {
  const auto* utc = timeutil::findZone("UTC");
  struct Case {
    const char* name;
    model::Assignment a, b;
    bool want;
  };
  const Case cases[] = {
      {"overlapping hours", sched({1}, "09:00", "17:00"), sched({1}, "16:00", "18:00"), true},
      {"touching hours", sched({1}, "09:00", "17:00"), sched({1}, "17:00", "18:00"), false},
      {"different weekdays", sched({1}, "09:00", "17:00"), sched({2}, "09:00", "17:00"), false},
      {"past midnight into the next day", sched({5}, "22:00", "02:00"), sched({6}, "01:00", "03:00"), true},
      {"past midnight, same day early", sched({5}, "22:00", "02:00"), sched({5}, "01:00", "03:00"), false},
      {"dates that do not meet", dated(sched({}, "09:00", "10:00"), "", "2026-12-20"),
       dated(sched({}, "09:00", "10:00"), "2026-12-21", ""), false},
      {"dates that meet on one day", dated(sched({}, "09:00", "10:00"), "", "2026-12-21"),
       dated(sched({}, "09:00", "10:00"), "2026-12-21", ""), true},
      // Monday 2027-01-11 is 28 days ahead; Monday 2027-02-15 is 63.
      {"one-off within 60 days", oneOff("2027-01-11T10:00", "2027-01-11T11:00"), sched({1}, "09:00", "17:00"), true},
      {"one-off beyond 60 days", oneOff("2027-02-15T10:00", "2027-02-15T11:00"), sched({1}, "09:00", "17:00"), false},
      {"one-off spans in the past", oneOff("2020-03-01T10:00", "2020-03-01T12:00"),
       oneOff("2020-03-01T11:00", "2020-03-01T13:00"), true},
      {"one-off spans touching", oneOff("2020-03-01T10:00", "2020-03-01T12:00"),
       oneOff("2020-03-01T12:00", "2020-03-01T13:00"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Server::schedulesOverlap(utc, kMonday, c.a, c.b), c.want) << c.name;
    // The answer must not depend on the order of the arguments, since either of two clashing
    // schedules may be the one saved first.
    EXPECT_EQ(Server::schedulesOverlap(utc, kMonday, c.b, c.a), c.want) << c.name << " (swapped)";
  }
}

// Records written straight into the store: one organisation with a zone at
// a Tokyo location, a zone without a location, screens in each and one
// without a zone.
class ScheduleTest : public ApiTest {
 protected:
  // The tests call the server object's methods directly and send no requests.
  bool serveOnSetUp() const override { return false; }
  void SetUp() override {
    ApiTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the store is used.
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
    // Three different paths to a time zone: scr_1 gets Tokyo through its zone's location, scr_2
    // has a zone without a location, and scr_3 has no zone at all. The manifest versions differ so
    // that a reload event shows whose version it carries.
    addNode("scr_1", "zone_tokyo", "grp_1", 3);
    addNode("scr_2", "zone_plain", "", 5);
    addNode("scr_3", "", "");
    // The quotes and angle brackets in the name are there for the conflict message test, which
    // expects the quotes escaped and the brackets left alone.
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
  // Writes the assignment to the store, so later checks and ticks see it. The copy returned keeps
  // the ID given by sched() or oneOff(), which tests use to recognise the winner or the conflict.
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
  // Fills in the target without writing anything: this is the candidate handed to the conflict
  // check, not one of the stored assignments it is compared with.
  model::Assignment aimed(model::Assignment a, const std::string& kind, const std::string& target) {
    a.OrgID = org.ID;
    a.PlaylistID = "pl_lobby";
    a.TargetType = kind;
    a.TargetID = target;
    return a;
  }
  std::vector<std::string> ids(const std::vector<model::Node>& ns) {
    std::vector<std::string> out;
    for (const auto& n : ns) out.push_back(n.ID);
    return out;
  }
  // "YYYY-MM-DD" of the first Monday at least a week ahead of the clock.
  std::string mondayAhead() {
    // Skips seven days and then at most six more, so the date lies 7 to 13 days ahead, well within
    // the span over which weekly windows are expanded. From Wednesday 16 December it goes to the
    // 23rd and then on to Monday the 28th.
    auto d = date::floor<date::days>(clock().now().tp) + date::days(7);
    while (date::weekday(d) != date::Monday) d += date::days(1);
    date::year_month_day ymd(d);
    return fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
  }
  // The clock's UTC minute plus an offset as "YYYY-MM-DDTHH:MM".
  std::string utcMinute(std::chrono::minutes offset) {
    // Seconds are cut off, so the result can lie up to a minute before the exact offset. The text
    // is in UTC but does not say so: pass "UTC" as the span's zone, or a Tokyo screen would read
    // it as nine hours earlier.
    auto t = date::floor<std::chrono::minutes>((clock().now() + offset).tp);
    return date::format("%Y-%m-%dT%H:%M", t);
  }

  // The second organisation owns no zones or screens; it shows that lookups and conflicts stay
  // within one tenant.
  model::Organization org, other;
};

TEST_P(ScheduleTest, TargetsAndTimeZones) {
  using V = std::vector<std::string>;
  // For "org" the target ID plays no part, hence the arbitrary text.
  EXPECT_EQ(ids(srv().screensForTarget(org.ID, "org", "whatever")), (V{"scr_1", "scr_2", "scr_3"}));
  EXPECT_EQ(ids(srv().screensForTarget(org.ID, "zone", "zone_tokyo")), (V{"scr_1"}));
  EXPECT_EQ(ids(srv().screensForTarget(org.ID, "group", "grp_1")), (V{"scr_1"}));
  EXPECT_EQ(ids(srv().screensForTarget(org.ID, "screen", "scr_2")), (V{"scr_2"}));
  EXPECT_EQ(ids(srv().screensForTarget(org.ID, "location", "loc_tokyo")), (V{"scr_1"}));
  // An unknown kind covers nothing, even when the ID is that of an existing screen.
  EXPECT_TRUE(srv().screensForTarget(org.ID, "tag", "scr_1").empty());
  EXPECT_TRUE(srv().screensForTarget(other.ID, "zone", "zone_tokyo").empty());

  auto tz = [&](const std::string& id) { return srv().screenLocation(org.ID, store().GetNode(org.ID, id)); };
  EXPECT_EQ(tz("scr_1"), "Asia/Tokyo");
  // A zone without a location and a screen without a zone both fall back to UTC rather than
  // failing.
  EXPECT_EQ(tz("scr_2"), "UTC");
  EXPECT_EQ(tz("scr_3"), "UTC");
}

TEST_P(ScheduleTest, ConflictsOnlyOnSharedScreens) {
  auto existing = stored(sched({1}, "09:00", "17:00"), "zone", "zone_tokyo");
  auto later = sched({1}, "16:00", "18:00");

  // The hours overlap from 16:00 to 17:00, but zone_plain holds only scr_2 and the stored
  // assignment plays only on scr_1, so no screen is shared.
  EXPECT_FALSE(srv().findScheduleConflict(org.ID, aimed(later, "zone", "zone_plain")));
  const std::vector<std::pair<std::string, std::string>> sharing = {
      {"org", org.ID}, {"screen", "scr_1"}, {"location", "loc_tokyo"}};
  // Each of these targets reaches scr_1 by a different route, which is enough for a conflict.
  for (const auto& [kind, target] : sharing) {
    auto found = srv().findScheduleConflict(org.ID, aimed(later, kind, target));
    ASSERT_TRUE(found) << kind;
    EXPECT_EQ(found->ID, existing.ID);
  }
  // Touching windows, no schedule, or paused: nothing to refuse.
  EXPECT_FALSE(srv().findScheduleConflict(org.ID, aimed(sched({1}, "17:00", "18:00"), "org", org.ID)));
  auto plain = aimed(sched({}, "", ""), "org", org.ID);
  plain.Timezone = "Asia/Dubai";  // a time zone alone is no schedule
  EXPECT_FALSE(srv().findScheduleConflict(org.ID, plain));
  auto paused = aimed(later, "org", org.ID);
  paused.Paused = true;
  EXPECT_FALSE(srv().findScheduleConflict(org.ID, paused));
  // The assignment never conflicts with itself.
  EXPECT_FALSE(srv().findScheduleConflict(org.ID, existing));

  // Another organisation's schedules never count.
  EXPECT_FALSE(srv().findScheduleConflict(other.ID, aimed(later, "org", other.ID)));

  // Paused or unscheduled assignments never block.
  store().SetAssignmentPaused(existing.ID, true);
  // Covers each screen of the organisation at all hours, yet has no schedule, so it must not count
  // as a conflict. The only scheduled assignment has just been paused.
  stored(sched({}, "", ""), "org", org.ID);
  EXPECT_FALSE(srv().findScheduleConflict(org.ID, aimed(later, "org", org.ID)));
}

TEST_P(ScheduleTest, EachSharedScreenJudgesInItsOwnZone) {
  // 09:00 to 10:00 UTC on a Monday, against a weekly Monday 09:00 to 10:00
  // local: apart in Tokyo (00:00 to 01:00 UTC), together on a UTC screen.
  const std::string monday = mondayAhead();
  stored(oneOff(monday + "T09:00", monday + "T10:00", "UTC"), "org", org.ID);
  auto weekly = sched({1}, "09:00", "10:00");
  EXPECT_FALSE(srv().findScheduleConflict(org.ID, aimed(weekly, "screen", "scr_1")));
  EXPECT_TRUE(srv().findScheduleConflict(org.ID, aimed(weekly, "screen", "scr_2")));
  // Across the organisation scr_1 is clear and scr_2 clashes; one clashing screen is enough to
  // refuse the whole target.
  EXPECT_TRUE(srv().findScheduleConflict(org.ID, aimed(weekly, "org", org.ID)));
}

TEST_P(ScheduleTest, ConflictMessageNamesThePlaylist) {
  // Need not be stored: the message uses only its playlist ID to look up the name.
  auto a = aimed(sched({}, "", ""), "org", org.ID);
  EXPECT_EQ(srv().scheduleConflictMessage(org.ID, a),
            "this overlaps a schedule already set for \"Lobby \\\"east\\\" <1>\" — choose another time, or change "
            "that schedule first");
  // When the playlist cannot be read, the message shows its ID in place of the name.
  a.PlaylistID = "pl_gone";
  EXPECT_EQ(srv().scheduleConflictMessage(org.ID, a),
            "this overlaps a schedule already set for \"pl_gone\" — choose another time, or change that schedule "
            "first");
}

// Follows the winner on scr_1 through four states: zone-wide at first, the one-off once it opens,
// zone-wide again after the one-off is deleted, then unchanged. A reload is expected only at the
// two changes.
TEST_P(ScheduleTest, TickReloadsScreensWhoseWinnerChanged) {
  // Subscribed before the first tick, so that an event published too early would be caught.
  auto q1 = srv().Hub->Subscribe("scr_1");
  auto q2 = srv().Hub->Subscribe("scr_2");
  auto q3 = srv().Hub->Subscribe("scr_3");
  // Empties the queue, so each check sees only what was published since the one before.
  auto drained = [](const hub::QueuePtr& q) {
    std::vector<hub::Event> out;
    while (auto e = q->tryPop()) out.push_back(*e);
    return out;
  };
  auto zoneWide = stored(sched({}, "", ""), "zone", "zone_tokyo");
  // Opens on scr_1 in an hour, closes in two (the span's own zone is UTC).
  auto later = stored(oneOff(utcMinute(std::chrono::minutes(60)), utcMinute(std::chrono::minutes(120)), "UTC"),
                      "screen", "scr_1");
  // On scr_1 the zone-wide assignment still wins over this one. On scr_2 this is the winner
  // throughout, so that queue must stay empty even when the clock moves.
  stored(sched({}, "", ""), "org", org.ID);  // plays on every screen

  // The first look only records.
  srv().scheduleTick();
  EXPECT_TRUE(drained(q1).empty());
  EXPECT_TRUE(drained(q2).empty());
  {
    // The map is read under its mutex, and the enclosing block releases the lock before the next
    // tick runs on this thread.
    std::lock_guard lk(srv().schedMu);
    EXPECT_EQ(srv().schedSeen.at("scr_1"), zoneWide.ID);
    EXPECT_FALSE(srv().schedSeen.contains("scr_3"));  // no zone: passed over
  }
  srv().scheduleTick();
  EXPECT_TRUE(drained(q1).empty());

  // 90 minutes falls inside the span that opens after 60 and closes after 120, so the one-off now
  // wins on scr_1.
  clock().advance(std::chrono::minutes(90));
  srv().scheduleTick();
  auto events = drained(q1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Name, "reload");
  // The version is the one scr_1 was given in SetUp; a tick passes it on and does not raise it.
  EXPECT_EQ(events[0].Data, R"({"manifestVersion":3})");
  EXPECT_TRUE(drained(q2).empty());

  // A deleted winner hands over at the next look.
  store().DeleteAssignment(later.ID);
  srv().scheduleTick();
  // The clock has not moved since the last tick, so this reload comes from the deletion and not
  // from the span closing.
  EXPECT_EQ(drained(q1).size(), 1u);
  srv().scheduleTick();
  EXPECT_TRUE(drained(q1).empty());
  EXPECT_TRUE(drained(q3).empty());
  {
    std::lock_guard lk(srv().schedMu);
    EXPECT_EQ(srv().schedSeen.at("scr_1"), zoneWide.ID);
  }

  // A screen added later is recorded before it is told anything.
  addNode("scr_4", "zone_plain", "");
  auto q4 = srv().Hub->Subscribe("scr_4");
  srv().scheduleTick();
  EXPECT_TRUE(drained(q4).empty());
}

TEST_P(ScheduleTest, TickerLooksEachPeriodAndStops) {
  stored(sched({}, "", ""), "org", org.ID);
  // The short period makes the ticker look many times within the deadline below.
  std::jthread ticker([this](std::stop_token st) { srv().RunScheduleTicker(st, std::chrono::milliseconds(20)); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool looked = false;
  // Polls instead of sleeping for a fixed time, so a slow machine gets up to five seconds and a
  // fast one finishes early. The lock is taken after the sleep and dropped at the end of each
  // pass, which leaves the ticker room to record its winners.
  while (!looked && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lk(srv().schedMu);
    looked = srv().schedSeen.contains("scr_2");
  }
  EXPECT_TRUE(looked);
  const auto asked = std::chrono::steady_clock::now();
  ticker.request_stop();
  // Joining inside the measured time shows that the loop has really ended, not merely been asked
  // to.
  ticker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));

  // A long period does not hold up a stop either.
  std::jthread idle([this](std::stop_token st) { srv().RunScheduleTicker(st); });
  const auto started = std::chrono::steady_clock::now();
  // The stop may come before the new thread has begun to wait. That is fine, because a stop token
  // remembers the request and the wait then returns at once.
  idle.request_stop();
  idle.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
}

}  // namespace

// The TEST_P cases run only through this instantiation; the ScheduleWindows tests are plain TESTs
// that need no store and run once.
VELORA_API_BOTH_STORES(ScheduleTest);

}  // namespace velora::api
