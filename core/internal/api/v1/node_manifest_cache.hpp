#pragma once
// Built version-1 screen manifests kept per screen. An entry holds for the
// store's manifest change counter it was built under, for the screen's
// tenant, zone and place in its group as they were, and from the instant it
// was built up to the next whole minute: assignment schedules are local
// wall-clock times to the minute (days, dates, daily windows, one-off spans),
// and every offset in use is a whole number of minutes, so the winning
// assignment cannot change inside a minute. The counter moves with every
// write a manifest depends on (for PostgreSQL in the writer's transaction,
// whichever process writes), so one read of it tells whether an entry still
// answers exactly.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/v1/node_manifest.hpp"
#include "domain/counted_cache.hpp"

namespace velora::api {

// What a screen's cached manifest was built for.
struct ScreenBasis {
  std::string tenantID, zoneID, groupID;
  std::int64_t groupRow = 0, groupCol = 0;
  bool operator==(const ScreenBasis&) const = default;
};

inline ScreenBasis basisOf(const model::Node& n) { return {n.TenantID, n.ZoneID, n.GroupID, n.GroupRow, n.GroupCol}; }

// Its entries end at the next whole minute. The Server keeps one
// (Server::NodeManifests) for the manifests built from its store, which
// v1::ManifestBuilder::cached reads and fills.
struct NodeManifestCache : domain::CountedCache<ScreenBasis, v1::Manifest> {};

std::shared_ptr<NodeManifestCache> newNodeManifestCache();

}  // namespace velora::api
