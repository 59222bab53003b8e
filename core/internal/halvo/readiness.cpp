// Whether the box can do without CORE: per kiosk program (all its files and
// wall tiles cached) and box-wide for the check-in.
#include "halvo/halvo.hpp"

namespace velora::halvo {

bool Relay::offlineReadySummary() {
  std::map<std::string, std::vector<std::string>> lists;
  {
    std::lock_guard lk(zoneProgramIDsMu);
    lists = zoneProgramIDs;
  }
  {
    // Zones that CORE no longer lists for the box do not count.
    std::lock_guard lk(zonesSeenMu_);
    if (zonesSeen_)
      for (auto it = lists.begin(); it != lists.end();) it = zonesSeen_->count(it->first) ? std::next(it) : lists.erase(it);
  }
  if (lists.empty()) return false;
  for (const auto& [zone, programs] : lists) {
    for (const auto& p : programs) {
      auto snap = catalogEntry(zone, p);
      if (!snap || !isFullyCached(zone, p, *snap)) return false;
    }
  }
  return true;
}

}  // namespace velora::halvo
