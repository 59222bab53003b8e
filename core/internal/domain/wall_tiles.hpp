#pragma once
// Video-wall tiles: the pieces of a placement that spans several canvas
// cells, cut on demand (images in memory, videos with ffmpeg), uploaded to
// object storage and recorded as approved media rows named "video wall
// tile"; and the slot resolutions of a zone for relay boxes.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "domain/canvas.hpp"
#include "domain/media.hpp"

namespace velora::httpclient {
class Client;
}

namespace velora::domain {

// A zone's canvas with the resolution of each slot, as relay boxes take it.
using ZoneLayoutSlot = protocol::ZoneLayoutSlot;
using ZoneLayout = protocol::ZoneLayout;

// How long a manifest request waits for a missing tile.
inline constexpr std::chrono::seconds wallTileWait{3};
// Limit of one video cut, and of the wait for a turn at the tile-set gate.
inline constexpr std::chrono::seconds videoTileCutLimit{300};
// Limit of the download of a wall's source file.
inline constexpr std::chrono::minutes sourceFetchLimit{15};
// How long a tile set whose generation failed is not started again.
inline constexpr std::chrono::seconds wallTileRetryAfter{60};
// Tile size when no display under the wall has a usable resolution.
inline constexpr int defaultTileWidth = 1920;
inline constexpr int defaultTileHeight = 1080;

// Closed once when a tile generation has ended, successfully or not.
class DoneSignal {
 public:
  void close();
  bool closed() const;
  // Whether it was closed within d.
  bool waitFor(std::chrono::milliseconds d) const;
  void wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

// Runs a task on a thread that its owner stops and joins (the process's
// task group), handing it the owner's stop token; false when the owner takes
// no more tasks.
using TaskStarter = std::function<bool(std::function<void(std::stop_token)>)>;

// The wall-tile generations of a service: those running now (generation key
// -> the signal closed when it ends), those that failed a moment ago (key ->
// when another may start), and where they run.
struct WallTileRuns {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<DoneSignal>> running;
  std::map<std::string, std::chrono::steady_clock::time_point> failedUntil;
  TaskStarter start;
};

// "tile_" and the first 24 hex digits of the SHA-256 of
// "tile|org|zone|anchor|rowOff|colOff|checksum|width|height|audio".
std::string tileMediaID(std::string_view orgID, std::string_view zoneID, int anchorSlot, int rowOffset,
                        int colOffset, std::string_view sourceChecksum, int tileWidth, int tileHeight,
                        bool audio);

// "<width>x<height>" (lower-case x, two decimal integers above 0).
std::optional<std::pair<int, int>> parseResolution(std::string_view text);

// The path's extension from its last "." when that comes after the last
// "/", else def.
std::string extOf(std::string_view path, std::string_view def);

// The file extension for a video of that media type (".mp4" for any other).
std::string videoExtension(std::string_view mime);

// The body of a GET of url with client (within sourceFetchLimit); any
// status but 200 throws "status %d". A stop request ends the download
// (httpclient::CancelledError).
std::string fetchMediaBytes(httpclient::Client& client, const std::string& url, std::stop_token stop = {});

// A file in the system's temporary directory, removed when this goes away.
class TempFile {
 public:
  TempFile() = default;
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  TempFile(TempFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { remove(); }
  const std::string& path() const { return path_; }
  void remove() noexcept;

 private:
  std::string path_;
};

// A new "velora-wall-src-*<ext>" file holding data (removed again when the
// write fails).
TempFile writeTempFile(std::string_view data, std::string_view ext);
// A new empty "velora-wall-tile-*<ext>" file for a program to overwrite.
TempFile tempFilePath(std::string_view ext);

}  // namespace velora::domain
