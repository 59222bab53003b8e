// The arithmetic of version-1 assignment schedules.
#include "v1rules/schedule_math.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include <fmt/format.h>

namespace velora::v1rules {

namespace {

using std::chrono::minutes;

// The value of exactly n decimal digits at s[pos..], or nothing.
std::optional<int> fixedDigits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Padding each field with zeros makes the text sort in date order, which lets windowRanges compare
// it with the stored bounds as plain strings.
std::string dateText(date::year_month_day d) {
  return fmt::format("{:04}-{:02}-{:02}", int(d.year()), unsigned(d.month()), unsigned(d.day()));
}

// An empty list means every day. Weekdays are numbered from 0 for Sunday to 6 for Saturday.
bool hasDay(const std::vector<std::int64_t>& days, date::weekday wd) {
  return days.empty() || std::find(days.begin(), days.end(), std::int64_t(wd.c_encoding())) != days.end();
}

}  // namespace

std::optional<int> scheduleClock(std::string_view s) {
  if (s.size() != 5 || s[2] != ':') return std::nullopt;
  auto h = fixedDigits(s, 0, 2), m = fixedDigits(s, 3, 2);
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
  return *h * 60 + *m;
}

std::optional<date::year_month_day> scheduleDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto y = fixedDigits(s, 0, 4), m = fixedDigits(s, 5, 2), d = fixedDigits(s, 8, 2);
  if (!y || !m || !d) return std::nullopt;
  date::year_month_day ymd{date::year(*y), date::month(unsigned(*m)), date::day(unsigned(*d))};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::optional<date::local_seconds> scheduleDateTime(std::string_view s) {
  if (s.size() != 16 || s[10] != 'T') return std::nullopt;
  auto day = scheduleDate(s.substr(0, 10));
  auto clock = scheduleClock(s.substr(11));
  if (!day || !clock) return std::nullopt;
  return date::local_seconds(date::local_days(*day).time_since_epoch()) + minutes(*clock);
}

// The fallback makes a malformed text look the same as "00:00"; use scheduleClock where the two
// must be told apart.
int minuteOf(std::string_view hhmm) { return scheduleClock(hhmm).value_or(0); }

bool assignmentHasSchedule(const model::Assignment& a) {
  return !a.Days.empty() || !a.StartTime.empty() || !a.EndTime.empty() || !a.StartDate.empty() ||
         !a.EndDate.empty() || !a.StartAt.empty() || !a.EndAt.empty();
}

std::vector<dayRange> windowRanges(date::year_month_day day, const model::Assignment& a) {
  std::vector<dayRange> out;
  const std::string d = dateText(day);
  if (!a.StartDate.empty() && d < a.StartDate) return out;
  if (!a.EndDate.empty() && d > a.EndDate) return out;
  const date::weekday wd{date::sys_days(day)};
  const bool today = hasDay(a.Days, wd);
  if (a.StartTime.empty() && a.EndTime.empty()) {
    if (today) out.push_back({0, 1440});
    return out;
  }
  const int s = minuteOf(a.StartTime);
  // A missing end is 1440, not 0, so a start alone gives one range up to midnight. An explicit
  // "00:00" is 0 and goes to the past-midnight branch instead.
  const int e = a.EndTime.empty() ? 1440 : minuteOf(a.EndTime);
  // Equal times also count as running past midnight: 09:00 to 09:00 gives {540, 1440} and, carried
  // over, {0, 540}.
  if (e > s) {
    if (today) out.push_back({s, e});
    return out;
  }
  // Past midnight: the evening part belongs to this day, the early part to
  // the window that opened the day before (the date bounds above are this
  // day's). A window ending at 00:00 carries nothing over.
  if (today) out.push_back({s, 1440});
  // Weekday subtraction wraps, so on a Sunday this asks for Saturday. The early part comes after
  // the evening part, which means the ranges are not in time order.
  if (e > 0 && hasDay(a.Days, wd - date::days(1))) out.push_back({0, e});
  return out;
}

std::optional<interval> oneOffInterval(const date::time_zone* zone, const model::Assignment& a) {
  if (a.StartAt.empty() || a.EndAt.empty()) return std::nullopt;
  // findZone alone would turn an unknown name into UTC and lose the caller's zone, hence the
  // knownZone check before it.
  if (!a.Timezone.empty() && timeutil::knownZone(a.Timezone)) zone = timeutil::findZone(a.Timezone);
  auto start = scheduleDateTime(a.StartAt), end = scheduleDateTime(a.EndAt);
  if (!start || !end) return std::nullopt;
  return interval{timeutil::fromLocal(zone, *start), timeutil::fromLocal(zone, *end)};
}

std::vector<interval> intervalsFrom(const date::time_zone* zone, timeutil::Instant now, const model::Assignment& a) {
  // A complete one-off span replaces the recurring fields altogether and does not depend on now.
  if (auto span = oneOffInterval(zone, a)) return {*span};
  std::vector<interval> out;
  const auto today = date::floor<date::days>(timeutil::toLocal(zone, now));
  for (int i = 0; i < 60; ++i) {
    const date::local_days day = today + date::days(i);
    // Midnight is resolved anew for each day, so a change of UTC offset on one day does not shift
    // the days after it. Counting starts at the local day, so windows of today that are already
    // over are included.
    const timeutil::Instant midnight = timeutil::fromLocal(zone, date::local_seconds(day));
    for (const auto& r : windowRanges(date::year_month_day(day), a)) {
      out.push_back({midnight + minutes(r.start), midnight + minutes(r.end)});
    }
  }
  return out;
}

bool intervalsMeet(const std::vector<interval>& as, const std::vector<interval>& bs) {
  for (const auto& x : as) {
    for (const auto& y : bs) {
      // Both comparisons are strict because the ends are exclusive: 09:00-17:00 and 17:00-18:00
      // fail on 17:00 < 17:00. Every pair is tried, so neither list needs to be sorted.
      if (x.start < y.end && y.start < x.end) return true;
    }
  }
  return false;
}

bool schedulesOverlap(const date::time_zone* zone, timeutil::Instant now, const model::Assignment& first,
                      const model::Assignment& second) {
  // Both sides get the same zone and now, so their 60 days line up. findScheduleConflict makes
  // these same calls itself in order to keep the intervals of one side; a change here has to be
  // matched there.
  return intervalsMeet(intervalsFrom(zone, now, first), intervalsFrom(zone, now, second));
}

}  // namespace velora::v1rules
