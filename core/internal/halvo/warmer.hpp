#pragma once
// The pre-cache warmer: for every zone the box serves it keeps the layout,
// one ready manifest per display, the kiosk menu, the kiosk programs and
// their media, so that the screens play on while CORE cannot be reached.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "halvo/common.hpp"

namespace velora::hub {
class Hub;
}  // namespace velora::hub
namespace velora::tasks {
class TaskGroup;
}  // namespace velora::tasks

namespace velora::halvo {

class CoreLink;
class KioskOverrides;
class MediaCache;
class StateFiles;
class WallTiles;

class Warmer {
 public:
  Warmer(const Settings& settings, CoreLink& link, StateFiles& state, KioskOverrides& overrides, MediaCache& media,
         WallTiles& tiles, hub::Hub& hub, tasks::TaskGroup& tasks);

  // A pass at once, then one per pre-cache interval until stop.
  void run(std::stop_token stop);
  // Passes never overlap: a pass asked for while one runs runs once more
  // after it.
  void requestPass();
  // A pass over one zone's display manifests, with the live time-out, ahead
  // of a full pass that waits; the local displays are told to reload when
  // the zone's stored manifests changed. Returns at once.
  void requestZoneWarm(const std::string& zoneID);
  // One full pass (in the calling task).
  void warmOnce(std::stop_token stop = {});
  // The zone's display manifests again, between passes (a key CORE took
  // that the stored hash did not know).
  void rewarmZoneManifests(const std::string& zoneID, std::stop_token stop = {});
  // Waits until no warm pass runs or is asked for (tests).
  void waitPasses();

 private:
  void warmZone(const std::string& zoneID, std::stop_token stop);
  void warmZoneLayout(const std::string& zoneID, std::stop_token stop);
  void warmZonePrograms(const std::string& zoneID, std::stop_token stop);
  // True when the zone's stored manifests changed. timeout: the limit of
  // the call to CORE (none: the client's).
  bool warmZoneManifests(const std::string& zoneID, std::optional<Duration> timeout, std::stop_token stop);
  void warmZoneKioskMenu(const std::string& zoneID, std::stop_token stop);
  // first: the zones of the first job; none: a full pass.
  void startTask(std::set<std::string> first);

  const Settings& settings_;
  CoreLink& link_;
  StateFiles& state_;
  KioskOverrides& overrides_;
  MediaCache& media_;
  WallTiles& tiles_;
  hub::Hub& hub_;
  tasks::TaskGroup& tasks_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  bool pending_ = false;
  std::set<std::string> zonesPending_;  // zones asked for by requestZoneWarm
  std::mutex passMu_;                   // held for a whole pass
};

}  // namespace velora::halvo
