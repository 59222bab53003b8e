/*
 * Pins down the calendar arithmetic on fixed dates and real time zones, without a database. The
 * helpers turn RFC 3339 texts into instants, instants back into local minute texts, and a thrown
 * ValidationError into its message, so most expectations compare plain strings. The tests climb
 * from reading times and windows, through the rule for local times, to validating and expanding
 * schedules and grids, and end with the grid's JSON form. The expected values depend on the
 * weekday and the clock changes of the chosen dates, so moving a date means working out its counts
 * and offsets again.
 */
#include "domain/schedule_rules.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/errors.hpp"
#include "domain/service.hpp"
#include "json/json.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::domain {
namespace {

using timeutil::Instant;

// The parse result is dereferenced unchecked, so the text must be a valid RFC 3339 time; a
// mistyped literal is not reported as a test failure.
Instant at(const char* rfc3339) { return *timeutil::parseRFC3339(rfc3339); }

// Gives "YYYY-MM-DDTHH:MM", which is why tests use substr(11) to keep just the clock time: ten
// characters of date and the "T" come before it. Seconds are cut, so comparisons made through it
// are exact to the minute.
std::string local(Instant t, const char* zone) { return localMinuteText(t, timeutil::findZone(zone)); }

// The ValidationError message of f, or "" when it does not throw one.
template <class F>
std::string refusal(F&& f) {
  // Catches ValidationError alone. Any other exception passes through and fails the calling test
  // instead of being taken for a refusal.
  try {
    f();
  } catch (const ValidationError& e) {
    return e.Msg;
  }
  // An expected "" in the tables below therefore means that the input was accepted.
  return "";
}

// From, To and Dates stay empty, so the grid is unbounded and has no picked dates until a test
// sets them.
GridSpec gridOf(std::map<std::string, std::vector<Window>> rows) {
  GridSpec g;
  g.Rows = std::move(rows);
  return g;
}

TEST(ScheduleRules, ParseHM) {
  struct Case {
    const char* text;
    bool allow24;
    int minutes;          // when no error
    const char* message;  // the error, or nullptr
  };
  // Minutes are hour * 60 + minute, so "7:5" is 7 * 60 + 5 = 425. The two messages split by kind:
  // an hour of 25 or a minute of 60 counts as malformed, while 24:30, whose parts are each
  // acceptable, fails on the total, and so does 24:00 where it isn't allowed.
  const Case cases[] = {
      {"7:5", false, 425, nullptr},
      {"00:00", false, 0, nullptr},
      {"23:59", false, 1439, nullptr},
      {"24:00", true, 1440, nullptr},
      {"+7:05", false, 425, nullptr},  // the integer reader takes a sign
      {"24:00", false, 0, "times must be between 00:00 and 24:00"},
      {"24:30", true, 0, "times must be between 00:00 and 24:00"},
      {"25:00", true, 0, "times must be HH:MM"},
      {"12:60", true, 0, "times must be HH:MM"},
      {"12", true, 0, "times must be HH:MM"},
      {"1:2:3", true, 0, "times must be HH:MM"},
      {"", true, 0, "times must be HH:MM"},
      {"ab:cd", true, 0, "times must be HH:MM"},
      {" 7:05", true, 0, "times must be HH:MM"},
      {"-1:00", true, 0, "times must be HH:MM"},
      {"99999999999999999999:00", true, 0, "times must be HH:MM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.message) {
      try {
        parseHM(c.text, c.allow24);
        // Reached when parseHM returned normally. Without it a wrongly accepted text would pass
        // this branch unnoticed.
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), std::string(c.message));
      }
    } else {
      EXPECT_EQ(parseHM(c.text, c.allow24), c.minutes);
    }
  }
}

TEST(ScheduleRules, WindowSpan) {
  // 24:00 as an end stays in the same day, as minute 1440.
  EXPECT_EQ(windowSpan("00:00", "24:00"), (Span{0, 1440}));
  // The end, 60, lies below the start, 1380, so a day is added: 60 + 1440 = 1500.
  EXPECT_EQ(windowSpan("23:00", "01:00"), (Span{1380, 1500}));
  // An end of 00:00 wraps in the same way, 0 + 1440, and so means the same as 24:00.
  EXPECT_EQ(windowSpan("10:00", "00:00"), (Span{600, 1440}));
  // 24:00 is accepted as an end but not as a start, which would really belong to the next day.
  EXPECT_THROW(windowSpan("24:00", "23:00"), std::invalid_argument);
  try {
    windowSpan("10:00", "10:00");
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "a window can't start and end at the same time");
  }
}

