// Version-1 screen manifests: which assignment plays on a screen, whether a
// scheduled assignment plays now, and the manifest's JSON form and entries.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <date/date.h>
#include <date/tz.h>

#include "v1rules/schedule_math.hpp"
#include "v1rules/screen_manifest.hpp"

namespace velora::v1rules {

namespace {

// Assignments of one target, highest priority first; among equal priorities
// the older assignment (then the smaller ID) comes first, so the winner does
// not depend on the store's order.
void orderByPriority(store::List<model::Assignment>& list) {
  // The three keys are compared in turn, so priority 5 comes before priority 3 whatever their
  // ages; age and ID only break ties.
  std::stable_sort(list.begin(), list.end(), [](const model::Assignment& a, const model::Assignment& b) {
    if (a.Priority != b.Priority) return a.Priority > b.Priority;
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt < b.CreatedAt;
    return a.ID < b.ID;
  });
}

}  // namespace

// ID, type, URL and checksum are written even when empty. The other fields are left out when zero
// or empty, so a reader has to take a missing key as that value.
void to_json(json::Value& j, const ManifestItem& m) {
  j = json::Value::object();
  j["id"] = m.ID;
  j["type"] = m.Type;
  j["url"] = m.URL;
  j["checksum"] = m.Checksum;
  if (m.Bytes != 0) j["bytes"] = m.Bytes;
  if (m.DurationSec != 0) j["durationSec"] = m.DurationSec;
  if (!m.Fit.empty()) j["fit"] = m.Fit;
  if (!m.Mime.empty()) j["mime"] = m.Mime;
  if (!m.Name.empty()) j["name"] = m.Name;
}

void to_json(json::Value& j, const Manifest& m) {
  j = json::Value::object();
  j["protocol"] = m.Protocol;
  j["manifestVersion"] = m.ManifestVersion;
  if (!m.TenantID.empty()) j["tenantId"] = m.TenantID;
  j["zoneId"] = m.ZoneID;
  j["generatedAt"] = m.GeneratedAt;
  // Starting from an array keeps "items" in the output as [] when the manifest has no entries,
  // unlike "bookings", which is then left out.
  json::Value items = json::Value::array();
  for (const auto& it : m.Items) items.push_back(json::Value(it));
  j["items"] = std::move(items);
  if (!m.Config.empty()) j["config"] = model::objectValue(m.Config);
  if (m.Room) j["room"] = json::Value(*m.Room);
  if (!m.Bookings.empty()) {
    json::Value b = json::Value::array();
    for (const auto& e : m.Bookings) b.push_back(json::Value(e));
    j["bookings"] = std::move(b);
  }
}

bool assignmentActiveNow(timeutil::Instant now, const std::string& timezone, const model::Assignment& a) {
  if (!assignmentHasSchedule(a)) return true;
  if (a.Paused) return false;
  const date::time_zone* zone = timeutil::findZone(timezone);
  const date::local_seconds local = timeutil::toLocal(zone, now);

  // A one-off span, in its own time zone when it names a known one.
  if (!a.StartAt.empty() && !a.EndAt.empty()) {
    // An empty or unknown zone name falls back to the zone passed in by the caller.
    const date::time_zone* spanZone =
        (!a.Timezone.empty() && timeutil::knownZone(a.Timezone)) ? timeutil::findZone(a.Timezone) : zone;
    auto start = scheduleDateTime(a.StartAt), end = scheduleDateTime(a.EndAt);
    if (start && end) {
      // A span whose two ends parse decides alone; the dates, weekdays and clock times below are
      // not consulted. The start is included and the end is not, so of two spans that touch at
      // 10:00 only the later one plays at that moment.
      return timeutil::fromLocal(spanZone, *start) <= now && now < timeutil::fromLocal(spanZone, *end);
    }
  }

  // The day is the local one: at 20:00 UTC on 4 March it is already 5 March in Tokyo.
  const auto today = date::floor<date::days>(local);
  const std::string todayText = timeutil::formatSeconds("%Y-%m-%d", date::sys_seconds(today.time_since_epoch()));
  // Comparing text works because year-first, zero-padded dates sort in calendar order. Both end
  // dates are included.
  if (!a.StartDate.empty() && todayText < a.StartDate) return false;
  if (!a.EndDate.empty() && todayText > a.EndDate) return false;

  if (!a.Days.empty()) {
    // The encoding counts Sunday as 0 up to Saturday as 6, and the stored days must use the same
    // numbers.
    const auto weekday = static_cast<std::int64_t>(date::weekday(today).c_encoding());
    if (std::find(a.Days.begin(), a.Days.end(), weekday) == a.Days.end()) return false;
  }

  if (!a.StartTime.empty() || !a.EndTime.empty()) {
    auto from = scheduleClock(a.StartTime), to = scheduleClock(a.EndTime);
    // If either time gives no clock value, the window sets no limit and the checks above have
    // decided.
    if (!from || !to) return true;
    // Whole minutes since local midnight, seconds dropped: 09:30:45 gives 570.
    const int n = static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(local - today).count());
    // A window that ends before it starts runs over midnight. For 22:00 to 06:00 (1320 and 360),
    // 23:00 passes as 1380 >= 1320, 05:00 as 300 < 360, and 12:00 fails both.
    if (*to < *from) return n >= *from || n < *to;
    return *from <= n && n < *to;
  }
  return true;
}

