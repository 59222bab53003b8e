#include "domain/manifest_cache.hpp"

#include "domain/service.hpp"
#include "pg/pg.hpp"

namespace velora::domain {

std::optional<domain::ZoneManifest> DisplayManifestCache::find(const KeyedDisplay& d, timeutil::Instant at) const {
  std::shared_ptr<const domain::ZoneManifest> found;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(d.display.ID);
    if (it == entries_.end()) return std::nullopt;
    const Entry& e = it->second;
    if (e.epoch != d.manifestEpoch || e.orgID != d.display.OrgID || e.zoneID != d.display.ZoneID ||
        e.slotNo != d.display.SlotNo)
      return std::nullopt;
    if (at < e.from || (e.until && !(at < *e.until))) return std::nullopt;
    found = e.manifest;
  }
  hits.fetch_add(1, std::memory_order_relaxed);
  return *found;
}

void DisplayManifestCache::put(std::string_view displayID, Entry e) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(displayID);
  if (it != entries_.end()) {
    // A request that read an older counter never replaces a newer entry.
    if (it->second.epoch > e.epoch) return;
    it->second = std::move(e);
    return;
  }
  if (entries_.size() >= capacity) entries_.clear();
  entries_.emplace(std::string(displayID), std::move(e));
}

void DisplayManifestCache::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

std::size_t DisplayManifestCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

domain::ZoneManifest Service::DisplayManifest(const KeyedDisplay& d, timeutil::Instant at) {
  if (auto hit = displayManifests->find(d, at)) {
    hit->ServerTime = at.rfc3339();
    return std::move(*hit);
  }
  displayManifests->misses.fetch_add(1, std::memory_order_relaxed);
  const Display& disp = d.display;
  const ZoneBuild whole = buildZoneManifest(disp.OrgID, disp.ZoneID, at);
  bool complete = whole.complete;
  domain::ZoneManifest m = forDisplaySlot(disp.OrgID, whole, disp.SlotNo, &complete);
  // A wall tile still being cut leaves its placement out for now, and a
  // setting that could not be read its default; such an answer is not kept,
  // so the next request looks again.
  if (!complete) return m;

  // What plays changes next where an occurrence of the zone starts or ends,
  // whatever its program's state: the answer holds until then.
  DisplayManifestCache::Entry e;
  pg::Result r = db->exec(
      "SELECT min(CASE WHEN lower(during) > $3 THEN lower(during) ELSE upper(during) END) AS next_change "
      "FROM schedule_occurrence WHERE org_id = $1 AND zone_id = $2 AND upper(during) > $3",
      {disp.OrgID, disp.ZoneID, at});
  if (!r.empty() && !r[0].isNull("next_change")) e.until = r[0].get<timeutil::Instant>("next_change");
  e.orgID = disp.OrgID;
  e.zoneID = disp.ZoneID;
  e.slotNo = disp.SlotNo;
  e.epoch = d.manifestEpoch;
  e.from = at;
  e.manifest = std::make_shared<const domain::ZoneManifest>(m);
  displayManifests->put(disp.ID, std::move(e));
  return m;
}

}  // namespace velora::domain