TEST(ScheduleRules, LocalTimesResolveGapsAndOverlapsByTheOneRule) {
  struct Case {
    const char* zone;
    int y, mo, d, h, mi;
    const char* instant;
  };
  // Berlin's gap, traced: 02:30 read as UTC falls after the change at 01:00Z, so the offset is +2
  // and the result 00:30Z. That lies before the change, so +1 is used instead, giving 01:30Z. New
  // York's gap: 02:30 read as UTC is before the change at 07:00Z, so -5 gives 07:30Z, which is
  // past it, and -4 then gives 06:30Z.
  const Case cases[] = {
      // east of UTC: a gap time moves forward, an ambiguous one takes the later instant
      {"Europe/Berlin", 2026, 3, 29, 2, 30, "2026-03-29T01:30:00Z"},  // 03:30 CEST
      {"Europe/Berlin", 2026, 10, 25, 2, 30, "2026-10-25T01:30:00Z"},  // 02:30 CET
      {"Europe/Berlin", 2026, 6, 1, 10, 0, "2026-06-01T08:00:00Z"},
      // west of UTC: a gap time moves back, an ambiguous one takes the earlier instant
      {"America/New_York", 2026, 3, 8, 2, 30, "2026-03-08T06:30:00Z"},  // 01:30 EST
      {"America/New_York", 2026, 11, 1, 1, 30, "2026-11-01T05:30:00Z"},  // 01:30 EDT
      // a zone whose winter offset is zero
      {"Europe/London", 2026, 3, 29, 1, 30, "2026-03-29T01:30:00Z"},  // 02:30 BST
      {"Europe/London", 2026, 10, 25, 1, 30, "2026-10-25T01:30:00Z"},  // 01:30 GMT
      {"UTC", 2026, 6, 1, 0, 0, "2026-06-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.instant);
    auto day = date::local_days{date::year{c.y} / c.mo / c.d};
    // Hours and minutes are added on the local time line, before the zone is applied, so the sum
    // can name a time that doesn't exist or occurs twice. That is the input this test needs.
    auto t = localInstant(timeutil::findZone(c.zone), date::local_seconds(day) + std::chrono::hours(c.h) +
                                                           std::chrono::minutes(c.mi));
    EXPECT_EQ(t.rfc3339(), c.instant);
  }
}

TEST(ScheduleRules, LocalTexts) {
  const auto* berlin = timeutil::findZone("Europe/Berlin");
  // A one-digit hour is accepted; summer time is +2 there, so 7:05 becomes 05:05Z.
  EXPECT_EQ(parseLocalDateTime("2026-06-01T7:05", berlin)->rfc3339(), "2026-06-01T05:05:00Z");
  // Beyond the hour, digits are strict: minute, month and year need their full width, and seconds
  // are refused. 24:00 is refused too, although a grid window may end on it.
  for (const char* bad : {"2026-06-01 07:05", "2026-06-01T24:00", "2026-06-01T07:5", "2026-6-01T07:05",
                          "2026-02-29T07:05", "2026-06-01T07:05:00", "26-06-01T07:05", "2026-06-01T123:00",
                          "2026-13-01T07:05", "2026-06-00T07:05", ""})
    EXPECT_FALSE(parseLocalDateTime(bad, berlin)) << bad;
  // 2028 is a leap year and 2026 is not, so a day has to be checked against its own month and
  // year, not just against 31.
  EXPECT_TRUE(parseLocalDate("2028-02-29"));
  EXPECT_FALSE(parseLocalDate("2026-02-29"));
  EXPECT_FALSE(parseLocalDate("2026-04-31"));
  // The 59.9 seconds are dropped, not rounded up to 10:01.
  EXPECT_EQ(localMinuteText(at("2026-06-01T08:00:59.9Z"), berlin), "2026-06-01T10:00");
  EXPECT_EQ(describeWindow(at("2025-10-07T08:00:00Z"), at("2025-10-07T10:00:00Z"), berlin),
            "Tue 7 Oct 10:00 to Tue 7 Oct 12:00");
}

TEST(ScheduleRules, ValidateScheduleSpec) {
  const auto* berlin = timeutil::findZone("Europe/Berlin");
  struct Case {
    ScheduleSpec spec;
    const char* message;  // "" when accepted
  };
  // Until is compared with the start's local date, not its time, so a 23:59 start with an until of
  // the same day passes, and the end falling on the next day doesn't matter. An end equal to the
  // start is refused like an earlier one, and an empty recurrence is not read as "none".
  const Case cases[] = {
      {{"2026-06-01T10:00", "2026-06-01T11:00", "none", ""}, ""},
      {{"2026-06-01T10:00", "2026-06-01T11:00", "grid", ""}, "recurrence must be none, daily, weekdays or weekly"},
      {{"2026-06-01T10:00", "2026-06-01T11:00", "Weekly", ""}, "recurrence must be none, daily, weekdays or weekly"},
      {{"2026-06-01T10:00", "2026-06-01T11:00", "", ""}, "recurrence must be none, daily, weekdays or weekly"},
      {{"2026-06-31T10:00", "2026-06-01T11:00", "none", ""}, "start must be a date and time (YYYY-MM-DDTHH:MM)"},
      {{"2026-06-01T10:00", "tomorrow", "none", ""}, "end must be a date and time (YYYY-MM-DDTHH:MM)"},
      {{"2026-06-01T10:00", "2026-06-01T10:00", "daily", ""}, "the end must be after the start"},
      {{"2026-06-01T10:00", "2026-06-01T09:00", "daily", ""}, "the end must be after the start"},
      {{"2026-06-01T10:00", "2026-06-01T11:00", "daily", "2026-6-30"}, "until must be a date (YYYY-MM-DD)"},
      {{"2026-06-01T10:00", "2026-06-01T11:00", "daily", "2026-05-31"}, "until must be on or after the start date"},
      {{"2026-06-01T23:59", "2026-06-02T11:00", "daily", "2026-06-01"}, ""},
      // a one-off: the until-before-start check comes first
      {{"2026-06-01T10:00", "2026-06-01T11:00", "none", "2026-05-31"}, "until must be on or after the start date"},
      {{"2026-06-01T10:00", "2026-06-01T11:00", "none", "2026-06-05"}, "a one-off schedule doesn't take an until date"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec.Start + " " + c.spec.End + " " + c.spec.Recurrence + " " + c.spec.Until);
    EXPECT_EQ(refusal([&] { c.spec.Validate(berlin); }), c.message);
  }
}

TEST(ScheduleRules, ExpandOneOff) {
  const auto* utc = timeutil::findZone("UTC");
  ScheduleSpec s{"2026-06-01T10:00", "2026-06-01T12:00", "none", ""};
  // The range begins halfway through the occurrence, which still counts: overlapping is enough, it
  // need not start inside the range.
  EXPECT_EQ(Expand(s, utc, at("2026-06-01T11:00:00Z"), at("2026-06-02T00:00:00Z")).size(), 1u);
  // [from, to) and [start, end) must overlap
  EXPECT_TRUE(Expand(s, utc, at("2026-06-01T12:00:00Z"), at("2026-06-02T00:00:00Z")).empty());
  // Here the range ends exactly when the occurrence starts. Both ranges are half-open, so touching
  // is not overlapping.
  EXPECT_TRUE(Expand(s, utc, at("2026-06-01T00:00:00Z"), at("2026-06-01T10:00:00Z")).empty());
  // Expand validates the spec itself, so a caller that skipped Validate gets the same exception.
  s.Recurrence = "grid";
  EXPECT_THROW(Expand(s, utc, at("2026-06-01T00:00:00Z"), at("2026-06-02T00:00:00Z")), ValidationError);
}

TEST(ScheduleRules, DailyOvernightKeepsItsRealLengthAcrossDaylightSaving) {
  const auto* berlin = timeutil::findZone("Europe/Berlin");
  // Until limits the day an occurrence starts, not the day it ends: starts on 23, 24, 25, 26 and
  // 27 October make five, the last one ending on the 28th.
  ScheduleSpec s{"2026-10-23T22:00", "2026-10-24T06:00", "daily", "2026-10-27"};
  auto occ = Expand(s, berlin, at("2026-10-01T00:00:00Z"), at("2026-12-01T00:00:00Z"));
  ASSERT_EQ(occ.size(), 5u);
  for (const auto& o : occ) {
    // The length is taken once from the first occurrence as elapsed time and added to each start.
    // Taking the end's wall-clock time on each day instead would make the night of the change nine
    // hours long.
    EXPECT_EQ(o.End - o.Start, std::chrono::hours(8));
    EXPECT_EQ(local(o.Start, "Europe/Berlin").substr(11), "22:00");
  }
  // the night of the change back to winter time ends an hour earlier by the clock
  EXPECT_EQ(local(occ[1].End, "Europe/Berlin"), "2026-10-25T05:00");
  // The night after is back at 06:00, so the shifted end isn't carried from one occurrence to the
  // next.
  EXPECT_EQ(local(occ[2].End, "Europe/Berlin"), "2026-10-26T06:00");
}

TEST(ScheduleRules, RecurrencesPickTheirDays) {
  const auto* utc = timeutil::findZone("UTC");
  // Lists the weekdays of the occurrences in two full weeks, Monday 1 June up to but not including
  // Monday 15 June.
  auto days = [&](const char* start, const char* end, const char* rec) {
    std::string out;
    for (const auto& o : Expand(ScheduleSpec{start, end, rec, ""}, utc, at("2026-06-01T00:00:00Z"),
                                at("2026-06-15T00:00:00Z"))) {
      std::ostringstream os;
      // The weekday is read from the UTC day of the instant, which is the local day here just
      // because the zone is UTC.
      os << date::weekday{date::floor<date::days>(o.Start.tp)};
      out += os.str() + " ";
    }
    return out;
  };
  // 2026-06-02 is a Tuesday, 2026-06-06 a Saturday
  EXPECT_EQ(days("2026-06-02T09:00", "2026-06-02T10:00", "weekly"), "Tue Tue ");
  // The first start is a Saturday, which the weekdays rule skips, so the first occurrence falls on
  // Monday the 8th and none on the start date itself.
  EXPECT_EQ(days("2026-06-06T09:00", "2026-06-06T10:00", "weekdays"), "Mon Tue Wed Thu Fri ");
  EXPECT_EQ(days("2026-06-06T09:00", "2026-06-06T10:00", "daily"), "Sat Sun Mon Tue Wed Thu Fri Sat Sun ");
  // walking starts at the first start, however far back
  EXPECT_EQ(days("2026-01-06T09:00", "2026-01-06T10:00", "weekly"), "Tue Tue ");
  EXPECT_TRUE(recursOn("weekly", date::Tuesday, date::Tuesday));
  // "none" never recurs, even on the weekday of its own start, so a one-off has to be expanded by
  // another path than this test of days.
  EXPECT_FALSE(recursOn("none", date::Tuesday, date::Tuesday));
}

TEST(ScheduleRules, UntilEqualToTheStartDateGivesOneOccurrence) {
  const auto* utc = timeutil::findZone("UTC");
  ScheduleSpec s{"2026-06-02T09:00", "2026-06-02T10:00", "daily", "2026-06-02"};
  auto occ = Expand(s, utc, at("2026-06-01T00:00:00Z"), at("2026-07-01T00:00:00Z"));
  // Until is inclusive: the start day still plays and the next day doesn't.
  ASSERT_EQ(occ.size(), 1u);
  EXPECT_EQ(occ[0].Start.rfc3339(), "2026-06-02T09:00:00Z");
}

TEST(ScheduleRules, StartInASpringForwardGapKeepsTheShiftedTimeOnLaterDays) {
  const auto* berlin = timeutil::findZone("Europe/Berlin");
  ScheduleSpec s{"2026-03-29T02:30", "2026-03-29T04:30", "daily", ""};
  // The range closes at 00:00Z on 1 April, which leaves the starts of 29, 30 and 31 March.
  auto occ = Expand(s, berlin, at("2026-03-01T00:00:00Z"), at("2026-04-01T00:00:00Z"));
  ASSERT_EQ(occ.size(), 3u);
  for (const auto& o : occ) {
    // Later days repeat the clock time of the resolved first start, 03:30, and don't return to the
    // 02:30 of the text, though it exists on those days.
    EXPECT_EQ(local(o.Start, "Europe/Berlin").substr(11), "03:30");
    EXPECT_EQ(o.End - o.Start, std::chrono::hours(1));  // 02:30 read as 03:30, to 04:30
  }
}

TEST(ScheduleRules, MidnightInADaylightSavingGapDoesNotShiftLaterDays) {
  // Santiago moves from 00:00 to 01:00 on Sunday 2026-09-06; that midnight
  // reads as 23:00 the evening before.
  const auto* santiago = timeutil::findZone("America/Santiago");
  EXPECT_EQ(local(localInstant(santiago, date::local_seconds(date::local_days{date::year{2026} / 9 / 6})),
                  "America/Santiago"),
            "2026-09-05T23:00");
  // Saturday and Sunday rows straddle the missing midnight. A walk that took its days from
  // resolved midnights would see Sunday as Saturday 23:00 and could play the wrong row or date.
  auto grid = gridOf({{"0", {{"10:00", "11:00"}}}, {"6", {{"10:00", "11:00"}}}});
  std::vector<std::string> got;
  for (const auto& o : ExpandGrid(grid, santiago, at("2026-09-01T00:00:00Z"), at("2026-09-15T00:00:00Z")))
    got.push_back(local(o.Start, "America/Santiago"));
  EXPECT_EQ(got, (std::vector<std::string>{"2026-09-05T10:00", "2026-09-06T10:00", "2026-09-12T10:00",
                                           "2026-09-13T10:00"}));
  got.clear();
  // The same crossing for a repeating schedule: five consecutive dates, none doubled or lost, with
  // the start still at 10:00.
  ScheduleSpec daily{"2026-09-04T10:00", "2026-09-04T11:00", "daily", "2026-09-08"};
  for (const auto& o : Expand(daily, santiago, at("2026-09-01T00:00:00Z"), at("2026-09-15T00:00:00Z")))
    got.push_back(local(o.Start, "America/Santiago"));
  EXPECT_EQ(got, (std::vector<std::string>{"2026-09-04T10:00", "2026-09-05T10:00", "2026-09-06T10:00",
                                           "2026-09-07T10:00", "2026-09-08T10:00"}));
}

TEST(ScheduleRules, ValidateGridSpec) {
  const std::vector<Window> ten{{"10:00", "11:00"}};
  struct Case {
    GridSpec grid;
    const char* message;
  };
  // A row counts as painted when it holds a window, so rows with empty lists are refused like no
  // rows at all. Picked dates need windows in the "dates" row, but that row may stand without
  // picked dates. From and To may be the same day, and an unknown row name is quoted with its own
  // quote marks escaped.
  std::vector<Case> cases = {
      {gridOf({{"1", ten}}), ""},
      {gridOf({{"dates", ten}}), ""},  // a dates row without picked dates
      {[&] { auto g = gridOf({{"1", ten}}); g.From = "2026-02-30"; return g; }(), "from must be a date (YYYY-MM-DD)"},
      {[&] { auto g = gridOf({{"1", ten}}); g.To = "soon"; return g; }(), "to must be a date (YYYY-MM-DD)"},
      {[&] { auto g = gridOf({{"1", ten}}); g.From = "2026-06-02"; g.To = "2026-06-01"; return g; }(),
       "to must be on or after from"},
      {[&] { auto g = gridOf({{"1", ten}}); g.From = "2026-06-02"; g.To = "2026-06-02"; return g; }(), ""},
      {gridOf({{"7", ten}}), "unknown row \"7\""},
      {gridOf({{"mon\"day", ten}}), "unknown row \"mon\\\"day\""},
      {gridOf({{"1", {{"24:00", "01:00"}}}}), "times must be between 00:00 and 24:00"},
      {gridOf({{"1", {{"9", "10:00"}}}}), "times must be HH:MM"},
      {gridOf({{"1", {{"10:00", "10:00"}}}}), "a window can't start and end at the same time"},
      {gridOf({}), "paint at least one time on the grid, or type a time"},
      {gridOf({{"1", {}}, {"dates", {}}}), "paint at least one time on the grid, or type a time"},
      {[&] { auto g = gridOf({{"dates", ten}}); g.Dates = {"2026-06-01", "06/02/2026"}; return g; }(),
       "picked dates must be dates (YYYY-MM-DD)"},
      {[&] { auto g = gridOf({{"dates", ten}}); g.Dates = {"2026-06-01", "2026-06-01"}; return g; }(),
       "2026-06-01 is picked twice"},
      {[&] { auto g = gridOf({{"1", ten}}); g.Dates = {"2026-06-01"}; return g; }(),
       "picked dates need a time: paint or type a time in the Picked dates row"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(refusal([&] { cases[i].grid.Validate(); }), cases[i].message);
  }
}

TEST(ScheduleRules, GridSundayWindowOverNinetyDays) {
  // 2026-06-03 is a Wednesday
  auto g = gridOf({{"0", {{"10:00", "11:00"}}}});
  const auto from = at("2026-06-03T00:00:00Z");
  // The 90 days run to 1 September, exclusive. Sundays from 7 June to 30 August are four in June,
  // four in July and five in August: 13.
  auto occ = ExpandGrid(g, timeutil::findZone("UTC"), from, from + std::chrono::hours(24 * 90));
  ASSERT_EQ(occ.size(), 13u);
  EXPECT_EQ(occ[0].Start.rfc3339(), "2026-06-07T10:00:00Z");
  EXPECT_EQ(occ[0].End.rfc3339(), "2026-06-07T11:00:00Z");
}

// The overlap case below works in minutes: 22:00 to 02:00 is 1320 to 1560, which a day earlier is
// -120 to 120, and that meets 60 to 180 from the 01:00 window. Comparing the two within one day
// alone would miss it.
TEST(ScheduleRules, GridWindowsPastMidnight) {
  const auto* berlin = timeutil::findZone("Europe/Berlin");
  // Monday 23:00 to 01:00; from Tuesday 00:30 local the Monday window is still running
  auto g = gridOf({{"1", {{"23:00", "01:00"}}}});
  // 22:30Z is Tuesday 00:30 in Berlin, so the walk has to begin a day before the range's first
  // local day to find this window.
  auto occ = ExpandGrid(g, berlin, at("2026-06-01T22:30:00Z"), at("2026-06-03T00:00:00Z"));
  ASSERT_EQ(occ.size(), 1u);
  EXPECT_EQ(local(occ[0].Start, "Europe/Berlin"), "2026-06-01T23:00");
  EXPECT_EQ(local(occ[0].End, "Europe/Berlin"), "2026-06-02T01:00");

  // Monday 22:00-02:00 and 01:00-03:00 overlap once the first is moved a day back
  auto bad = gridOf({{"1", {{"22:00", "02:00"}, {"01:00", "03:00"}}}});
  // from Tuesday 2026-06-09: the walk starts on Monday 2026-06-08
  EXPECT_EQ(refusal([&] { ExpandGrid(bad, berlin, at("2026-06-09T08:00:00Z"), at("2026-07-01T00:00:00Z")); }),
            "windows overlap on 2026-06-08");
  // ... and a day outside the expansion is never looked at
  auto later = gridOf({{"1", {{"10:00", "11:00"}}}, {"dates", {{"10:30", "12:00"}}}});
  // A picked date adds its row to the weekday's own, it doesn't replace it: that Monday has 10:00
  // to 11:00 and 10:30 to 12:00, which clash.
  later.Dates = {"2026-08-03"};  // a Monday
  // The range ends before 3 August, so the clash isn't reported; the same grid is refused once the
  // range reaches that day.
  EXPECT_NO_THROW(ExpandGrid(later, berlin, at("2026-06-01T00:00:00Z"), at("2026-07-01T00:00:00Z")));
  EXPECT_EQ(refusal([&] { ExpandGrid(later, berlin, at("2026-06-01T00:00:00Z"), at("2026-09-01T00:00:00Z")); }),
            "windows overlap on 2026-08-03");
}

TEST(ScheduleRules, GridPickedDatesAndBounds) {
  const auto* utc = timeutil::findZone("UTC");
  auto g = gridOf({{"3", {{"09:00", "10:00"}}}, {"dates", {{"18:00", "24:00"}}}});
  g.From = "2026-06-10";
  g.To = "2026-06-17";
  g.Dates = {"2026-06-20", "2026-05-01"};  // outside from/to: still played
  // Row "3" is Wednesday. From and To are both inclusive, so the 10th and 17th play while the 3rd
  // and 24th don't. The picked 1 May is absent because it lies before the expanded range.
  auto occ = ExpandGrid(g, utc, at("2026-06-01T00:00:00Z"), at("2026-07-01T00:00:00Z"));
  std::vector<std::string> starts;
  for (const auto& o : occ) starts.push_back(o.Start.rfc3339() + "/" + o.End.rfc3339());
  EXPECT_EQ(starts, (std::vector<std::string>{"2026-06-10T09:00:00Z/2026-06-10T10:00:00Z",
                                              "2026-06-17T09:00:00Z/2026-06-17T10:00:00Z",
                                              "2026-06-20T18:00:00Z/2026-06-21T00:00:00Z"}));
  // a dates row alone expands to nothing
  EXPECT_TRUE(ExpandGrid(gridOf({{"dates", {{"09:00", "10:00"}}}}), utc, at("2026-06-01T00:00:00Z"),
                         at("2026-07-01T00:00:00Z"))
                  .empty());
}

TEST(ScheduleRules, GridWindowAcrossDaylightSavingKeepsItsRealLength) {
  const auto* berlin = timeutil::findZone("Europe/Berlin");
  // Sunday 2026-03-29 is the change: the first window spans it and keeps its
  // three real hours, the second starts at its own wall-clock time
  auto g = gridOf({{"0", {{"01:00", "04:00"}, {"05:00", "06:00"}}}});
  auto occ = ExpandGrid(g, berlin, at("2026-03-28T00:00:00Z"), at("2026-03-30T00:00:00Z"));
  ASSERT_EQ(occ.size(), 2u);
  EXPECT_EQ(occ[0].End - occ[0].Start, std::chrono::hours(3));
  EXPECT_EQ(local(occ[0].Start, "Europe/Berlin"), "2026-03-29T01:00");
  // 01:00 plus three elapsed hours reads 05:00, since the clock skips from 02:00 to 03:00.
  EXPECT_EQ(local(occ[0].End, "Europe/Berlin"), "2026-03-29T05:00");
  // The start comes from the wall clock, not from 300 minutes elapsed since midnight, which would
  // read 06:00. It equals the first window's end, and touching windows are both kept whole.
  EXPECT_EQ(local(occ[1].Start, "Europe/Berlin"), "2026-03-29T05:00");
  EXPECT_EQ(local(occ[1].End, "Europe/Berlin"), "2026-03-29T06:00");
}

// A painted window plays at its wall-clock time on the day the clocks change,
// as a daily schedule of the same times does.
TEST(ScheduleRules, GridWindowKeepsItsWallClockStartOnAChangeDay) {
  struct Case {
    const char* zone;
    const char* row;   // the weekday of date
    const char* date;  // a day the clocks change at or after midnight
  } cases[] = {
      {"Europe/Berlin", "0", "2024-03-31"},    // 02:00 -> 03:00
      {"Asia/Beirut", "0", "2024-03-31"},      // 00:00 -> 01:00
      {"Africa/Cairo", "5", "2024-04-26"},     // 00:00 -> 01:00
      {"America/Havana", "0", "2024-11-03"},   // 01:00 -> 00:00
      {"America/Havana", "0", "2024-03-10"},   // 00:00 -> 01:00
      {"Europe/Berlin", "0", "2024-10-27"},    // 03:00 -> 02:00
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.date);
    const auto* loc = timeutil::findZone(c.zone);
    // An unknown zone name stops the test here, before any result is compared.
    ASSERT_TRUE(timeutil::knownZone(c.zone));
    const auto day = *parseLocalDate(c.date);
    // The range covers the day before and the change day itself. The row names a single weekday,
    // so exactly one occurrence is expected.
    const Instant from = localInstant(loc, date::local_seconds(day - date::days{1}));
    const Instant to = localInstant(loc, date::local_seconds(day + date::days{1}));
    auto occ = ExpandGrid(gridOf({{c.row, {{"10:00", "11:00"}}}}), loc, from, to);
    ASSERT_EQ(occ.size(), 1u);
    EXPECT_EQ(local(occ[0].Start, c.zone), std::string(c.date) + "T10:00");
    EXPECT_EQ(local(occ[0].End, c.zone), std::string(c.date) + "T11:00");
    ScheduleSpec daily{std::string(c.date) + "T10:00", std::string(c.date) + "T11:00", "daily", ""};
    auto dailyOcc = Expand(daily, loc, from, to);
    ASSERT_EQ(dailyOcc.size(), 1u);
    // Compares instants, so the grid and the daily schedule must agree on the real moment and not
    // just on the text shown.
    EXPECT_EQ(dailyOcc[0], occ[0]);
  }
}

// Where a start moved across a gap, or a length carried over one, reaches
// into a later window, the earlier window is cut there: the occurrences of
// one grid never overlap (they would clash with one another when stored).
TEST(ScheduleRules, GridWindowsAroundAGapDoNotOverlap) {
  struct Case {
    const char* zone;
    std::map<std::string, std::vector<Window>> rows;
    const char* day;                        // the walk covers this local day and the one before
    std::vector<std::string> want;          // "start/end", local
  } cases[] = {
      // 01:00-04:00 lasts three real hours, to 05:00 by the clock
      {"Europe/Berlin", {{"0", {{"01:00", "04:00"}, {"04:30", "05:30"}}}}, "2026-03-29",
       {"2026-03-29T01:00/2026-03-29T04:30", "2026-03-29T04:30/2026-03-29T05:30"}},
      // 02:30 does not exist and moves to 03:30, past the 03:00 window's start
      {"Europe/Berlin", {{"0", {{"02:30", "03:00"}, {"03:00", "04:00"}}}}, "2026-03-29",
       {"2026-03-29T03:00/2026-03-29T04:00"}},
      // Saturday to midnight, then Sunday 00:00, which does not exist in Havana
      // on 2024-03-10 and moves back to Saturday 23:00
      {"America/Havana", {{"6", {{"23:00", "24:00"}}}, {"0", {{"00:00", "02:00"}}}}, "2024-03-10",
       {"2024-03-09T23:00/2024-03-10T02:00"}},
  };
  // In the second case 02:30 moves to 01:30Z, after the 03:00 window's start at 01:00Z, so nothing
  // of it is left and it disappears from the result. In Havana both windows start at Saturday
  // 23:00; the Saturday one is cut to nothing and the Sunday one keeps its two real hours.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.day);
    const auto* loc = timeutil::findZone(c.zone);
    const auto day = *parseLocalDate(c.day);
    auto occ = ExpandGrid(gridOf(c.rows), loc, localInstant(loc, date::local_seconds(day - date::days{1})),
                          localInstant(loc, date::local_seconds(day + date::days{1})));
    std::vector<std::string> got;
    for (const auto& o : occ) got.push_back(local(o.Start, c.zone) + "/" + local(o.End, c.zone));
    EXPECT_EQ(got, c.want);
    // Equality is allowed, since an end is exclusive and the next occurrence may start at that
    // instant.
    for (std::size_t i = 1; i < occ.size(); ++i) EXPECT_LE(occ[i - 1].End, occ[i].Start);
  }
}

TEST(ScheduleRules, GridJSON) {
  auto g = gridOf({{"1", {{"10:00", "11:00"}}}});
  // The empty from, to and dates leave no keys behind, while rows is written.
  EXPECT_EQ(json::encode(json::Value(g)), R"({"rows":{"1":[{"start":"10:00","end":"11:00"}]}})");
  g.From = "2026-06-01";
  g.Dates = {"2026-06-05"};
  g.Rows["dates"] = {{"09:00", "24:00"}};
  const std::string text = json::encode(json::Value(g));
  // The text is compared exactly, so key order matters: from, rows, dates, with the row names in
  // the map's sorted order.
  EXPECT_EQ(text,
            R"({"from":"2026-06-01","rows":{"1":[{"start":"10:00","end":"11:00"}],"dates":[{"start":"09:00","end":"24:00"}]},"dates":["2026-06-05"]})");
  GridSpec back;
  from_json(json::Value::parse(text), back);
  // The text has no "to" key, so this also shows that a missing key reads back as an empty field.
  EXPECT_EQ(back, g);
}

}  // namespace
}  // namespace velora::domain
