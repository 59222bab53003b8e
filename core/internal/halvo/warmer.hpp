#pragma once
// The pre-cache warmer: for every zone the box serves it keeps the layout,
// one ready manifest per display, the kiosk menu, the kiosk programs and
// their media, so that the screens play on while CORE cannot be reached.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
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
  // Full passes never overlap: a pass asked for while one runs runs once
  // more after it.
  void requestPass();
  // The zone's display manifests and kiosk menu again, with the live
  // time-out, in a task of their own: a full pass that runs meanwhile (its
  // downloads among it) is not waited for. The local displays are told to
  // reload when what the zone keeps changed. Returns at once; asked for
  // while the zone's refresh runs, it runs once more after it.
  void requestZoneWarm(const std::string& zoneID);
  // requestZoneWarm for every zone CORE last listed for the box (a reload
  // from CORE: a key, the kiosk or the menu of one of them changed).
  void requestKnownZonesWarm();
  // One full pass (in the calling task).
  void warmOnce(std::stop_token stop = {});
  // The zone's display manifests again, between passes (a key CORE took
  // that the stored hash did not know).
  void rewarmZoneManifests(const std::string& zoneID, std::stop_token stop = {});
  // Waits until no warm pass or zone refresh runs or is asked for (tests).
  void waitPasses();

 private:
  void warmZone(const std::string& zoneID, std::stop_token stop);
  void warmZoneLayout(const std::string& zoneID, std::stop_token stop);
  void warmZonePrograms(const std::string& zoneID, std::stop_token stop);
  // True when the zone's stored manifests changed. timeout: the limit of
  // the call to CORE (none: the client's).
  bool warmZoneManifests(const std::string& zoneID, std::optional<Duration> timeout, std::stop_token stop);
  // True when the zone's stored kiosk menu changed.
  bool warmZoneKioskMenu(const std::string& zoneID, std::optional<Duration> timeout, std::stop_token stop);
  void startPassTask();
  void startZoneTask();
  // Whether an answer to a call made with ticket may replace what the store
  // holds for the zone: not when an answer to a later call is stored
  // already (a long pass must not put back a key that a refresh dropped).
  // Called under storeMu_, which the caller holds across the store write.
  bool newerLocked(std::map<std::string, std::uint64_t>& stored, const std::string& zoneID, std::uint64_t ticket);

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
  bool running_ = false;  // the full-pass task
  bool pending_ = false;
  bool zoneRunning_ = false;            // the zone-refresh task
  std::set<std::string> zonesPending_;  // zones asked for by requestZoneWarm
  std::mutex passMu_;                   // held for a whole full pass, never by a zone refresh
  // Calls for a zone's manifests or menu are numbered as they start; the
  // store keeps the answer of the latest call that answered.
  std::atomic<std::uint64_t> ticket_{0};
  std::mutex storeMu_;  // held for the check and the store write, never across a call
  std::map<std::string, std::uint64_t> manifestsAt_, menusAt_;
};

}  // namespace velora::halvo
