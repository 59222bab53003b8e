/*
 * Converts instants, held as microseconds since 1970 in UTC, to and from RFC 3339 text, JSON and a
 * zone's local time, and writes durations as text. The JSON functions go through rfc3339 and
 * parseRFC3339, which both keep to the years 0001 to 9999, so a parsed instant can be written
 * back. Zone pointers come from findZone and may be null when the time zone database has no UTC;
 * the conversions then count with an offset of zero.
 */
#include "timeutil/timeutil.hpp"

#include <cstdio>
#include <mutex>
#include <stdexcept>

#include <date/tz.h>
#include <nlohmann/json.hpp>

namespace velora::timeutil {

using namespace std::chrono;

Instant Instant::now() { return Instant(time_point_cast<Micros>(system_clock::now())); }

// floor rounds towards the past, also before 1970: half a second before the epoch gives -1, where
// a plain cast would give 0.
std::int64_t Instant::unixSeconds() const { return floor<seconds>(tp).time_since_epoch().count(); }

namespace {

std::string format(const SysMicros& tp, bool withFraction) {
  // Flooring to the day keeps the rest at zero or more for instants before 1970 too, so the hours,
  // minutes and seconds below never come out negative.
  auto day = date::floor<date::days>(tp);
  date::year_month_day ymd{day};
  // Four digits hold the years 0001..9999; outside them the text would be
  // wrong (year_month_day itself wraps past 32767), so nothing is written.
  if (!ymd.ok() || date::sys_days(ymd) != day || ymd.year() < date::year(1) || ymd.year() > date::year(9999))
    throw std::out_of_range("time: instant outside the years 0001..9999 cannot be written as RFC 3339");
  Micros rest = tp - day;
  auto h = duration_cast<hours>(rest);
  rest -= h;
  auto m = duration_cast<minutes>(rest);
  rest -= m;
  auto s = duration_cast<seconds>(rest);
  rest -= s;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(h.count()),
                        static_cast<int>(m.count()), static_cast<int>(s.count()));
  std::string out(buf, n);
  if (withFraction && rest.count() != 0) {
    char frac[8];
    // Padding to six digits keeps the leading zeros: 50000 microseconds become 050000 and, without
    // the trailing zeros, .05. The rest is not zero here, so a digit always remains.
    std::snprintf(frac, sizeof frac, "%06lld", static_cast<long long>(rest.count()));
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

// Reads exactly n decimal digits at pos. It checks the length itself and leaves out unchanged on
// failure.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string Instant::rfc3339() const { return format(tp, true); }
std::string Instant::rfc3339Seconds() const { return format(floor<seconds>(tp), false); }

std::optional<Instant> parseRFC3339(std::string_view s) {
  int Y, M, D, h, m, sec;
  // The length test comes before the fixed positions are read. Twenty characters are the shortest
  // form, as in 2024-01-02T03:04:05Z.
  if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' || !digits(s, 8, 2, D) ||
      (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, m) || s[16] != ':' ||
      !digits(s, 17, 2, sec))
    return std::nullopt;
  size_t i = 19;
  std::int64_t micros = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t start = i;
    int scale = 100000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The first digit counts 100000 microseconds, so .5 gives 500000. After six digits scale is
      // 0: further ones are read but dropped, and .1234567 gives 123456.
      if (scale > 0) {
        micros += (s[i] - '0') * scale;
        scale /= 10;
      }
      i++;
    }
    if (i == start) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    i++;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om)) return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 60 + om) * 60;
    if (s[i] == '-') offset = -offset;
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // Seconds stop at 59, so a leap second written as 60 is turned down.
  if (M < 1 || M > 12 || h > 23 || m > 59 || sec > 59) return std::nullopt;
  date::year_month_day ymd{date::year(Y), date::month(static_cast<unsigned>(M)), date::day(static_cast<unsigned>(D))};
  if (!ymd.ok()) return std::nullopt;
  // The offset is how far the written time runs ahead of UTC, so it is taken away: 12:00+02:00 is
  // 10:00 UTC.
  SysMicros tp = SysMicros(date::sys_days(ymd).time_since_epoch()) + hours(h) + minutes(m) + seconds(sec) + Micros(micros) -
                 seconds(offset);
  // An offset can carry 0001-01-01 or 9999-12-31 past the years a time is
  // written in; such a text reads as no time at all rather than as one that
  // cannot be written back.
  const date::year y = date::year_month_day{date::floor<date::days>(tp)}.year();
  if (y < date::year(1) || y > date::year(9999)) return std::nullopt;
  return Instant(tp);
}

