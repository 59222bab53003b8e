#pragma once
// The arithmetic of version-1 assignment schedules: the texts a schedule is
// written in, the ranges a recurring schedule plays in on one local day, and
// where two schedules meet. No store, no server: everything comes in as
// arguments.
#include <optional>
#include <string_view>
#include <vector>

#include <date/date.h>
#include <date/tz.h>

#include "model/model.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::v1rules {

// A range inside one local day in minutes since midnight: start (0 to 1439)
// up to end (at most 1440, exclusive).
struct dayRange {
  int start = 0;
  int end = 0;
  bool operator==(const dayRange&) const = default;
};
// A range of instants: start (inclusive) up to end (exclusive).
struct interval {
  timeutil::Instant start, end;
  bool operator==(const interval&) const = default;
};

// The schedule texts an assignment may carry, each parsed or nothing:
// "HH:MM" (hour 00 to 23, minute 00 to 59) as minutes since midnight,
// "YYYY-MM-DD" as a real calendar date, "YYYY-MM-DDTHH:MM" as a local
// wall-clock time on a real calendar date.
std::optional<int> scheduleClock(std::string_view hhmm);
std::optional<date::year_month_day> scheduleDate(std::string_view ymd);
std::optional<date::local_seconds> scheduleDateTime(std::string_view ymdhm);

// Minutes since midnight of "HH:MM"; 0 when it does not parse.
int minuteOf(std::string_view hhmm);

// Whether any of days, daily window, date range or one-off span is set.
bool assignmentHasSchedule(const model::Assignment& a);

// The ranges in which a recurring assignment plays on one local calendar
// day; a window past midnight also gives the part carried over from the day
// before.
std::vector<dayRange> windowRanges(date::year_month_day day, const model::Assignment& a);
// The one-off span, read in the assignment's own time zone when it has a
// loadable one, else in zone; nothing unless both ends are set and parse.
std::optional<interval> oneOffInterval(const date::time_zone* zone, const model::Assignment& a);
// Where the assignment plays: its one-off span, or its recurring windows on
// the 60 local days from now's day on.
std::vector<interval> intervalsFrom(const date::time_zone* zone, timeutil::Instant now, const model::Assignment& a);
// Whether some interval of as meets one of bs (touching ends do not).
bool intervalsMeet(const std::vector<interval>& as, const std::vector<interval>& bs);
// Whether some play interval of the one meets one of the other (touching
// ends do not).
bool schedulesOverlap(const date::time_zone* zone, timeutil::Instant now, const model::Assignment& first,
                      const model::Assignment& second);

}  // namespace velora::v1rules
