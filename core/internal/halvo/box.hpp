#pragma once
// The relay box: the one object of relay mode. It owns the link to CORE,
// the state files, the media cache, the manifest road, kiosks, wall tiles,
// the warmer, the upstream stream, heartbeats and check-ins, display logs,
// the local streams, pairing and mDNS, wires them once, and runs every task
// of theirs in its task group, stopped and joined by stop().
#include <memory>
#include <string>

#include "halvo/catalog.hpp"
#include "halvo/checkin.hpp"
#include "halvo/common.hpp"
#include "halvo/kiosks.hpp"
#include "halvo/link.hpp"
#include "halvo/local_streams.hpp"
#include "halvo/manifest_road.hpp"
#include "halvo/media_cache.hpp"
#include "halvo/node_logs.hpp"
#include "halvo/pairing.hpp"
#include "halvo/state_files.hpp"
#include "halvo/upstream.hpp"
#include "halvo/wall_tiles.hpp"
#include "halvo/warmer.hpp"
#include "tasks/task_group.hpp"

namespace velora::config {
struct Config;
}  // namespace velora::config
namespace velora::hub {
class Hub;
}  // namespace velora::hub

namespace velora::halvo {

class Mdns;

class Box {
 public:
  // Makes the cache directory (with parents, mode 0755) and sweeps what
  // earlier runs left there; throws std::runtime_error "halvo cache dir:
  // ..." when it cannot. The settings' CoreURL loses its trailing "/".
  explicit Box(Settings settings);
  ~Box();  // stop()
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;

  // Reads every state file; before the server listens.
  void loadState();
  // The tasks of a paired box: check-ins, the upstream control stream and
  // the pre-cache warmer.
  void startPairedTasks();
  // The end of local kiosk choices whose time is up, from start on.
  void startExpiryWatcher();
  // Pairs (or resumes) through CORE's pairing routes, then starts the
  // paired tasks; returns at once.
  void startPairing(const std::string& deviceName);
  // Answers mDNS for name on the LAN; logs and carries on when it cannot.
  void startMdns(const std::string& name);
  // Stops every task and joins it, ends pairing and mDNS. Later calls do nothing.
  void stop();
  // Marks the live-cached manifests and kiosk menus stale.
  void invalidateCaches();
  // Removes the temporary crop files of processes that are gone, the
  // ".part" files in the cache directory and the temporary files of state
  // writes that never finished in the data folder (at start).
  void sweepStaleFiles();
  // Waits for the background refreshes, kiosk forwards and replays and the
  // warm passes started so far (tests).
  void waitBackground();

  Settings& settings() { return settings_; }
  hub::Hub& hub() { return *hub_; }
  CoreLink& link() { return link_; }
  MediaCache& media() { return media_; }
  StateFiles& state() { return state_; }
  KioskOverrides& overrides() { return overrides_; }
  WallTiles& tiles() { return tiles_; }
  Catalog& catalog() { return catalog_; }
  Warmer& warmer() { return warmer_; }
  ManifestRoad& road() { return road_; }
  Kiosks& kiosks() { return kiosks_; }
  Upstream& upstream() { return upstream_; }
  Heartbeats& heartbeats() { return heartbeats_; }
  CheckinReporter& checkins() { return checkins_; }
  DisplayLogs& logs() { return logs_; }
  LocalStreams& streams() { return streams_; }
  tasks::TaskGroup& tasks() { return tasks_; }

 private:
  Settings settings_;
  // Declared before the owners: their tasks are joined (stop) before any goes.
  tasks::TaskGroup tasks_;
  std::shared_ptr<hub::Hub> hub_;
  CoreLink link_;
  MediaCache media_;
  StateFiles state_;
  KioskOverrides overrides_;
  WallTiles tiles_;
  Catalog catalog_;
  Warmer warmer_;
  ManifestRoad road_;
  Kiosks kiosks_;
  Upstream upstream_;
  Heartbeats heartbeats_;
  CheckinReporter checkins_;
  DisplayLogs logs_;
  LocalStreams streams_;
  std::unique_ptr<PairingClient> pairing_;
  std::unique_ptr<Mdns> mdns_;
};

// A box with the CORE URL and cache directory set and every other setting
// at its default.
std::unique_ptr<Box> newBox(std::string coreURL, std::string cacheDir);

// The box of relay mode from the configuration: its settings, its state
// files read, its kiosk expiry watcher running, pairing under way and mDNS
// answering (unless switched off). Throws std::runtime_error when the cache
// directory cannot be made.
std::unique_ptr<Box> wire(const config::Config& cfg);

}  // namespace velora::halvo
