// Version-1 winners: schedule judgement at fixed instants, and the winner
// among the assignments on a screen's five targets (both stores).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/v1/manifest_test_support.hpp"
#include "v1rules/screen_manifest.hpp"

namespace velora::v1rules {
namespace {

using api::newID;
using api::v1::testmanifest::FixedClock;
using api::v1::testmanifest::paused;
using api::v1::testmanifest::ScreenManifestTest;
using api::v1::testmanifest::sched;

// 2026-12-18 is a Friday (weekday 5), 2026-12-19 a Saturday.
struct ActiveCase {
  // Printed when a row fails, since the loop over the cases names them in no other way.
  const char* what;
  model::Assignment a;
  // The location's zone, the one a schedule falls back on; a span's own zone travels in
  // a.Timezone.
  const char* tz;
  const char* now;
  bool active;
};

// A one-off assignment whose start and end are local wall-clock times, so the zone decides the
// instants. 10:00 to 11:00 in Europe/Oslo in December is 09:00Z to 10:00Z, which holds 09:30Z;
// read in New York it would be 15:00Z to 16:00Z.
model::Assignment span(std::string startAt, std::string endAt, std::string tz = "", std::vector<std::int64_t> days = {}) {
  model::Assignment a;
  a.StartAt = std::move(startAt);
  a.EndAt = std::move(endAt);
  a.Timezone = std::move(tz);
  a.Days = std::move(days);
  return a;
}

// The rows also fix the order of judgement: a span with two readable ends decides alone, while a
// half or unreadable one leaves the decision to days, dates and window. Pausing only counts when
// there is a schedule to pause.
TEST(AssignmentActiveNow, JudgesSchedulesAtFixedInstants) {
  // The weekday tested is that of the instant itself, not of the evening on which a window opened.
  // With day 5 and 22:00 to 02:00, Friday 01:00 and Friday 23:30 both play, but Saturday 01:00
  // does not.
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
  // One clock serves all rows and is set anew for each, so no row depends on the one before it.
  FixedClock clock;
  for (const auto& c : cases) {
    clock.set(c.now);
    // EXPECT rather than ASSERT, so that one wrong row does not hide the results of the rest.
    EXPECT_EQ(v1rules::assignmentActiveNow(clock.fn()(), c.tz, c.a), c.active) << c.what;
  }
}

TEST_P(ScreenManifestTest, ScheduledWinnerBeatsEveryUnscheduledOne) {
  // An empty ID stands for no winner: nothing is assigned yet.
  EXPECT_EQ(winner(), "");
  auto onScreen = assign("screen", node.ID, 10);
  // The organisation is the last target in the order and 0 is below the screen's 10, so only the
  // running schedule can make this one win.
  auto onOrg = assign("org", org.ID, 0, sched({}, "11:00", "13:00"));
  EXPECT_EQ(winner(), onOrg.ID);
  // The end is exclusive, so 13:00 sharp is already outside and the unscheduled assignment takes
  // over.
  clock.set("2026-12-18T13:00:00Z");  // the window has ended
  EXPECT_EQ(winner(), onScreen.ID);
}

// Checks the order among assignments on one target, then between targets, then between equals.
TEST_P(ScreenManifestTest, PriorityOrdersWithinOneTargetOnly) {
  // Saved before the higher one, so that age alone would pick this one and only priority can pick
  // the other.
  auto low = assign("zone", zone.ID, 5);
  auto high = assign("zone", zone.ID, 7);
  // Day 1 is Monday and the clock stands on a Friday. The screen comes before the zone, so this
  // would win if its schedule were ignored.
  assign("screen", node.ID, 1, sched({1}, "", ""));  // scheduled, not today: takes no part
  EXPECT_EQ(winner(), high.ID);
  // Without a schedule the more specific target wins whatever the priority.
  auto group = assign("group", "grp_1", 0);
  // Priority 0 on the group beats 7 on the zone, because targets are compared before priorities.
  EXPECT_EQ(winner("grp_1"), group.ID);
  EXPECT_EQ(winner(), high.ID);  // no group: that target is skipped
  (void)low;

  // Equal priorities on one target: the older assignment.
  auto first = assign("location", "loc_x", 3);
  // One second between the two saves gives them different ages; without it nothing would tell the
  // older from the newer.
  clock.set("2026-12-18T12:00:01Z");
  assign("location", "loc_x", 3);
  // Called directly with empty screen, group and zone IDs, which are skipped. Otherwise the zone's
  // assignment of priority 7 would win before the location is reached.
  auto w = v1rules::resolveAssignment(store(), srv().clock(), org.ID, "", "", "", "loc_x");
  // ASSERT ends the test here when there is no winner, before the empty optional is dereferenced.
  ASSERT_TRUE(w);
  EXPECT_EQ(w->ID, first.ID);
}

TEST_P(ScreenManifestTest, PausedAndForeignAssignments) {
  // The window covers the present instant and the screen is the first target, so it is only the
  // pause that keeps this one from winning.
  assign("screen", node.ID, 9, paused(sched({}, "00:00", "23:59")));
  auto pausedPlain = paused(model::Assignment{});
  auto plain = assign("zone", zone.ID, 1, pausedPlain);
  EXPECT_EQ(winner(), plain.ID);  // a paused assignment without a schedule still plays
  // Another organisation's assignment aimed at this zone's ID never counts.
  assign("zone", zone.ID, 100, {}, other.ID);
  // Scheduled for now, on the first target and with the highest priority, this would win on every
  // count; only its owner rules it out.
  assign("screen", node.ID, 100, sched({}, "00:00", "23:59"), other.ID);
  EXPECT_EQ(winner(), plain.ID);
}

// One window is resolved against three locations, so that only the time zone changes between the
// expectations.
TEST_P(ScreenManifestTest, SchedulesAreJudgedInTheLocationsZone) {
  model::Location loc;
  loc.ID = newID("loc");
  loc.OrgID = org.ID;
  loc.Name = "NY";
  loc.Timezone = "America/New_York";
  loc.CreatedAt = clock.fn()();
  // Stored before it is resolved, because the resolver is given only the location's ID and takes
  // the time zone from the stored row.
  store().CreateLocation(loc);
  auto morning = assign("zone", zone.ID, 0, sched({}, "07:00", "08:00"));  // 12:00Z is 07:00 in New York
  // 12:00Z less five hours is 07:00, the inclusive start of the window. In UTC the same instant is
  // noon, outside 07:00 to 08:00, so the two expectations below find no winner.
  EXPECT_EQ(winner("", loc.ID), morning.ID);
  EXPECT_EQ(winner("", ""), "");                        // UTC without a location
  EXPECT_EQ(winner("", "loc_missing"), "");             // a location that cannot be read is UTC too
}

}  // namespace

// The TEST_P cases above run through this line, once for each store; the plain TEST needs no store
// and runs once.
VELORA_API_BOTH_STORES(ScreenManifestTest);

}  // namespace velora::v1rules
