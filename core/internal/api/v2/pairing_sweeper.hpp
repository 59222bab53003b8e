#pragma once
// The background sweep that removes pairing codes which expired unclaimed:
// the starts need no credential, so their rows must not pile up.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "timeutil/timeutil.hpp"

namespace velora::domain {
class Pairings;
}  // namespace velora::domain

namespace velora::store {
class Store;
}  // namespace velora::store

namespace velora::api::v2 {

// One sweep: the display and relay-box codes of the domain's pairings (when
// there are) and the store's unclaimed version-1 screens whose claim
// expired more than a day before now. Each part that fails is logged and
// left to the next sweep.
void SweepExpiredPairings(domain::Pairings* pairings, store::Store& store, const std::function<timeutil::Instant()>& now);

// SweepExpiredPairings every `every` (the first one interval after start)
// until stop is requested. With `leading`, a period's sweep runs only when it
// answers true (the lead among processes on one database).
void RunPairingSweeper(std::shared_ptr<domain::Pairings> pairings, std::shared_ptr<store::Store> store,
                       std::function<timeutil::Instant()> now, std::stop_token stop,
                       std::chrono::milliseconds every = std::chrono::minutes(10),
                       const std::function<bool()>& leading = {});

}  // namespace velora::api::v2
