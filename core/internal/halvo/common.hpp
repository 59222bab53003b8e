#pragma once
// What every owner of the relay box shares: the clock and duration types,
// the box's settings, and small text and answer helpers.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace velora::http {
class ResponseWriter;
}  // namespace velora::http

namespace velora::halvo {

using Clock = std::chrono::system_clock;
using Duration = std::chrono::milliseconds;

// The box's settings: set before the box is wired; the tests shorten the
// intervals and may swap the clock.
struct Settings {
  std::string CoreURL;      // without trailing "/"
  std::string CacheDir;     // media cache directory
  std::string DataDir;      // state files live here; empty: none is read or written
  std::string FfmpegPath;   // empty: "ffmpeg" on the search path
  // Temporary sources and outputs of video crops go here; empty: the
  // system's temporary directory.
  std::string WallTempDir;

  Duration ManifestCacheTTL{0};     // 0: 5 s
  Duration PreCacheInterval{0};     // 0: 300 s
  Duration WallTileCropTimeout{0};  // 0: 180 s
  Duration StreamStallTimeout{0};   // 0: 50 s
  Duration CheckinInterval{0};      // 0: 60 s
  // What the durations above come to when they are not set.
  static constexpr Duration kDefaultManifestCacheTTL{5000};
  static constexpr Duration kDefaultPreCacheInterval{300000};
  static constexpr Duration kDefaultWallTileCropTimeout{180000};
  static constexpr Duration kDefaultStreamStallTimeout{50000};
  static constexpr Duration kDefaultCheckinInterval{60000};

  Duration LiveCallTimeout{3000};      // foreground calls to CORE on a display's behalf
  Duration MediaStallTimeout{20000};   // a download without progress this long ends
  // The bytes the media cache folder may hold; 0: 16 GiB. Files that no
  // cached manifest names go first (oldest use first) to make room.
  std::uint64_t MediaCacheMaxBytes = 0;
  static constexpr std::uint64_t kDefaultMediaCacheMaxBytes = 16ull << 30;
  // A failed download is not tried again for this long, doubled after
  // each further failure up to MediaRetryMax.
  Duration MediaRetryAfter{10000};
  Duration MediaRetryMax{600000};
  Duration OfflineRetryAfter{5000};    // "known offline" is tried again after this
  // While no call to CORE gets an answer, the box asks CORE's health route
  // this often, one try at a time, each bounded by the same time: its first
  // answer brings the check-in, the held heartbeats and the kiosk replay.
  Duration ProbeInterval{2000};
  // A kiosk forward that got no answer may still reach CORE once the link
  // moves again: the replay of that display's later decisions waits this
  // long after CORE's return, so that they land after it.
  Duration ForwardSettle{1000};
  std::size_t MaxCoreBody = 16 << 20;  // bound on bodies read from CORE
  // The most pixels of a wall's image source; a larger one is not cut.
  std::uint64_t MaxImagePixels = 100'000'000;
  Duration LocalStreamPing{20000};     // "ping" on a local display stream
  // Connect and answer head of the upstream stream (the stall limit when shorter).
  Duration StreamHeadTimeout{20000};
  Duration RestartExitDelay{1000};     // between acknowledging a restart and exiting
  Duration KioskWatchInterval{5000};   // pause between passes of the expiry watcher
  // The largest size a display's log file keeps (its oldest lines go first).
  std::uint64_t NodeLogMaxBytes = 8u << 20;
  // Calls to CORE for a display and key the box does not hold as good:
  // CORE's refusal (401, 403, 404) is replayed this long, and such calls
  // are limited to these rates a second (bursts of twice as many) per
  // display, per client address and for the whole box, with at most
  // UnknownCallsInFlight waiting for CORE at once.
  Duration RefusalMemory{5000};
  double UnknownCallsPerDisplay = 1;
  double UnknownCallsPerClient = 2;
  double UnknownCallsPerBox = 4;
  std::size_t UnknownCallsInFlight = 8;
  // The most bytes all display log files keep together; past it the files
  // written longest ago are removed first.
  std::uint64_t NodeLogTotalMaxBytes = kDefaultNodeLogTotalMaxBytes;
  static constexpr std::uint64_t kDefaultNodeLogTotalMaxBytes = 256u << 20;
  // The hash of the token a technician sends for the node-log bundle
  // ("Authorization: Bearer <token>"); empty: the bundle is not served.
  std::string NodeLogsTokenHash;

  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // Ends the process without the shutdown steps (a restart job): whatever
  // supervises the box starts it again.
  std::function<void(int)> exitFunc;
  // The pause between upstream tries; false when stop was asked meanwhile.
  // Its token is also stopped when CORE answers another call after a
  // failure: the pause then ends early and the next try follows at once.
  std::function<bool(Duration, std::stop_token)> backoffSleep;