void to_json(nlohmann::ordered_json& j, const Instant& t) { j = t.rfc3339(); }
void to_json(nlohmann::json& j, const Instant& t) { j = t.rfc3339(); }
void from_json(const nlohmann::ordered_json& j, Instant& t) {
  // A JSON null leaves t as the caller had it.
  if (j.is_null()) return;
  if (!j.is_string()) throw nlohmann::ordered_json::type_error::create(302, "time must be a string", &j);
  auto p = parseRFC3339(j.get_ref<const std::string&>());
  if (!p) throw nlohmann::ordered_json::type_error::create(302, "time must be RFC 3339", &j);
  t = *p;
}

namespace {

// Writes v/10^prec with trailing zeros of the fraction dropped.
void fmtFrac(std::string& buf, std::uint64_t& v, int prec) {
  bool print = false;
  std::string digitsOut;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digitsOut.insert(digitsOut.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) {
    buf.insert(0, "." + digitsOut);
  }
}

}  // namespace

std::string formatSeconds(const char* format, date::sys_seconds t) { return date::format(format, t); }

std::string durationText(nanoseconds d) {
  std::int64_t n = d.count();
  bool neg = n < 0;
  // The lowest 64-bit value has no positive counterpart, so one is added before the negation and
  // again afterwards in unsigned arithmetic.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec;
    std::string unit;
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac;
    fmtFrac(frac, u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac;
    // For 3661.5 seconds this leaves u at 3661 and frac at .5; the steps below split off 1 second,
    // 1 minute and 1 hour, giving 1h1m1.5s. Once there are hours the minutes are written even when
    // zero, as in 1h0m0s.
    fmtFrac(frac, u, 9);
    std::uint64_t secs = u % 60;
    u /= 60;
    out = std::to_string(secs) + frac + "s";
    if (u > 0) {
      std::uint64_t mins = u % 60;
      u /= 60;
      out = std::to_string(mins) + "m" + out;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  if (neg) out = "-" + out;
  return out;
}

std::string durationTextMillis(nanoseconds d) {
  // Round half away from zero to the millisecond.
  std::int64_t n = d.count();
  std::int64_t ms = 1000000;
  std::int64_t r = n % ms;
  if (r < 0) r = -r;
  std::int64_t base = n - (n % ms);
  // The remainder keeps the sign of n, so base lies towards zero and a half moves it outwards: 1.5
  // ms gives 2ms and -1.5 ms gives -2ms.
  if (r + r >= ms) base += (n < 0 ? -ms : ms);
  return durationText(nanoseconds(base));
}

namespace {
// Looks the zone up once and keeps the result, a null after a failure included.
const date::time_zone* utcZone() {
  static const date::time_zone* z = [] {
    try {
      return date::locate_zone("UTC");
    } catch (...) {
      return static_cast<const date::time_zone*>(nullptr);
    }
  }();
  return z;
}
}  // namespace

// An unknown name gives UTC instead of an error; knownZone is the way to tell the two apart.
const date::time_zone* findZone(std::string_view name) {
  if (name.empty() || name == "UTC") return utcZone();
  try {
    return date::locate_zone(name);
  } catch (...) {
    return utcZone();
  }
}

bool knownZone(std::string_view name) {
  if (name.empty() || name == "UTC") return true;
  try {
    return date::locate_zone(name) != nullptr;
  } catch (...) {
    return false;
  }
}

date::local_seconds toLocal(const date::time_zone* zone, Instant t) {
  // Local times carry whole seconds, so the fraction of the instant is lost here.
  auto s = floor<seconds>(t.tp);
  if (!zone) return date::local_seconds(s.time_since_epoch());
  auto info = zone->get_info(s);
  return date::local_seconds(s.time_since_epoch() + info.offset);
}

Instant fromLocal(const date::time_zone* zone, date::local_seconds local) {
  if (!zone) return Instant(SysMicros(local.time_since_epoch()));
  auto info = zone->get_info(local);
  switch (info.result) {
    case date::local_info::unique:
    case date::local_info::ambiguous:
      // first is the earlier offset's reading: the earliest instant
      return Instant(SysMicros(local.time_since_epoch() - info.first.offset));
    case date::local_info::nonexistent:
    default:
      // In a gap, read with the offset before the gap: the instant at which
      // the wall clock, running on, would have shown that time.
      {
        auto a = local.time_since_epoch() - info.first.offset;
        auto b = local.time_since_epoch() - info.second.offset;
        return Instant(SysMicros(std::min(a, b)));
      }
  }
}

seconds offsetAt(const date::time_zone* zone, Instant t) {
  if (!zone) return seconds(0);
  return zone->get_info(floor<seconds>(t.tp)).offset;
}

}  // namespace velora::timeutil
