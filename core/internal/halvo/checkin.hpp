#pragma once
// Heartbeats of the screens behind the box, and the check-in reporter of a
// paired box: at each interval it forwards the recent heartbeats and tells
// CORE how large its media cache is and whether it can run offline.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "halvo/common.hpp"

namespace velora::http {
class Request;
}  // namespace velora::http

namespace velora::halvo {

class Catalog;
class CoreLink;
class ManifestRoad;

// The members of a display's heartbeat that the relay keeps.
struct relayHeartbeat {
  std::string ManifestVersion;
  int SceneSeq = 0;
  std::string CacheStatus;
  std::int64_t FreeBytes = 0;
  std::string LastError;
  std::string Resolution;   // left out when empty
  std::string Orientation;  // left out when empty
  std::vector<std::string> Capabilities;  // left out when empty
};
void to_json(json::Value& j, const relayHeartbeat& h);
void from_json(const json::Value& j, relayHeartbeat& h);

class Heartbeats {
 public:
  Heartbeats(const Settings& settings, CoreLink& link, ManifestRoad& road);
  // POST .../displays/{id}/heartbeat: kept for the next check-in, or passed
  // straight through when the box does not know the screen's key.
  void serve(http::ResponseWriter& w, http::Request& r, const std::string& displayID);
  // The heartbeats of the last 90 seconds.
  std::map<std::string, relayHeartbeat> recent() const;

 private:
  struct stored {
    relayHeartbeat beat;
    Clock::time_point received;
  };
  // Raises a Refusal where the box turns the heartbeat down; serve answers it.
  void serveLive(http::ResponseWriter& w, http::Request& r, const std::string& displayID, const std::string& body);

  const Settings& settings_;
  CoreLink& link_;
  ManifestRoad& road_;
  mutable std::mutex mu_;
  std::map<std::string, stored> beats_;
};

class CheckinReporter {
 public:
  CheckinReporter(const Settings& settings, CoreLink& link, Heartbeats& heartbeats, Catalog& catalog);

  // A check-in at once, then one per interval until stop, and one more
  // whenever requestNow asks (CORE answering again).
  void run(std::stop_token stop);
  // A check-in (with the held heartbeats) now: the one on its way, which
  // may be stuck on a connection that went dead, is ended and made again.
  void requestNow();
  void reportOnce(std::stop_token stop = {});
  // Throws std::runtime_error when the cache cannot be walked or the
  // check-in fails; the heartbeat forward only logs its failures.
  void report(std::stop_token stop = {});

 private:
  void forwardHeartbeats(std::stop_token stop);
  void checkin(std::int64_t cacheBytes, std::int64_t fileCount, bool offlineReady, std::stop_token stop);

  const Settings& settings_;
  CoreLink& link_;
  Heartbeats& heartbeats_;
  Catalog& catalog_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool now_ = false;                          // requestNow since the last report began
  std::optional<std::stop_source> inFlight_;  // the report running now
  std::thread::id runner_;                    // the thread of run
};

struct CacheStats {
  std::int64_t bytes = 0;
  std::int64_t files = 0;
};
// Total size and number of the files below dir (an empty name or a missing
// folder: zero). Throws std::runtime_error when the walk fails otherwise.
CacheStats cacheStats(const std::string& dir);

}  // namespace velora::halvo