  Duration manifestTTL() const { return ManifestCacheTTL.count() > 0 ? ManifestCacheTTL : kDefaultManifestCacheTTL; }
  Duration preCacheInterval() const {
    return PreCacheInterval.count() > 0 ? PreCacheInterval : kDefaultPreCacheInterval;
  }
  Duration wallTileCropTimeout() const {
    return WallTileCropTimeout.count() > 0 ? WallTileCropTimeout : kDefaultWallTileCropTimeout;
  }
  Duration streamStallTimeout() const {
    return StreamStallTimeout.count() > 0 ? StreamStallTimeout : kDefaultStreamStallTimeout;
  }
  std::uint64_t mediaCacheMaxBytes() const {
    return MediaCacheMaxBytes > 0 ? MediaCacheMaxBytes : kDefaultMediaCacheMaxBytes;
  }
  Duration checkinInterval() const { return CheckinInterval.count() > 0 ? CheckinInterval : kDefaultCheckinInterval; }
  // The path of a state file in DataDir; "" when DataDir is empty.
  std::string statePath(std::string_view name) const;
};

// A set of texts whose insert-if-absent is one atomic step.
class ConcurrentSet {
 public:
  bool insert(const std::string& k);  // false when already present
  void erase(const std::string& k);
  bool contains(const std::string& k) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> keys_;
};

// A count of running tasks that can be waited for.
class WaitGroup {
 public:
  void add(int n = 1);
  void done();
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Waits d unless stop comes first; false when it came.
bool sleepUnlessStopped(Duration d, std::stop_token stop);

// The cache file name of a checksum: every ":" and "/" becomes "_".
std::string safeChecksum(std::string_view checksum);
// Sets "X-Velora-Live" to "true" or "false", replacing an earlier value.
void liveHeader(http::ResponseWriter& w, bool live);
// A JSON answer of the given text.
void answerJSON(http::ResponseWriter& w, int status, std::string_view body);
// One path segment percent-escaped (everything but unreserved characters).
std::string pathEscape(std::string_view s);
// A query value in form encoding (space as "+").
std::string queryEscape(std::string_view s);
// Whether a cache file name is "sha256_" and 64 hex digits.
bool validMediaName(std::string_view name);
// The one cache file name of a valid media name: its hex digits in lower
// case, as CORE writes checksums.
std::string canonicalMediaName(std::string_view name);
// Whether a path segment may be put into a call to CORE: not empty, ".", "..".
bool validSegment(std::string_view s);
// Decodes bytes to a JSON object; nothing when they are not one.
std::optional<json::Value> parseLastKnown(std::string_view body);
// The bytes with their "serverTime" set to now (UTC, up to nine fractional
// digits) when they are an object that has one; else unchanged.
std::string freshenServerTime(std::string_view body, Clock::time_point now);
// Instants as RFC 3339 in UTC: with up to nine fractional digits / whole seconds.
std::string rfc3339Nano(Clock::time_point t);
std::string rfc3339(Clock::time_point t);
std::optional<Clock::time_point> parseRFC3339(std::string_view s);
// The MIME types the system stores; a "mime" query outside these is ignored.
bool storedMediaType(std::string_view mime);
// The display-key check of local routes against a held key hash.
bool displayKeyMatches(std::string_view key, std::string_view keyHash);

}  // namespace velora::halvo
