#pragma once
// The box's own control stream at CORE: reloads become cache invalidation,
// local pushes and a pre-cache pass; commands reach one screen's local
// stream, or restart the box.
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "halvo/common.hpp"

namespace velora::hub {
class Hub;
}  // namespace velora::hub

namespace velora::halvo {

class CoreLink;
class Kiosks;
class ManifestRoad;
class Warmer;

class Upstream {
 public:
  Upstream(const Settings& settings, CoreLink& link, hub::Hub& hub, ManifestRoad& road, Kiosks& kiosks,
           Warmer& warmer);

  // Reconnects until stop, with a doubling back-off; one connection each.
  void run(std::stop_token stop);
  // One connection; true when CORE answered it with the stream.
  bool streamOnce(std::stop_token stop);
  // Ends the back-off pause now (CORE answered another call).
  void wake();

 private:
  void dispatch(const std::string& event, const std::string& data);
  void handleRestart(const std::string& jobID);
  void ackJob(const std::string& jobID, const std::string& result);

  const Settings& settings_;
  CoreLink& link_;
  hub::Hub& hub_;
  ManifestRoad& road_;
  Kiosks& kiosks_;
  Warmer& warmer_;
  std::mutex wakeMu_;
  bool woken_ = false;                     // since the current try began
  std::optional<std::stop_source> pause_;  // the back-off pause running now
};

}  // namespace velora::halvo
