#pragma once
// Calendar arithmetic of schedules: one-off and repeating time ranges
// (ScheduleSpec) and weekly grids (GridSpec), both written as wall-clock
// texts in the site's time zone, checked and expanded into concrete
// occurrences. Nothing here touches the database.
//
// Local texts become instants by one rule (localInstant): read the local
// time as UTC, subtract the offset in force there, and when the result falls
// outside that offset's span, subtract the offset in force at the result
// instead. East of UTC a time in a spring-forward gap moves forward and an
// ambiguous time takes its later instant; west of UTC a gap time moves back
// and an ambiguous time takes its earlier instant.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <date/date.h>
#include <nlohmann/json_fwd.hpp>

#include "timeutil/timeutil.hpp"

namespace date {
class time_zone;
}

namespace velora::domain {

// A one-off range, or one that repeats daily, on weekdays or weekly,
// optionally until a date. No JSON form.
struct ScheduleSpec {
  std::string Start;       // "YYYY-MM-DDTHH:MM", the first occurrence's local start
  std::string End;         // same form; may lie on a later day
  std::string Recurrence;  // "none", "daily", "weekdays" or "weekly"
  std::string Until;       // "YYYY-MM-DD" (last local day an occurrence may start) or empty

  // Throws ValidationError for the first fault.
  void Validate(const date::time_zone* loc) const;
};

// One painted window of a grid row: "HH:MM" to "HH:MM"; an end earlier than
// the start runs past midnight, an end of "24:00" is the end of the day.
struct Window {
  std::string Start;  // "start"
  std::string End;    // "end"
  bool operator==(const Window&) const = default;
};
void to_json(nlohmann::ordered_json& j, const Window& w);
void from_json(const nlohmann::ordered_json& j, Window& w);

// The weekly grid: windows per weekday ("0" Sunday to "6" Saturday) between
// optional From and To dates, plus the "dates" row used on every picked date.
struct GridSpec {
  std::string From;                                  // "from", omitted when empty
  std::string To;                                    // "to", omitted when empty
  std::map<std::string, std::vector<Window>> Rows;   // "rows"
  std::vector<std::string> Dates;                    // "dates", omitted when empty

  // Throws ValidationError for the first fault found.
  void Validate() const;
  bool operator==(const GridSpec&) const = default;
};
void to_json(nlohmann::ordered_json& j, const GridSpec& g);
void from_json(const nlohmann::ordered_json& j, GridSpec& g);

// A concrete half-open range [Start, End).
struct Occurrence {
  timeutil::Instant Start;
  timeutil::Instant End;
  bool operator==(const Occurrence&) const = default;
};

// A window as minutes from the start of its day; an end past midnight is
// 1440 or more.
struct Span {
  int Start = 0;
  int End = 0;
  bool operator==(const Span&) const = default;
};

// The occurrences of a spec that overlap [from, to), in day order. Throws
// the ValidationError of Validate.
std::vector<Occurrence> Expand(const ScheduleSpec& spec, const date::time_zone* loc, timeutil::Instant from,
                               timeutil::Instant to);

// The occurrences of a grid that overlap [from, to), sorted by start. Throws
// the ValidationError of Validate, or "windows overlap on <date>" for the
// first walked day whose windows overlap.
std::vector<Occurrence> ExpandGrid(const GridSpec& grid, const date::time_zone* loc, timeutil::Instant from,
                                   timeutil::Instant to);

// Whether a repeating schedule has an occurrence starting on a local day with
// this weekday, given the weekday of its first start.
bool recursOn(std::string_view recurrence, date::weekday day, date::weekday startWeekday);

// "Tue 7 Oct 10:00 to Tue 7 Oct 12:00", both ends shown in the zone.
std::string describeWindow(timeutil::Instant start, timeutil::Instant end, const date::time_zone* loc);

// Minutes since midnight of "H:M"; throws std::invalid_argument with
// "times must be HH:MM" or "times must be between 00:00 and 24:00" (24:00
// only when allow24).
int parseHM(std::string_view s, bool allow24);

// A window's span (start without 24:00, end with it); an end below the start
// runs into the next day. Throws std::invalid_argument (parseHM's messages,
// or "a window can't start and end at the same time").
Span windowSpan(std::string_view start, std::string_view end);

// The instant of a local wall-clock time by the rule above.
timeutil::Instant localInstant(const date::time_zone* loc, date::local_seconds local);

// "YYYY-MM-DDTHH:MM" (hour of one or two digits) as an instant in the zone,
// or nothing when the text is not such a date and time.
std::optional<timeutil::Instant> parseLocalDateTime(std::string_view s, const date::time_zone* loc);
// "YYYY-MM-DD", a real calendar date, or nothing.
std::optional<date::local_days> parseLocalDate(std::string_view s);

// An instant shown in the zone as "YYYY-MM-DDTHH:MM" (seconds cut off).
std::string localMinuteText(timeutil::Instant t, const date::time_zone* loc);

}  // namespace velora::domain