std::optional<model::Assignment> resolveAssignment(store::Store& st, const Clock& now, const std::string& tenantID,
                                                   const std::string& nodeID, const std::string& groupID,
                                                   const std::string& zoneID, const std::string& locationID,
                                                   ManifestGaps* gaps) {
  std::string timezone = "UTC";
  if (!locationID.empty()) {
    auto loc = noted(store::attempt([&] { return st.GetLocation(locationID); }), gaps);
    if (loc.ok() && !loc.value.Timezone.empty()) timezone = loc.value.Timezone;
  }

  // The order is the precedence, narrowest target first. It outranks priority: a screen's
  // assignment of priority 1 comes before a zone's of priority 9.
  const std::pair<const char*, const std::string*> targets[] = {
      {"screen", &nodeID}, {"group", &groupID}, {"zone", &zoneID}, {"location", &locationID}, {"org", &tenantID}};
  std::vector<model::Assignment> candidates;  // every target's own assignments, in walking order
  for (const auto& [kind, id] : targets) {
    if (id->empty()) continue;
    auto list = noted(
        store::attempt([&, kind = kind, id = id] { return st.ListAssignmentsForTarget(kind, *id); }), gaps);
    // A listing that fails drops only its own target; the remaining ones still choose a winner.
    if (!list.ok()) continue;
    orderByPriority(list.value);
    for (auto& a : list.value) {
      // The listing is asked by kind and ID alone, so the tenant is checked here.
      if (a.OrgID == tenantID) candidates.push_back(std::move(a));
    }
  }

  // An active schedule on any target beats every unscheduled assignment, so an organisation-wide
  // one playing now wins over a plain one on the screen itself.
  for (const auto& a : candidates) {
    if (assignmentHasSchedule(a) && assignmentActiveNow(now(), timezone, a)) return a;
  }
  for (const auto& a : candidates) {
    if (!assignmentHasSchedule(a)) return a;
  }
  return std::nullopt;
}

ManifestItem itemOf(const model::Content& c, double durationSec, std::string fit) {
  ManifestItem item;
  item.ID = c.ID;
  item.Type = c.Type;
  item.URL = c.URL;
  item.Checksum = c.Checksum;
  item.Bytes = c.Bytes;
  // An image without a duration gets 10 seconds; other types keep 0, which the JSON form leaves
  // out.
  item.DurationSec = durationSec == 0 && c.Type == "image" ? 10 : durationSec;
  item.Fit = std::move(fit);
  item.Mime = c.Mime;
  item.Name = c.Name;
  return item;
}

}  // namespace velora::v1rules
