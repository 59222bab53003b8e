#include "domain/schedule_rules.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <stdexcept>

#include <date/tz.h>
#include <fmt/format.h>

#include "domain/internal.hpp"
#include "json/json.hpp"
#include "pg/pg.hpp"
#include "json/record.hpp"
#include "text/text.hpp"

namespace velora::domain {

using std::chrono::days;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A whole decimal integer with an optional sign, nothing else (no spaces);
// nothing on any other text or on overflow.
std::optional<long long> wholeNumber(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  unsigned long long v = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    if (v > (std::numeric_limits<unsigned long long>::max() - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  const auto lim = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  if (neg) {
    if (v > lim + 1) return std::nullopt;
    return v == lim + 1 ? std::numeric_limits<long long>::min() : -static_cast<long long>(v);
  }
  if (v > lim) return std::nullopt;
  return static_cast<long long>(v);
}

// Reads exactly n digits at pos.
bool fixedDigits(std::string_view s, std::size_t& pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (!isDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool literal(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// "YYYY-MM-DD" from pos; the date must exist.
std::optional<date::local_days> readDate(std::string_view s, std::size_t& pos) {
  int y = 0, m = 0, d = 0;
  if (!fixedDigits(s, pos, 4, y) || !literal(s, pos, '-') || !fixedDigits(s, pos, 2, m) || !literal(s, pos, '-') ||
      !fixedDigits(s, pos, 2, d))
    return std::nullopt;
  date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(m)}, date::day{static_cast<unsigned>(d)}};
  if (m < 1 || m > 12 || !ymd.ok()) return std::nullopt;
  return date::local_days(ymd);
}

std::string dateText(date::local_days d) {
  date::year_month_day ymd{d};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

constexpr std::array<const char*, 7> kWeekdayAbbr = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonthAbbr = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Mon 2 Jan 15:04"
std::string shortLocalText(timeutil::Instant t, const date::time_zone* loc) {
  auto local = timeutil::toLocal(loc, t);
  auto d = date::floor<days>(local);
  date::year_month_day ymd{d};
  date::hh_mm_ss<seconds> hms{local - d};
  return fmt::format("{} {} {} {:02}:{:02}", kWeekdayAbbr[date::weekday{d}.c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonthAbbr[static_cast<unsigned>(ymd.month()) - 1],
                     hms.hours().count(), hms.minutes().count());
}

}  // namespace

// ---- local times ----

timeutil::Instant localInstant(const date::time_zone* loc, date::local_seconds local) {
  const date::sys_seconds asUTC{local.time_since_epoch()};
  if (!loc) return timeutil::Instant(timeutil::SysMicros(asUTC.time_since_epoch()));
  const date::sys_info info = loc->get_info(asUTC);
  date::sys_seconds r = asUTC;
  if (info.offset != seconds{0}) {
    r = asUTC - info.offset;
    if (r < info.begin || r >= info.end) r = asUTC - loc->get_info(r).offset;
  }
  return timeutil::Instant(timeutil::SysMicros(r.time_since_epoch()));
}

std::optional<date::local_days> parseLocalDate(std::string_view s) {
  std::size_t pos = 0;
  auto d = readDate(s, pos);
  if (!d || pos != s.size()) return std::nullopt;
  return d;
}

std::optional<timeutil::Instant> parseLocalDateTime(std::string_view s, const date::time_zone* loc) {
  std::size_t pos = 0;
  auto d = readDate(s, pos);
  if (!d || !literal(s, pos, 'T')) return std::nullopt;
  // The hour takes one or two digits.
  if (pos >= s.size() || !isDigit(s[pos])) return std::nullopt;
  int h = s[pos++] - '0';
  if (pos < s.size() && isDigit(s[pos])) h = h * 10 + (s[pos++] - '0');
  int m = 0;
  if (h > 23 || !literal(s, pos, ':') || !fixedDigits(s, pos, 2, m) || m > 59 || pos != s.size()) return std::nullopt;
  return localInstant(loc, date::local_seconds(*d) + std::chrono::hours(h) + minutes(m));
}

std::string localMinuteText(timeutil::Instant t, const date::time_zone* loc) {
  auto local = timeutil::toLocal(loc, t);
  auto d = date::floor<days>(local);
  date::hh_mm_ss<seconds> hms{local - d};
  return fmt::format("{}T{:02}:{:02}", dateText(d), hms.hours().count(), hms.minutes().count());
}

std::string describeWindow(timeutil::Instant start, timeutil::Instant end, const date::time_zone* loc) {
  return fmt::format("{} to {}", shortLocalText(start, loc), shortLocalText(end, loc));
}

// ---- one-off and repeating schedules ----

void ScheduleSpec::Validate(const date::time_zone* loc) const {
  if (!acceptedRecurrence(Recurrence)) throw ValidationError("recurrence must be none, daily, weekdays or weekly");
  auto start = parseLocalDateTime(Start, loc);
  if (!start) throw ValidationError("start must be a date and time (YYYY-MM-DDTHH:MM)");
  auto end = parseLocalDateTime(End, loc);
  if (!end) throw ValidationError("end must be a date and time (YYYY-MM-DDTHH:MM)");
  if (!(*end > *start)) throw ValidationError("the end must be after the start");
  if (Until.empty()) return;
  auto until = parseLocalDate(Until);
  if (!until) throw ValidationError("until must be a date (YYYY-MM-DD)");
  if (*until < date::floor<days>(timeutil::toLocal(loc, *start)))
    throw ValidationError("until must be on or after the start date");
  if (Recurrence == "none") throw ValidationError("a one-off schedule doesn't take an until date");
}

bool recursOn(std::string_view recurrence, date::weekday day, date::weekday startWeekday) {
  if (recurrence == "daily") return true;
  if (recurrence == "weekly") return day == startWeekday;
  if (recurrence == "weekdays") return day != date::Saturday && day != date::Sunday;
  return false;
}

std::vector<Occurrence> Expand(const ScheduleSpec& spec, const date::time_zone* loc, timeutil::Instant from,
                               timeutil::Instant to) {
  spec.Validate(loc);
  const timeutil::Instant start = *parseLocalDateTime(spec.Start, loc);
  const timeutil::Instant end = *parseLocalDateTime(spec.End, loc);
  const timeutil::Micros length = end - start;

  std::vector<Occurrence> out;
  if (spec.Recurrence == "none") {
    if (end > from && start < to) out.push_back({start, end});
    return out;
  }

  std::optional<timeutil::Instant> untilMidnight;
  if (!spec.Until.empty()) untilMidnight = localInstant(loc, date::local_seconds(*parseLocalDate(spec.Until)));

  const date::local_seconds startLocal = timeutil::toLocal(loc, start);
  const date::local_days startDate = date::floor<days>(startLocal);
  // The hour and minute the parsed start shows (a gap moves it), seconds zero.
  const minutes timeOfDay = date::floor<minutes>(startLocal - date::local_seconds(startDate));
  const date::weekday startWeekday{startDate};

  // Days are stepped by calendar date, each midnight turned into an instant
  // on its own: where a midnight falls into a daylight-saving gap, carrying
  // the shifted wall-clock time on to the next day would visit one date twice
  // and place every later day an hour off.
  for (date::local_days d = startDate;; d += days{1}) {
    const timeutil::Instant day = localInstant(loc, date::local_seconds(d));
    if (!(day < to)) break;
    if (untilMidnight && day > *untilMidnight) break;
    if (!recursOn(spec.Recurrence, date::weekday{d}, startWeekday)) continue;
    const timeutil::Instant s = localInstant(loc, date::local_seconds(d) + timeOfDay);
    const timeutil::Instant e = s.add(length);
    if (e > from && s < to) out.push_back({s, e});
  }
  return out;
}

// ---- weekly grids ----

VELORA_JSON_RECORD(Window, field("start", &R::Start), field("end", &R::End))

VELORA_JSON_RECORD(GridSpec, omitEmpty("from", &R::From), omitEmpty("to", &R::To), field("rows", &R::Rows),
                   omitEmpty("dates", &R::Dates))

int parseHM(std::string_view s, bool allow24) {
  const auto colon = s.find(':');
  if (colon == std::string_view::npos || s.find(':', colon + 1) != std::string_view::npos)
    throw std::invalid_argument("times must be HH:MM");
  const auto h = wholeNumber(s.substr(0, colon));
  const auto m = wholeNumber(s.substr(colon + 1));
  if (!h || !m || *h < 0 || *h > 24 || *m < 0 || *m > 59) throw std::invalid_argument("times must be HH:MM");
  const int total = static_cast<int>(*h * 60 + *m);
  if (total > 1440 || (total == 1440 && !allow24))
    throw std::invalid_argument("times must be between 00:00 and 24:00");
  return total;
}

Span windowSpan(std::string_view start, std::string_view end) {
  const int s = parseHM(start, false);
  int e = parseHM(end, true);
  if (s == e) throw std::invalid_argument("a window can't start and end at the same time");
  if (e < s) e += 1440;
  return Span{s, e};
}

void GridSpec::Validate() const {
  std::optional<date::local_days> from, to;
  if (!From.empty()) {
    from = parseLocalDate(From);
    if (!from) throw ValidationError("from must be a date (YYYY-MM-DD)");
  }
  if (!To.empty()) {
    to = parseLocalDate(To);
    if (!to) throw ValidationError("to must be a date (YYYY-MM-DD)");
    if (from && *to < *from) throw ValidationError("to must be on or after from");
  }
  std::size_t windows = 0;
  for (const auto& [key, row] : Rows) {
    // The expansion looks rows up by the weekday's own digit, so any other
    // spelling of a number ("01", "+2") would be stored and never play.
    const bool weekday = key.size() == 1 && key[0] >= '0' && key[0] <= '6';
    if (!weekday && key != "dates") throw ValidationError(fmt::format("unknown row {}", text::quote(key)));
    for (const Window& w : row) {
      try {
        windowSpan(w.Start, w.End);
      } catch (const std::invalid_argument& e) {
        throw ValidationError(e.what());
      }
    }
    windows += row.size();
  }
  if (windows == 0) throw ValidationError("paint at least one time on the grid, or type a time");
  std::set<std::string, std::less<>> seen;
  for (const std::string& d : Dates) {
    if (!parseLocalDate(d)) throw ValidationError("picked dates must be dates (YYYY-MM-DD)");
    if (!seen.insert(d).second) throw ValidationError(fmt::format("{} is picked twice", d));
  }
  if (!Dates.empty()) {
    auto it = Rows.find("dates");
    if (it == Rows.end() || it->second.empty())
      throw ValidationError("picked dates need a time: paint or type a time in the Picked dates row");
  }
}

std::vector<Occurrence> ExpandGrid(const GridSpec& grid, const date::time_zone* loc, timeutil::Instant from,
                                   timeutil::Instant to) {
  grid.Validate();
  std::optional<timeutil::Instant> fromMidnight, toMidnight;
  if (!grid.From.empty()) fromMidnight = localInstant(loc, date::local_seconds(*parseLocalDate(grid.From)));
  if (!grid.To.empty()) toMidnight = localInstant(loc, date::local_seconds(*parseLocalDate(grid.To)));
  const std::set<std::string, std::less<>> picked(grid.Dates.begin(), grid.Dates.end());
  const auto datesRow = grid.Rows.find("dates");

  std::vector<Occurrence> out;
  // One day early, so that a window running past midnight from the day
  // before is seen.
  const date::local_days firstDay = date::floor<days>(timeutil::toLocal(loc, from)) - days{1};
  std::vector<Span> spans;
  // Every window of the walked days, and of the day after them (lastDay),
  // which is only looked at so that the walk's last windows are cut as the
  // next expansion will cut them.
  struct Placed {
    timeutil::Instant Start, End;
    bool lastDay = false;
  };
  std::vector<Placed> raw;
  // Stepped by calendar date, as in Expand.
  for (date::local_days d = firstDay;; d += days{1}) {
    const timeutil::Instant day = localInstant(loc, date::local_seconds(d));
    const bool lastDay = !(day < to);
    const std::string dayText = dateText(d);
    spans.clear();
    auto take = [&](const std::vector<Window>& windows) {
      for (const Window& w : windows) spans.push_back(windowSpan(w.Start, w.End));
    };
    if ((!fromMidnight || day >= *fromMidnight) && (!toMidnight || day <= *toMidnight)) {
      auto row = grid.Rows.find(std::to_string(date::weekday{d}.c_encoding()));
      if (row != grid.Rows.end()) take(row->second);
    }
    if (datesRow != grid.Rows.end() && picked.count(dayText)) take(datesRow->second);
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.Start < b.Start; });
    for (std::size_t i = 0; i < spans.size() && !lastDay; ++i) {
      for (std::size_t k = i + 1; k < spans.size(); ++k) {
        for (int shift : {0, -1440, 1440}) {
          if (spans[i].Start < spans[k].End + shift && spans[k].Start + shift < spans[i].End)
            throw ValidationError(fmt::format("windows overlap on {}", dayText));
        }
      }
    }
    // A window starts at its own wall-clock time on this date, resolved by
    // localInstant as a one-off entry's start is, and lasts its length in
    // real minutes, as a daily schedule does.
    for (const Span& sp : spans) {
      const timeutil::Instant s = localInstant(loc, date::local_seconds(d) + minutes(sp.Start));
      raw.push_back({s, s + minutes(sp.End - sp.Start), lastDay});
    }
    if (lastDay) break;
  }
  // raw is in wall-clock order and its windows do not overlap by the clock,
  // but on a day the clocks change a start moved across a gap, or a length
  // carried over one, can reach into a later window. Each window is cut at
  // the earliest later start, and one left empty is dropped, so that the
  // stored occurrences never overlap one another.
  std::optional<timeutil::Instant> nextStart;
  for (auto it = raw.rbegin(); it != raw.rend(); ++it) {
    Occurrence o{it->Start, it->End};
    if (nextStart && *nextStart < o.End) o.End = *nextStart;
    if (!nextStart || o.Start < *nextStart) nextStart = o.Start;
    if (it->lastDay || !(o.Start < o.End)) continue;
    if (o.End > from && o.Start < to) out.push_back({o.Start, o.End});
  }
  std::sort(out.begin(), out.end(), [](const Occurrence& a, const Occurrence& b) { return a.Start < b.Start; });
  return out;
}

}  // namespace velora::domain
