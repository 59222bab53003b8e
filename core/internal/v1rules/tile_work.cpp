/*
 * Runs tile generations so that a set and key is cut by one task at a time. start takes the key
 * through hold, hands the work to the task group and returns; the task waits for its turn, takes
 * the database claim if one is configured, calls generate and frees the key. mu_ guards the held
 * keys, the skipped sets and the counters, and is not held while generate runs.
 */
#include "v1rules/tile_work.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "tasks/task_group.hpp"
#include "logging/logging.hpp"
#include "media/media.hpp"
#include "pg/pg.hpp"

namespace velora::v1rules {

namespace {
// Both kinds share the one skipped_ map, so the prefix keeps a span and a wall with the same key
// apart.
std::string skipKey(TileWorks::Set set, const std::string& key) {
  return (set == TileWorks::Set::Span ? "s|" : "w|") + key;
}
}  // namespace

bool TileWorks::hold(Set set, const std::string& key) {
  std::lock_guard lk(mu_);
  const auto now = std::chrono::steady_clock::now();
  // Expired entries are dropped on each hold, which frees their sets for another try and keeps the
  // map from growing.
  std::erase_if(skipped_, [now](const auto& kv) { return kv.second <= now; });
  if (skipped_.count(skipKey(set, key))) return false;
  return keys(set).insert(key).second;
}

void TileWorks::skip(Set set, const std::string& key) {
  std::lock_guard lk(mu_);
  skipped_[skipKey(set, key)] = std::chrono::steady_clock::now() + skipFor;
}

void TileWorks::release(Set set, const std::string& key) {
  std::lock_guard lk(mu_);
  keys(set).erase(key);
}

std::size_t TileWorks::inFlight() const {
  std::lock_guard lk(mu_);
  return span_.size() + wall_.size();
}

std::size_t TileWorks::started() const {
  std::lock_guard lk(mu_);
  return started_;
}

std::size_t TileWorks::claimedElsewhere() const {
  std::lock_guard lk(mu_);
  return claimedElsewhere_;
}

bool TileWorks::start(Set set, const std::string& key, std::function<void(const TileCancel&)> generate) {
  if (!hold(set, key)) return false;
  bool started = false;
  try {
    started = tasks_.start([this, set, key, generate = std::move(generate)](std::stop_token stop) {
      try {
        media::TileSetTurn turn;
        // Checked only once the turn is had, since the stop may have come during the wait.
        if (!stop.stop_requested()) {
          // The claim is the lock of a transaction that stays open while
          // generate runs; it ends with the transaction however that ends.
          std::optional<pg::Tx> claim;
          if (claims) {
            claim.emplace(claims->begin());
            const std::string name = std::string(set == Set::Span ? "span_tiles|" : "wall_tiles|") + key;
            // The try form returns at once instead of queueing. When the lock is taken elsewhere,
            // reset ends the transaction and the empty claim leads to the counter below.
            if (!claim->exec("SELECT pg_try_advisory_xact_lock(hashtextextended($1, 0)) AS got", {name})[0]
                     .get<bool>("got"))
              claim.reset();
          }
          if (!claims || claim) {
            generate(TileCancel{stop});
          } else {
            std::lock_guard lk(mu_);
            ++claimedElsewhere_;
          }
        }
      } catch (const std::exception& e) {
        logging::info("tile generation: {}", e.what());
      } catch (...) {
        logging::info("tile generation: unknown error");
      }
      // Reached after success, failure and stop alike, because the handlers above let nothing
      // through. The claim and the turn belong to the try block and are already given up here.
      release(set, key);
    });
  } catch (...) {
    release(set, key);
    throw;
  }
  if (!started) {
    // The group refused the task, so its own release will never run and the key must be freed
    // here.
    release(set, key);
    return false;
  }
  std::lock_guard lk(mu_);
  ++started_;
  return true;
}

}  // namespace velora::v1rules
