#pragma once
// Instants, their RFC 3339 text, durations as the logs write them, and the
// IANA time-zone lookup.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <date/date.h>
#include <nlohmann/json_fwd.hpp>

namespace date {
class time_zone;
}

namespace velora::timeutil {

using Micros = std::chrono::microseconds;
using SysMicros = std::chrono::sys_time<Micros>;

// A point in time with microsecond precision. Its zero value is
// 0001-01-01T00:00:00Z (the "unset" time of the records).
struct Instant {
  SysMicros tp = zeroPoint();
  // Read from its RFC 3339 text by the record readers (json::read).
  using decodesFromString = void;

  static constexpr SysMicros zeroPoint() {
    // days from 0001-01-01 to 1970-01-01
    return SysMicros(std::chrono::duration_cast<Micros>(std::chrono::sys_days(std::chrono::year(1) / 1 / 1).time_since_epoch()));
  }
  constexpr Instant() = default;
  constexpr explicit Instant(SysMicros t) : tp(t) {}

  // The system clock, cut to microseconds.
  static Instant now();
  static Instant fromUnixSeconds(std::int64_t s) { return Instant(SysMicros(std::chrono::seconds(s))); }
  static Instant fromUnixMicros(std::int64_t us) { return Instant(SysMicros(Micros(us))); }

  bool isZero() const { return tp == zeroPoint(); }
  std::int64_t unixSeconds() const;  // floor
  std::int64_t unixMicros() const { return tp.time_since_epoch().count(); }

  Instant add(Micros d) const { return Instant(tp + d); }
  template <class Rep, class Period>
  Instant operator+(std::chrono::duration<Rep, Period> d) const {
    return Instant(tp + std::chrono::duration_cast<Micros>(d));
  }
  template <class Rep, class Period>
  Instant operator-(std::chrono::duration<Rep, Period> d) const {
    return Instant(tp - std::chrono::duration_cast<Micros>(d));
  }
  Micros operator-(const Instant& o) const { return tp - o.tp; }
  auto operator<=>(const Instant&) const = default;

  // RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped:
  // 2026-10-07T10:00:00.5Z. Throws std::out_of_range for an instant outside
  // the years 0001..9999, which the four-digit form cannot write.
  std::string rfc3339() const;
  // RFC 3339 in UTC with whole seconds.
  std::string rfc3339Seconds() const;
};

// Parses RFC 3339 ("Z" or a numeric offset, optional fraction of any
// length; digits beyond microseconds are cut). Nothing on a bad text.
std::optional<Instant> parseRFC3339(std::string_view s);

void to_json(nlohmann::ordered_json& j, const Instant& t);
void from_json(const nlohmann::ordered_json& j, Instant& t);
void to_json(nlohmann::json& j, const Instant& t);

// t formatted as date::format does ("%Y-%m-%d", "%a, %d %b %Y", ...). A
// local time's fields are formatted by passing its seconds as t. Kept here
// so that the formatting code is compiled once rather than in every caller.
std::string formatSeconds(const char* format, date::sys_seconds t);

// A duration as the request log writes it: "15ms", "1.204s", "1m0s", "0s".
std::string durationText(std::chrono::nanoseconds d);
// The same after rounding to the nearest millisecond.
std::string durationTextMillis(std::chrono::nanoseconds d);

// The zone of an IANA name; UTC for an empty or unknown name. Never throws.
const date::time_zone* findZone(std::string_view name);
// Whether the name is a zone the database knows ("UTC" and "" included).
bool knownZone(std::string_view name);

// Local wall-clock time of an instant in a zone, as seconds since the local
// epoch (1970-01-01T00:00:00 local).
date::local_seconds toLocal(const date::time_zone* zone, Instant t);
// The instant of a local wall-clock time; a time in a daylight-saving gap or
// overlap resolves to the earliest instant that the offsets around it give.
Instant fromLocal(const date::time_zone* zone, date::local_seconds local);
// UTC offset in force at an instant.
std::chrono::seconds offsetAt(const date::time_zone* zone, Instant t);

}  // namespace velora::timeutil
