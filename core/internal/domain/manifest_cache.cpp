#include "domain/manifest_cache.hpp"

#include "domain/internal.hpp"
#include "domain/manifests_service.hpp"
#include "pg/pg.hpp"

namespace velora::domain {

domain::ZoneManifest Manifests::DisplayManifest(const KeyedDisplay& d, timeutil::Instant at) {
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

std::optional<HeldManifest> Manifests::HeldDisplayManifest(std::string_view displayID, std::string_view key,
                                                           timeutil::Instant at) const {
  auto held = manifestWatch->find(displayID);
  if (!held || !keyOpens(*held, key)) return std::nullopt;
  const Display& d = held->keyed.display;
  auto manifest = displayManifests->kept(d.ID, basisOf(d), held->keyed.manifestEpoch, at);
  if (!manifest) return std::nullopt;
  return HeldManifest{std::move(held), std::move(manifest), at.rfc3339()};
}

}  // namespace velora::domain
