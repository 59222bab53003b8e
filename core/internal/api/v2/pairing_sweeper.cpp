// The pairing sweeper: a loop on the thread main gives it.
#include <exception>

#include "api/v2/pairing_sweeper.hpp"

#include "api/support.hpp"
#include "domain/pairing.hpp"
#include "domain/pairing_service.hpp"
#include "logging/logging.hpp"
#include "store/store.hpp"
#include "timeutil/periodic.hpp"

namespace velora::api::v2 {

// Clears two stores of expired pairings in turn, each in its own try block, so a failure in the
// first still lets the second run and neither reaches the loop in RunPairingSweeper, which calls
// this once per period.
void SweepExpiredPairings(domain::Pairings* pairings, store::Store& store,
                          const std::function<timeutil::Instant()>& now) {
  if (pairings != nullptr) {
    try {
      if (const std::size_t n = pairings->RemoveExpiredPairings(); n > 0)
        logging::info("pairing: removed {} codes that expired unclaimed", n);
    } catch (...) {
      logging::info("pairing: could not remove expired codes (next sweep retries): {}",
                    errorText(std::current_exception()));
    }
  }
  try {
    // The cutoff lies behind the clock by the kept time: with one day kept, a sweep on Tuesday
    // noon removes claims that expired before Monday noon.
    if (const std::size_t n = store.RemoveExpiredUnclaimedNodes(now() - domain::kUnclaimedPairingKept); n > 0)
      logging::info("pairing: removed {} unclaimed screens whose claim expired", n);
  } catch (...) {
    logging::info("pairing: could not remove expired unclaimed screens (next sweep retries): {}",
                  errorText(std::current_exception()));
  }
}

void RunPairingSweeper(std::shared_ptr<domain::Pairings> pairings, std::shared_ptr<store::Store> store,
                       std::function<timeutil::Instant()> now, std::stop_token stop, std::chrono::milliseconds every,
                       const std::function<bool()>& leading) {
  // Zero or a negative interval falls back to the declared default of ten minutes.
  if (every <= std::chrono::milliseconds::zero()) every = std::chrono::minutes(10);
  timeutil::RunEvery(stop, every, [&] {
    // Without a store the whole sweep is skipped, the domain's codes included, and leading is not
    // asked; otherwise it is asked anew each period, so a change of lead counts from the next one.
    if (store && (!leading || leading())) SweepExpiredPairings(pairings.get(), *store, now);
  });
}

}  // namespace velora::api::v2
