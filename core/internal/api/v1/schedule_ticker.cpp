// Version-1 schedules: the conflict check that keeps two scheduled
// assignments of an organisation from playing at the same time on a shared
// screen, and the ticker that tells screens to reload when the assignment
// winning on them changes.
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "api/v1/schedule_ticker.hpp"

#include "api/support.hpp"
#include "api/v1/node_manifest.hpp"
#include "api/v1/schedule_math.hpp"
#include "hub/hub.hpp"
#include "store/store.hpp"
#include "logging/logging.hpp"
#include "text/text.hpp"

namespace velora::api::v1 {

namespace {

// Throws the error of a read that failed for another reason than a record
// that is not there.
template <class T>
void throwFailed(const store::Result<T>& r) {
  if (store::failed(r.kind)) std::rethrow_exception(r.error);
}

}  // namespace

std::vector<model::Node> screensForTarget(store::Store& store, const std::string& tenantID,
                                          std::string_view targetType, std::string_view targetID) {
  auto nodes = store::attempt([&] { return store.ListNodes(tenantID); });
  throwFailed(nodes);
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
    auto zones = store::attempt([&] { return store.ListZones(tenantID); });
    throwFailed(zones);
    std::set<std::string, std::less<>> atLocation;
    for (const auto& z : zones.value)
      if (z.LocationID == targetID) atLocation.insert(z.ID);
    for (const auto& n : nodes.value)
      if (atLocation.contains(n.ZoneID)) out.push_back(n);
  }
  return out;
}

std::string screenLocation(store::Store& store, const std::string& tenantID, const model::Node& screen) {
  auto zone = store::attempt([&] { return store.GetZone(tenantID, screen.ZoneID); });
  throwFailed(zone);
  if (!zone.ok() || zone.value.LocationID.empty()) return "UTC";
  auto loc = store::attempt([&] { return store.GetLocation(zone.value.LocationID); });
  throwFailed(loc);
  if (!loc.ok() || loc.value.Timezone.empty()) return "UTC";
  return loc.value.Timezone;
}

std::optional<model::Assignment> findScheduleConflict(store::Store& store, timeutil::Instant now,
                                                      const std::string& tenantID, const model::Assignment& a) {
  if (!assignmentHasSchedule(a) || a.Paused) return std::nullopt;
  std::set<std::string, std::less<>> mine;
  for (const auto& n : screensForTarget(store, tenantID, a.TargetType, a.TargetID)) mine.insert(n.ID);
  if (mine.empty()) return std::nullopt;

  auto others = store::attempt([&] { return store.ListAssignmentsByOrg(tenantID); });
  throwFailed(others);
  std::map<std::string, std::string> zoneOfScreen;  // screen ID -> time-zone name
  for (const auto& o : others.value) {
    if (o.ID == a.ID || o.Paused || !assignmentHasSchedule(o)) continue;
    // The answer depends only on the time zone, so each is judged once.
    std::map<std::string, bool> judged;
    for (const auto& n : screensForTarget(store, tenantID, o.TargetType, o.TargetID)) {
      if (!mine.contains(n.ID)) continue;
      auto tz = zoneOfScreen.find(n.ID);
      if (tz == zoneOfScreen.end()) tz = zoneOfScreen.emplace(n.ID, screenLocation(store, tenantID, n)).first;
      auto verdict = judged.find(tz->second);
      if (verdict == judged.end()) {
        verdict = judged.emplace(tz->second, schedulesOverlap(timeutil::findZone(tz->second), now, a, o)).first;
      }
      if (verdict->second) return o;
    }
  }
  return std::nullopt;
}

std::string scheduleConflictMessage(store::Store& store, const std::string& tenantID,
                                    const model::Assignment& other) {
  auto p = store::attempt([&] { return store.GetPlaylist(tenantID, other.PlaylistID); });
  const std::string& name = p.ok() ? p.value.Name : other.PlaylistID;
  return fmt::format("this overlaps a schedule already set for {} — choose another time, or change that schedule first",
                     text::quote(name));
}

void ScheduleTicker::RunScheduleTicker(std::stop_token stop, std::chrono::milliseconds period,
                                       const std::function<bool()>& leading) {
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
      if (!leading || leading()) scheduleTick();
    } catch (...) {
      logging::info("schedule ticker: {}", errorText(std::current_exception()));
    }
    // Like a ticker, looks that fall behind are dropped rather than run back
    // to back.
    next += period;
    if (const auto now = clock::now(); next <= now) next = now + period;
  }
}

void ScheduleTicker::scheduleTick() {
  auto tenants = store::attempt([&] { return store_->ListTenants(); });
  if (!tenants.ok()) return;
  for (const auto& t : tenants.value) {
    auto zones = store::attempt([&] { return store_->ListZones(t.ID); });
    auto nodes = store::attempt([&] { return store_->ListNodes(t.ID); });
    std::map<std::string, std::string, std::less<>> locationOfZone;
    for (const auto& z : zones.value) locationOfZone.emplace(z.ID, z.LocationID);
    std::vector<store::Store::ScheduleWinner> winners;
    std::map<std::string, std::int64_t, std::less<>> versionOf;
    for (const auto& n : nodes.value) {
      auto zone = locationOfZone.find(n.ZoneID);
      if (zone == locationOfZone.end()) continue;
      const auto winner = winner_(t.ID, n, zone->second);
      winners.push_back({t.ID, n.ID, winner ? winner->ID : ""});
      versionOf.emplace(n.ID, n.ManifestVersion);
    }
    // What the screens were told last is kept in the store, where every
    // process that leads in turn finds it; a screen whose change another
    // look (or a handler) recorded first is not told twice.
    auto changed = store::attempt([&] { return store_->RecordScheduleWinners(winners); });
    if (!changed.ok()) {
      logging::info("schedule ticker: recording the winners of tenant {}: {}", t.ID, errorText(changed.error));
      continue;
    }
    for (const auto& id : changed.value) {
      hub_->Publish(id, "reload", fmt::format("{{\"manifestVersion\":{}}}", versionOf[id]));
    }
  }
}

std::optional<std::string> ScheduleTicker::lastWinner(const std::string& screenID) const {
  return store_->RecordedScheduleWinner(screenID);
}

void recordToldWinners(store::Store& store, const Clock& now, const std::string& tenantID,
                       const std::vector<model::Node>& screens) {
  if (screens.empty()) return;
  auto zones = store::attempt([&] { return store.ListZones(tenantID); });
  std::map<std::string, std::string, std::less<>> locationOfZone;
  for (const auto& z : zones.value) locationOfZone.emplace(z.ID, z.LocationID);
  std::vector<store::Store::ScheduleWinner> winners;
  for (const auto& n : screens) {
    // As the ticker looks: screens without a zone of the tenant are passed over.
    auto zone = locationOfZone.find(n.ZoneID);
    if (zone == locationOfZone.end()) continue;
    const auto winner = resolveAssignment(store, now, tenantID, n.ID, n.GroupID, n.ZoneID, zone->second);
    winners.push_back({tenantID, n.ID, winner ? winner->ID : ""});
  }
  auto recorded = store::attempt([&] { return store.RecordScheduleWinners(winners); });
  // Unrecorded, the ticker's next look tells these screens once more.
  if (!recorded.ok()) logging::info("schedule: recording the winners told: {}", errorText(recorded.error));
}

}  // namespace velora::api::v1
