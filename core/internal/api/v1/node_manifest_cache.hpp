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

#include "http/http.hpp"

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
// (ServerParts::nodeManifests) for the manifests built from its store, which
// v1::ManifestBuilder::cached reads and fills.
struct NodeManifestCache : domain::CountedCache<ScreenBasis, v1rules::Manifest> {};

std::shared_ptr<NodeManifestCache> newNodeManifestCache();

namespace v1 {

// The answer texts of the screen manifests given from memory: built once for
// each screen row and manifest held, and given with each answer's
// "generatedAt" put in.
class HeldNodeAnswers;
std::shared_ptr<HeldNodeAnswers> newHeldNodeAnswers();

// A screen's manifest answer ready in memory, for the connection's own
// thread: the store holds the screen's row (Store::HeldNodeCounted) for the
// request's credentials, the key is its key, the screen is enabled and the
// cache keeps its manifest for the row's counter and the instant. None when
// any of that is missing, and the handler then gives the answer (or the
// refusal). Writes the bytes the handler would write.
http::Handler heldNodeManifest(HeldNodeAnswers& answers, const store::Store& st, const NodeManifestCache& cache,
                               timeutil::Instant now, const http::Request& r);

}  // namespace v1

}  // namespace velora::api
