// Version-1 schedules: the conflict check that keeps two scheduled
// assignments of an organisation from playing at the same time on a shared
// screen, and the ticker that tells screens to reload when the assignment
// winning on them changes.
#include <algorithm>
#include <condition_variable>
#include <map>
#include <set>

#include <fmt/format.h>

#include "api/server.hpp"
#include "logging/logging.hpp"
#include "text/text.hpp"

namespace velora::api {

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

std::string dateText(date::year_month_day d) {
  return fmt::format("{:04}-{:02}-{:02}", int(d.year()), unsigned(d.month()), unsigned(d.day()));
}

bool hasDay(const std::vector<std::int64_t>& days, date::weekday wd) {
  return days.empty() || std::find(days.begin(), days.end(), std::int64_t(wd.c_encoding())) != days.end();
}

}  // namespace

std::optional<int> Server::scheduleClock(std::string_view s) {
  if (s.size() != 5 || s[2] != ':') return std::nullopt;
  auto h = fixedDigits(s, 0, 2), m = fixedDigits(s, 3, 2);
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
  return *h * 60 + *m;
}

std::optional<date::year_month_day> Server::scheduleDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto y = fixedDigits(s, 0, 4), m = fixedDigits(s, 5, 2), d = fixedDigits(s, 8, 2);
  if (!y || !m || !d) return std::nullopt;
  date::year_month_day ymd{date::year(*y), date::month(unsigned(*m)), date::day(unsigned(*d))};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::optional<date::local_seconds> Server::scheduleDateTime(std::string_view s) {
  if (s.size() != 16 || s[10] != 'T') return std::nullopt;
  auto day = scheduleDate(s.substr(0, 10));
  auto clock = scheduleClock(s.substr(11));
  if (!day || !clock) return std::nullopt;
  return date::local_seconds(date::local_days(*day).time_since_epoch()) + minutes(*clock);
}

int Server::minuteOf(std::string_view hhmm) { return scheduleClock(hhmm).value_or(0); }

std::vector<Server::dayRange> Server::windowRanges(date::year_month_day day, const model::Assignment& a) {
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
  const int e = a.EndTime.empty() ? 1440 : minuteOf(a.EndTime);
  if (e > s) {
    if (today) out.push_back({s, e});
    return out;
  }
  // Past midnight: the evening part belongs to this day, the early part to
  // the window that opened the day before (the date bounds above are this
  // day's). A window ending at 00:00 carries nothing over.
  if (today) out.push_back({s, 1440});
  if (e > 0 && hasDay(a.Days, wd - date::days(1))) out.push_back({0, e});
  return out;
}

std::optional<Server::interval> Server::oneOffInterval(const date::time_zone* zone, const model::Assignment& a) {
  if (a.StartAt.empty() || a.EndAt.empty()) return std::nullopt;
  if (!a.Timezone.empty() && timeutil::knownZone(a.Timezone)) zone = timeutil::findZone(a.Timezone);
  auto start = scheduleDateTime(a.StartAt), end = scheduleDateTime(a.EndAt);
  if (!start || !end) return std::nullopt;
  return interval{timeutil::fromLocal(zone, *start), timeutil::fromLocal(zone, *end)};
}

std::vector<Server::interval> Server::intervalsFrom(const date::time_zone* zone, timeutil::Instant now,
                                                    const model::Assignment& a) {
  if (auto span = oneOffInterval(zone, a)) return {*span};
  std::vector<interval> out;
  const auto today = date::floor<date::days>(timeutil::toLocal(zone, now));
  for (int i = 0; i < 60; ++i) {
    const date::local_days day = today + date::days(i);
    const timeutil::Instant midnight = timeutil::fromLocal(zone, date::local_seconds(day));
    for (const auto& r : windowRanges(date::year_month_day(day), a)) {
      out.push_back({midnight + minutes(r.start), midnight + minutes(r.end)});
    }
  }
  return out;
}

bool Server::schedulesOverlap(const date::time_zone* zone, timeutil::Instant now, const model::Assignment& first,
                              const model::Assignment& second) {
  const auto as = intervalsFrom(zone, now, first);
  const auto bs = intervalsFrom(zone, now, second);
  for (const auto& x : as) {
    for (const auto& y : bs) {
      if (x.start < y.end && y.start < x.end) return true;
    }
  }
  return false;
}

std::vector<model::Node> Server::screensForTarget(const std::string& tenantID, std::string_view targetType,
                                                  std::string_view targetID) {
  auto nodes = store::attempt([&] { return Store->ListNodes(tenantID); });
  if (!nodes.ok()) return {};
  std::vector<model::Node> out;
  if (targetType == "org") {
    out.assign(nodes.value.begin(), nodes.value.end());
  } else if (targetType == "zone") {
    for (const auto& n : nodes.value)
      if (n.ZoneID == targetID) out.push_back(n);
  } else if (targetType == "group") {
    for (const auto& n : nodes.value)
      if (n.GroupID == targetID) out.push_back(n);
  } else if (targetType == "screen") {
    for (const auto& n : nodes.value)
      if (n.ID == targetID) out.push_back(n);
  } else if (targetType == "location") {
    auto zones = store::attempt([&] { return Store->ListZones(tenantID); });
    std::set<std::string, std::less<>> atLocation;
    for (const auto& z : zones.value)
      if (z.LocationID == targetID) atLocation.insert(z.ID);
    for (const auto& n : nodes.value)
      if (atLocation.contains(n.ZoneID)) out.push_back(n);
  }
  return out;
}

