#pragma once
// The check-in reporter of a paired relay box: at each interval it forwards
// the recent heartbeats of its screens and tells CORE how large its media
// cache is and whether it can run offline.
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "halvo/halvo.hpp"

namespace velora::halvo {

class CheckinReporter {
 public:
  Relay* relay = nullptr;
  std::string CoreURL;
  std::shared_ptr<httpclient::Client> Client;  // none: a 10-second client
  Duration Interval{0};                         // 0: 60 s

  // A check-in at once, then one per interval until stop.
  void Run(std::stop_token stop);
  void reportOnce();
  // Throws std::runtime_error when the cache cannot be walked or the
  // check-in fails; the heartbeat forward only logs its failures.
  void Report();
  void forwardHeartbeats();
  void report(std::int64_t cacheBytes, std::int64_t fileCount, bool offlineReady);

 private:
  std::string base() const;
  void ensureClient();
};

struct CacheStats {
  std::int64_t bytes = 0;
  std::int64_t files = 0;
};
// Total size and number of the files below dir (an empty name or a missing
// folder: zero). Throws std::runtime_error when the walk fails otherwise.
CacheStats cacheStats(const std::string& dir);

}  // namespace velora::halvo
