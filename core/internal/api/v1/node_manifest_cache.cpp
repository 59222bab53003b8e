#include "api/v1/node_manifest_cache.hpp"


#include <chrono>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

namespace velora::api {

namespace {

// Tiles found missing by the builds that ran on this thread.
thread_local std::uint64_t tilesMissing = 0;

timeutil::Instant nextWholeMinute(timeutil::Instant t) {
  return timeutil::Instant(std::chrono::floor<std::chrono::minutes>(t.tp) + std::chrono::minutes(1));
}

}  // namespace

void noteManifestTileMissing() { ++tilesMissing; }

std::shared_ptr<NodeManifestCache> nodeManifestCacheOf(const std::shared_ptr<store::Store>& st) {
  // Kept beside the store rather than in it: every Server over one store
  // shares the entries, which hold for the store's data at any instant.
  struct Slot {
    std::weak_ptr<store::Store> store;
    std::shared_ptr<NodeManifestCache> cache;
  };
  // The last answer of this thread, so that a request takes no shared lock.
  thread_local Slot last;
  if (last.cache && !last.store.owner_before(st) && !st.owner_before(last.store) && !last.store.expired())
    return last.cache;
  static std::mutex mu;
  static std::map<const store::Store*, Slot> caches;
  std::lock_guard lock(mu);
  auto it = caches.find(st.get());
  if (it != caches.end() && it->second.store.lock() == st) {
    last = it->second;
    return it->second.cache;
  }
  // A store at the address of one that is gone starts afresh.
  std::erase_if(caches, [](const auto& kv) { return kv.second.store.expired(); });
  auto cache = std::make_shared<NodeManifestCache>();
  caches[st.get()] = Slot{st, cache};
  last = Slot{st, cache};
  return cache;
}

v1::Manifest cachedNodeManifest(Server& s, const model::Node& n, std::optional<std::int64_t> counter) {
  const std::shared_ptr<NodeManifestCache> held = nodeManifestCacheOf(s.Store);
  NodeManifestCache& cache = *held;
  const timeutil::Instant at = s.nowFunc();
  // The counter was read before the build, so that a write the build may
  // have missed moves it past the entry's.
  if (counter) {
    if (auto hit = cache.find(n.ID, basisOf(n), *counter, at)) {
      hit->GeneratedAt = at;
      return std::move(*hit);
    }
  }
  cache.misses.fetch_add(1, std::memory_order_relaxed);

  const std::uint64_t missingBefore = tilesMissing;
  const std::uint64_t failedBefore = store::failedAttempts;
  v1::Manifest m = v1::buildManifest(s, n.TenantID, n.ZoneID, n.ID);
  const timeutil::Instant done = s.nowFunc();
  const timeutil::Instant until = nextWholeMinute(at);
  // Schedules were judged at instants between at and done: the answer holds
  // to the minute's end only when they all lie in one minute.
  // Nor is an answer kept that a failed read left short.
  if (!counter || tilesMissing != missingBefore || store::failedAttempts != failedBefore || done < at ||
      !(done < until))
    return m;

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
