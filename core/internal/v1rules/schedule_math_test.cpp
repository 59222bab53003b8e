// The schedule arithmetic on a fixed clock: clock texts, one day's ranges,
// play intervals in a zone and overlaps.
#include "v1rules/schedule_math.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "v1rules/schedule_test_support.hpp"

namespace velora::v1rules {
namespace {

using testsched::oneOff;
using testsched::sched;

// Bounds a schedule by date; an empty text leaves that side open. The assignment is taken by
// value, so the one passed in stays as it was.
model::Assignment dated(model::Assignment a, std::string from, std::string to) {
  a.StartDate = std::move(from);
  a.EndDate = std::move(to);
  return a;
}
// The parse result is dereferenced unchecked, so pass only valid RFC 3339 literals.
timeutil::Instant at(const char* rfc3339) { return *timeutil::parseRFC3339(rfc3339); }
date::year_month_day day(int y, unsigned m, unsigned d) { return date::year(y) / date::month(m) / date::day(d); }

// Monday 2026-12-14, 08:00 UTC.
const timeutil::Instant kMonday = at("2026-12-14T08:00:00Z");

TEST(ScheduleWindows, MinuteOf) {
  EXPECT_EQ(minuteOf("09:30"), 570);
  EXPECT_EQ(minuteOf("23:59"), 1439);
  // Each text breaks one rule of the clock form, such as the hour limit, the fixed width or digits
  // only. The result 0 is also what "00:00" gives.
  for (const char* bad : {"24:00", "9:30", "09:60", "", "09:3", "ab:cd"}) EXPECT_EQ(minuteOf(bad), 0) << bad;
}

TEST(ScheduleWindows, RangesOfOneDay) {
  using R = std::vector<dayRange>;
  // The dates follow kMonday's week, so the weekday numbers in the table can be checked by hand:
  // Monday the 14th is 1 and Friday the 18th is 5. Saturday the 19th is there for the part that
  // Friday's 22:00 to 02:00 window carries over, minutes 0 to 120.
  const auto mon = day(2026, 12, 14), tue = day(2026, 12, 15), thu = day(2026, 12, 17), fri = day(2026, 12, 18),
             sat = day(2026, 12, 19);
  struct Case {
    const char* name;
    model::Assignment a;
    date::year_month_day d;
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
  for (const auto& c : cases) EXPECT_EQ(windowRanges(c.d, c.a), c.want) << c.name;
}

TEST(ScheduleWindows, IntervalsInTheScreensZone) {
  const auto* tokyo = timeutil::findZone("Asia/Tokyo");
  // 08:00 UTC is 17:00 on Monday in Tokyo: Mondays from today on, 60 days.
  auto weekly = intervalsFrom(tokyo, kMonday, sched({1}, "09:00", "10:00"));
  // Day 0 is itself a Monday and the last day looked at is day 59, so the Mondays are days 0, 7
  // and so on up to 56, nine in all. Day 56 is 2027-02-08, checked below.
  ASSERT_EQ(weekly.size(), 9u);
  // Tokyo is nine hours ahead, so 09:00 there is midnight UTC. This window ended seven hours
  // before kMonday and is still listed, since now only picks the first day.
  EXPECT_EQ(weekly[0], (interval{at("2026-12-14T00:00:00Z"), at("2026-12-14T01:00:00Z")}));
  EXPECT_EQ(weekly[8].start, at("2027-02-08T00:00:00Z"));

  // A one-off span is read in its own zone when it has one, else in the
  // screen's; it is the only interval wherever it lies.
  auto local = intervalsFrom(tokyo, kMonday, oneOff("2020-01-01T09:00", "2020-01-01T10:00"));
  // A single interval shows that the span was not repeated over the 60 days, and the check guards
  // the indexing below.
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0].start, at("2020-01-01T00:00:00Z"));
  auto own = intervalsFrom(tokyo, kMonday, oneOff("2020-01-01T09:00", "2020-01-01T10:00", "Asia/Dubai"));
  // Dubai is at +04:00, so 09:00 there is 05:00 UTC; read in Tokyo's zone it would be 00:00 UTC.
  EXPECT_EQ(own[0].start, at("2020-01-01T05:00:00Z"));
  // An unloadable zone of its own falls back to the screen's.
  auto unknown = intervalsFrom(tokyo, kMonday, oneOff("2020-01-01T09:00", "2020-01-01T10:00", "Mars/Base"));
  EXPECT_EQ(unknown[0].start, at("2020-01-01T00:00:00Z"));
}

TEST(ScheduleWindows, Overlaps) {
  const auto* utc = timeutil::findZone("UTC");
  struct Case {
    const char* name;
    model::Assignment a, b;
    bool want;
  };
  // The two past-midnight cases differ only in the weekday of the second schedule. Friday's window
  // carries 00:00 to 02:00 into Saturday, which meets Saturday's 01:00 to 03:00. Friday's own
  // 01:00 to 03:00 lies before the window opens at 22:00, and the carried part falls a day later,
  // so nothing meets.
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
    EXPECT_EQ(schedulesOverlap(utc, kMonday, c.a, c.b), c.want) << c.name;
    // The answer must not depend on which schedule comes first; swapping them also puts the
    // one-off span on the other side of the comparison.
    EXPECT_EQ(schedulesOverlap(utc, kMonday, c.b, c.a), c.want) << c.name << " (swapped)";
  }
}

TEST(ScheduleWindows, WhatCountsAsASchedule) {
  // A time zone only says how a one-off span is read, so by itself it restricts nothing, and
  // findScheduleConflict passes such an assignment over.
  model::Assignment tzOnly;
  tzOnly.Timezone = "Europe/Oslo";
  EXPECT_FALSE(assignmentHasSchedule(tzOnly));
  model::Assignment endDate;
  // One field is enough, even a date bound without days or times.
  endDate.EndDate = "2026-01-01";
  EXPECT_TRUE(assignmentHasSchedule(endDate));
}

}  // namespace
}  // namespace velora::v1rules
