/*
 * Runs tile generations in the background, with one run at a time for a key of a set. start takes
 * the key first, hands the work to tasks_, and the key is given back however the run ends or if it
 * never begins.
 */
#include "api/v1/tile_work.hpp"

#include <exception>
#include <utility>

#include "api/task_group.hpp"
#include "logging/logging.hpp"
#include "media/media.hpp"

namespace velora::api::v1 {

bool TileWorks::hold(Set set, const std::string& key) {
  std::lock_guard lk(mu_);
  return keys(set).insert(key).second;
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

// hold and release lock mu_ themselves, so start must not hold it when it calls them.
bool TileWorks::start(Set set, const std::string& key, std::function<void(const TileCancel&)> generate) {
  if (!hold(set, key)) return false;
  bool started = false;
  try {
    started = tasks_.start([this, set, key, generate = std::move(generate)](std::stop_token stop) {
      try {
        media::TileSetTurn turn;
        if (!stop.stop_requested()) generate(TileCancel{stop});
      } catch (const std::exception& e) {
        logging::info("tile generation: {}", e.what());
      } catch (...) {
        logging::info("tile generation: unknown error");
      }
      // Reached after either catch too; a key left held would make later starts for it return
      // false.
      release(set, key);
    });
  } catch (...) {
    release(set, key);
    throw;
  }
  if (!started) {
    release(set, key);
    return false;
  }
  std::lock_guard lk(mu_);
  ++started_;
  return true;
}

}  // namespace velora::api::v1
