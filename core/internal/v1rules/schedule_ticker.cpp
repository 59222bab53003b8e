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

#include "v1rules/schedule_ticker.hpp"

#include "hub/hub.hpp"
#include "logging/logging.hpp"
#include "store/store.hpp"
#include "text/text.hpp"
#include "v1rules/schedule_math.hpp"
#include "v1rules/screen_manifest.hpp"

namespace velora::v1rules {

namespace {

// Throws the error of a read that failed for another reason than a record
// that is not there.
template <class T>
void throwFailed(const store::Result<T>& r) {
  if (store::failed(r.kind)) std::rethrow_exception(r.error);
}

}  // namespace

TenantScreens TenantScreens::read(store::Store& store, const std::string& tenantID) {
  TenantScreens t;
  auto nodes = store::attempt([&] { return store.ListNodes(tenantID); });
  throwFailed(nodes);
  auto zones = store::attempt([&] { return store.ListZones(tenantID); });
  throwFailed(zones);
  for (auto& z : zones.value) t.zoneLocation_.emplace(std::move(z.ID), std::move(z.LocationID));
  t.nodes_.assign(std::make_move_iterator(nodes.value.begin()), std::make_move_iterator(nodes.value.end()));
  for (std::size_t i = 0; i < t.nodes_.size(); ++i) {
    const model::Node& n = t.nodes_[i];
    t.byID_[n.ID].push_back(i);
    t.byZone_[n.ZoneID].push_back(i);
    t.byGroup_[n.GroupID].push_back(i);
    // A screen whose zone is not the tenant's lies at no location.
    if (auto z = t.zoneLocation_.find(n.ZoneID); z != t.zoneLocation_.end()) t.byLocation_[z->second].push_back(i);
  }
  return t;
}

const std::string& TenantScreens::locationOf(const model::Node& n) const {
  static const std::string none;
  auto it = zoneLocation_.find(n.ZoneID);
  return it == zoneLocation_.end() ? none : it->second;
}

std::vector<const model::Node*> TenantScreens::covered(std::string_view targetType, std::string_view targetID) const {
  std::vector<const model::Node*> out;
  if (targetType == "org") {
    for (const auto& n : nodes_) out.push_back(&n);
    return out;
  }
  const Index* index = targetType == "zone"       ? &byZone_
                       : targetType == "group"    ? &byGroup_
                       : targetType == "screen"   ? &byID_
                       : targetType == "location" ? &byLocation_
                                                  : nullptr;
  if (index == nullptr) return out;
  auto it = index->find(targetID);
  if (it == index->end()) return out;
  for (std::size_t i : it->second) out.push_back(&nodes_[i]);
  return out;
}

std::vector<model::Node> screensForTarget(store::Store& store, const std::string& tenantID,
                                          std::string_view targetType, std::string_view targetID) {
  const TenantScreens screens = TenantScreens::read(store, tenantID);
  std::vector<model::Node> out;
  for (const model::Node* n : screens.covered(targetType, targetID)) out.push_back(*n);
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
  // The tenant's screens and zones are read once for the whole check.
  const TenantScreens screens = TenantScreens::read(store, tenantID);
  const std::vector<const model::Node*> mineList = screens.covered(a.TargetType, a.TargetID);
  if (mineList.empty()) return std::nullopt;
  std::set<std::string_view> mine;
  for (const model::Node* n : mineList) mine.insert(n->ID);

  auto others = store::attempt([&] { return store.ListAssignmentsByOrg(tenantID); });
  throwFailed(others);

  // Each location's time zone is read once, when a shared screen needs it.
  std::map<std::string, std::string, std::less<>> zoneOfLocation;
  auto timezoneOf = [&](const model::Node& n) -> const std::string& {
    static const std::string utc = "UTC";
    const std::string& locationID = screens.locationOf(n);
    if (locationID.empty()) return utc;
    auto it = zoneOfLocation.find(locationID);
    if (it == zoneOfLocation.end()) {
      auto loc = store::attempt([&] { return store.GetLocation(locationID); });
      throwFailed(loc);
      it = zoneOfLocation.emplace(locationID, loc.ok() && !loc.value.Timezone.empty() ? loc.value.Timezone : utc).first;
    }
    return it->second;
  };
  // The time zones of a's screens, for the other assignments that cover
  // every screen of the tenant.
  std::optional<std::set<std::string>> mineZones;
  // Where a plays (as schedulesOverlap reads it), worked out once per time
  // zone.
  std::map<std::string, std::vector<interval>, std::less<>> mineIntervals;
  auto intervalsOfMine = [&](const std::string& tz) -> const std::vector<interval>& {
    auto it = mineIntervals.find(tz);
    if (it == mineIntervals.end()) it = mineIntervals.emplace(tz, intervalsFrom(timeutil::findZone(tz), now, a)).first;
    return it->second;
  };

  // Whether a meets a schedule, by time zone and the schedule's fields (all
  // that intervalsFrom reads): assignments of an organisation share a few
  // schedules, each worked out once.
  std::map<std::string, bool, std::less<>> meets;
  auto scheduleKey = [](const std::string& tz, const model::Assignment& o) {
    std::string k = tz;
    for (const std::string* f : {&o.StartTime, &o.EndTime, &o.StartDate, &o.EndDate, &o.StartAt, &o.EndAt,
                                 &o.Timezone}) {
      k += '\x1f';
      k += *f;
    }
    for (std::int64_t d : o.Days) k += "\x1f" + std::to_string(d);
    return k;
  };

  // The time zones of the screens a target shares with a, in the order its
  // screens come, each target worked out once: an organisation's
  // assignments aim at its few zones, groups and locations over and over,
  // and going through a zone's screens for each of them took most of the
  // check.
  std::map<std::string, std::vector<const std::string*>, std::less<>> sharedByTarget;
  auto sharedZones = [&](const std::string& type, const std::string& id) -> const std::vector<const std::string*>& {
    std::string key = type;
    key += '\x1f';
    key += id;
    auto it = sharedByTarget.find(key);
    if (it != sharedByTarget.end()) return it->second;
    std::vector<const std::string*> zones;
    for (const model::Node* n : screens.covered(type, id)) {
      if (!mine.contains(n->ID)) continue;
      const std::string& tz = timezoneOf(*n);
      if (std::find_if(zones.begin(), zones.end(), [&](const std::string* z) { return *z == tz; }) == zones.end())
        zones.push_back(&tz);
    }
    return sharedByTarget.emplace(std::move(key), std::move(zones)).first->second;
  };

  for (const auto& o : others.value) {
    if (o.ID == a.ID || o.Paused || !assignmentHasSchedule(o)) continue;
    // The answer depends only on the time zone, so each is judged once.
    std::map<std::string, bool, std::less<>> judged;
    auto overlapsIn = [&](const std::string& tz) {
      auto verdict = judged.find(tz);
      if (verdict == judged.end()) {
        const std::string key = scheduleKey(tz, o);
        auto known = meets.find(key);
        if (known == meets.end()) {
          const bool meet = intervalsMeet(intervalsOfMine(tz), intervalsFrom(timeutil::findZone(tz), now, o));
          known = meets.emplace(key, meet).first;
        }
        verdict = judged.emplace(tz, known->second).first;
      }
      return verdict->second;
    };
    if (o.TargetType == "org") {
      if (!mineZones) {
        mineZones.emplace();
        for (const model::Node* n : mineList) mineZones->insert(timezoneOf(*n));
      }
      for (const auto& tz : *mineZones)
        if (overlapsIn(tz)) return o;
      continue;
    }
    for (const std::string* tz : sharedZones(o.TargetType, o.TargetID))
      if (overlapsIn(*tz)) return o;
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
      logging::info("schedule ticker: {}", logging::errorText(std::current_exception()));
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
      logging::info("schedule ticker: recording the winners of tenant {}: {}", t.ID,
                    logging::errorText(changed.error));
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
  if (!recorded.ok()) logging::info("schedule: recording the winners told: {}", logging::errorText(recorded.error));
}

}  // namespace velora::v1rules
