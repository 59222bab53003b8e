#include "api/v1/node_manifest_cache.hpp"

#include <chrono>
#include <exception>
#include <utility>

namespace velora::api {

namespace {

timeutil::Instant nextWholeMinute(timeutil::Instant t) {
  return timeutil::Instant(std::chrono::floor<std::chrono::minutes>(t.tp) + std::chrono::minutes(1));
}

}  // namespace

std::shared_ptr<NodeManifestCache> newNodeManifestCache() { return std::make_shared<NodeManifestCache>(); }

v1::Manifest v1::ManifestBuilder::cached(const model::Node& n, std::optional<std::int64_t> counter) const {
  NodeManifestCache& cache = *cache_;
  const timeutil::Instant at = now_();
  // The counter was read before the build, so that a write the build may
  // have missed moves it past the entry's.
  if (counter) {
    if (auto hit = cache.find(n.ID, basisOf(n), *counter, at)) {
      hit->GeneratedAt = at;
      return std::move(*hit);
    }
  }
  cache.misses.fetch_add(1, std::memory_order_relaxed);

  v1::BuiltManifest built = build(n.TenantID, n.ZoneID, n.ID);
  if (built.gaps.failure) std::rethrow_exception(built.gaps.failure);
  v1::Manifest& m = built.manifest;
  const timeutil::Instant done = now_();
  const timeutil::Instant until = nextWholeMinute(at);
  // Schedules were judged at instants between at and done: the answer holds
  // to the minute's end only when they all lie in one minute.
  // Nor is an answer kept that a failed read or a missing tile left short.
  if (!counter || built.gaps.any() || done < at || !(done < until)) return std::move(m);

  NodeManifestCache::Entry e;
  e.basis = basisOf(n);
  e.counter = *counter;
  e.from = at;
  e.until = until;
  e.answer = std::make_shared<const v1::Manifest>(m);
  cache.put(n.ID, std::move(e));
  return m;
}

}  // namespace velora::api