std::string Server::screenLocation(const std::string& tenantID, const model::Node& screen) {
  auto zone = store::attempt([&] { return Store->GetZone(tenantID, screen.ZoneID); });
  if (!zone.ok() || zone.value.LocationID.empty()) return "UTC";
  auto loc = store::attempt([&] { return Store->GetLocation(zone.value.LocationID); });
  if (!loc.ok() || loc.value.Timezone.empty()) return "UTC";
  return loc.value.Timezone;
}

std::optional<model::Assignment> Server::findScheduleConflict(const std::string& tenantID,
                                                              const model::Assignment& a) {
  if (!assignmentHasSchedule(a) || a.Paused) return std::nullopt;
  std::set<std::string, std::less<>> mine;
  for (const auto& n : screensForTarget(tenantID, a.TargetType, a.TargetID)) mine.insert(n.ID);
  if (mine.empty()) return std::nullopt;

  auto others = store::attempt([&] { return Store->ListAssignmentsByOrg(tenantID); });
  const timeutil::Instant now = nowFunc();
  std::map<std::string, std::string> zoneOfScreen;  // screen ID -> time-zone name
  for (const auto& o : others.value) {
    if (o.ID == a.ID || o.Paused || !assignmentHasSchedule(o)) continue;
    // The answer depends only on the time zone, so each is judged once.
    std::map<std::string, bool> judged;
    for (const auto& n : screensForTarget(tenantID, o.TargetType, o.TargetID)) {
      if (!mine.contains(n.ID)) continue;
      auto tz = zoneOfScreen.find(n.ID);
      if (tz == zoneOfScreen.end()) tz = zoneOfScreen.emplace(n.ID, screenLocation(tenantID, n)).first;
      auto verdict = judged.find(tz->second);
      if (verdict == judged.end()) {
        verdict = judged.emplace(tz->second, schedulesOverlap(timeutil::findZone(tz->second), now, a, o)).first;
      }
      if (verdict->second) return o;
    }
  }
  return std::nullopt;
}

std::string Server::scheduleConflictMessage(const std::string& tenantID, const model::Assignment& other) {
  auto p = store::attempt([&] { return Store->GetPlaylist(tenantID, other.PlaylistID); });
  const std::string& name = p.ok() ? p.value.Name : other.PlaylistID;
  return fmt::format("this overlaps a schedule already set for {} — choose another time, or change that schedule first",
                     text::quote(name));
}

void Server::RunScheduleTicker(std::stop_token stop, std::chrono::milliseconds period) {
  using clock = std::chrono::steady_clock;
  std::mutex mu;
  std::condition_variable_any wake;
  auto next = clock::now() + period;
  while (true) {
    {
      std::unique_lock lk(mu);
      wake.wait_until(lk, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) return;
    try {
      scheduleTick();
    } catch (...) {
      logging::info("schedule ticker: {}", errorText(std::current_exception()));
    }
    // Like a ticker, looks that fall behind are dropped rather than run back
    // to back.
    next += period;
    if (const auto now = clock::now(); next <= now) next = now + period;
  }
}

void Server::scheduleTick() {
  auto tenants = store::attempt([&] { return Store->ListTenants(); });
  if (!tenants.ok()) return;
  for (const auto& t : tenants.value) {
    auto zones = store::attempt([&] { return Store->ListZones(t.ID); });
    auto nodes = store::attempt([&] { return Store->ListNodes(t.ID); });
    std::map<std::string, std::string, std::less<>> locationOfZone;
    for (const auto& z : zones.value) locationOfZone.emplace(z.ID, z.LocationID);
    for (const auto& n : nodes.value) {
      auto zone = locationOfZone.find(n.ZoneID);
      if (zone == locationOfZone.end()) continue;
      const auto winner = resolveAssignment(t.ID, n.ID, n.GroupID, n.ZoneID, zone->second);
      const std::string winnerID = winner ? winner->ID : "";
      bool seen = false;
      std::string previous;
      {
        std::lock_guard lk(schedMu);
        if (auto it = schedSeen.find(n.ID); it != schedSeen.end()) {
          seen = true;
          previous = it->second;
          it->second = winnerID;
        } else {
          schedSeen.emplace(n.ID, winnerID);
        }
      }
      if (seen && previous != winnerID) {
        Hub->Publish(n.ID, "reload", fmt::format("{{\"manifestVersion\":{}}}", n.ManifestVersion));
      }
    }
  }
}

}  // namespace velora::api
