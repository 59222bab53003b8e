#include "domain/manifest_cache.hpp"

#include "domain/service.hpp"
#include "pg/pg.hpp"

namespace velora::domain {

domain::ZoneManifest Service::DisplayManifest(const KeyedDisplay& d, timeutil::Instant at) {
  if (auto hit = displayManifests->find(d.display.ID, basisOf(d.display), d.manifestEpoch, at)) {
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
  e.basis = basisOf(disp);
  e.counter = d.manifestEpoch;
  e.from = at;
  e.answer = std::make_shared<const domain::ZoneManifest>(m);
  displayManifests->put(disp.ID, std::move(e));
  return m;
}

}  // namespace velora::domain

namespace velora::domain {

void ManifestWatch::startOverLocked() {
  reset_ = ++seq_;
  changedAt_.clear();
  rows_.clear();
}

void ManifestWatch::listening() {
  std::unique_lock lock(mu_);
  startOverLocked();
  listening_ = true;
}

void ManifestWatch::lost() {
  std::unique_lock lock(mu_);
  startOverLocked();
  listening_ = false;
}

void ManifestWatch::changed(std::string_view orgID) {
  std::unique_lock lock(mu_);
  if (orgID.empty()) return startOverLocked();
  changedAt_[std::string(orgID)] = ++seq_;
}

std::uint64_t ManifestWatch::mark() const {
  std::shared_lock lock(mu_);
  return seq_;
}

// A row read from mark `since` on holds while the feed listens and no word
// about its organisation (or about all) came after since.
bool ManifestWatch::holdsLocked(const std::string& orgID, std::uint64_t since) const {
  if (!listening_ || since < reset_) return false;
  auto it = changedAt_.find(orgID);
  return it == changedAt_.end() || it->second <= since;
}

void ManifestWatch::keep(const KeyedDisplayRow& row, std::uint64_t mark) {
  std::unique_lock lock(mu_);
  if (!holdsLocked(row.keyed.display.OrgID, mark)) return;
  auto it = rows_.find(row.keyed.display.ID);
  if (it != rows_.end()) {
    if (it->second.since > mark) return;
    it->second = Kept{std::make_shared<const KeyedDisplayRow>(row), mark};
    return;
  }
  if (rows_.size() >= capacity) rows_.clear();
  rows_.emplace(row.keyed.display.ID, Kept{std::make_shared<const KeyedDisplayRow>(row), mark});
}

std::shared_ptr<const KeyedDisplayRow> ManifestWatch::find(std::string_view displayID) const {
  std::shared_lock lock(mu_);
  auto it = rows_.find(std::string(displayID));
  if (it == rows_.end()) return nullptr;
  if (!holdsLocked(it->second.row->keyed.display.OrgID, it->second.since)) return nullptr;
  return it->second.row;
}

}  // namespace velora::domain
