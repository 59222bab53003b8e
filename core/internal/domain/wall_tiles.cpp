/*
 * Cuts one image or video into the tiles of a video wall, uploads them and records each as a media
 * row. A request for a tile computes the tile's ID from its inputs and looks that up; if it is
 * absent, the request starts or joins a background run that cuts the whole wall, and waits for it
 * for a limited time. Runs are shared per key within the process under a mutex, and a PostgreSQL
 * advisory lock keeps other processes from doing the same work. Results travel through the
 * database: the signal a run closes says that it ended, not that it succeeded, so callers look the
 * tile up again.
 */
#include "domain/wall_tiles.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include <openssl/evp.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "domain/internal.hpp"
#include "domain/sites_zones_service.hpp"
#include "domain/wall_tiles_service.hpp"
#include "httpclient/httpclient.hpp"
#include "json/json.hpp"
#include "media/media.hpp"
#include "pg/pg.hpp"
#include "text/digest.hpp"

namespace velora::domain {

// Once set, the flag is not cleared by any method here, so closing twice is harmless and a late
// waiter returns at once. Waiters are notified after the mutex is released, so that they do not
// wake just to block on it.
void DoneSignal::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool DoneSignal::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// Returns whether the signal was closed, so false means the time ran out. The predicate covers
// both a signal closed before the wait began and a spurious wake-up.
bool DoneSignal::waitFor(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return closed_; });
}

// Has no time limit, so it returns only if something is certain to call close.
void DoneSignal::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_; });
}

namespace {

using text::sha256Hex;

// A non-negative decimal integer made of digits only.
std::optional<int> parseDecimal(std::string_view s) {
  // Must come first, because the check below reads s[0].
  if (s.empty()) return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Rejects overflow, trailing characters such as the "px" in "1080px", and a leading minus. The
  // last needs its own test because from_chars would read "-0" as 0.
  if (ec != std::errc() || p != s.data() + s.size() || s[0] == '-') return std::nullopt;
  return v;
}

// "<tmp>/<prefix>XXXXXX<ext>", created with a unique part.
TempFile makeTempFile(std::string_view prefix, std::string_view ext) {
  std::string path = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  path += ext;
  // mkstemps fills in the XXXXXX in place and creates the file in the same step, so two callers
  // cannot get the same name. The suffix length tells it where the pattern ends.
  int fd = ::mkstemps(path.data(), static_cast<int>(ext.size()));
  if (fd < 0) throw std::runtime_error(fmt::format("create temporary file: {}", std::strerror(errno)));
  ::close(fd);
  // The descriptor is closed but the file remains, and the returned object is now responsible for
  // removing it.
  return TempFile(path);
}

std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw std::runtime_error(fmt::format("read {}: failed", path));
  return ss.str();
}

// One cut tile before its upload.
struct tile {
  int row = 0;
  int col = 0;
  std::string data;
  std::string mime;
  std::string ext;
};

// The organisation's tile row of that ID when its checksum is well formed.
std::optional<Media> findTile(pg::Pool& db, std::string_view orgID, std::string_view tileID) {
  // Any failure counts as "no such tile", including a database error or an unreadable row. Callers
  // then try to cut the tile again, which is why insertTileMedia has to cope with an existing row.
  try {
    pg::Result res = db.exec(std::string("SELECT ") + mediaColumns + " FROM media WHERE id = $2 AND org_id = $1",
                             {orgID, tileID});
    if (res.empty()) return std::nullopt;
    Media m = scanMedia(res[0]);
    // A row with a malformed checksum is treated as absent, so the next generation overwrites it.
    if (!isChecksum(m.Checksum)) return std::nullopt;
    return m;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Builds the ID from everything listed in the hashed text, so the same request finds the same row
// in any process without a separate index. A new source checksum or another display size gives a
// new ID, and old tiles are not reused by mistake. Changing the format or its order makes existing
// tiles unreachable.
std::string tileMediaID(std::string_view orgID, std::string_view zoneID, int anchorSlot, int rowOffset,
                        int colOffset, std::string_view sourceChecksum, int tileWidth, int tileHeight,
                        bool audio) {
  std::string in = fmt::format("tile|{}|{}|{}|{}|{}|{}|{}|{}|{}", orgID, zoneID, anchorSlot, rowOffset, colOffset,
                               sourceChecksum, tileWidth, tileHeight, audio ? "true" : "false");
  // Keeps 24 hex digits, 96 bits, of the digest, so an ID is 29 characters long with its prefix.
  return "tile_" + sha256Hex(in).substr(0, 24);
}

// "1920x1080" gives {1920, 1080}. "1920x" fails on its empty second half, "1920x1080x2" because
// the rest after the first x is not a number, and "0x1080" because both sides must be positive.
std::optional<std::pair<int, int>> parseResolution(std::string_view text) {
  auto x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto w = parseDecimal(text.substr(0, x));
  auto h = parseDecimal(text.substr(x + 1));
  if (!w || !h || *w <= 0 || *h <= 0) return std::nullopt;
  return std::pair{*w, *h};
}

// A dot before the last slash belongs to a directory: "a.b/clip" yields the default, while
// "a.b/clip.mov" yields ".mov".
std::string extOf(std::string_view path, std::string_view def) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return std::string(def);
  return std::string(path.substr(dot));
}

std::string videoExtension(std::string_view mime) {
  if (mime == "video/mp4") return ".mp4";
  if (mime == "video/webm") return ".webm";
  if (mime == "video/quicktime") return ".mov";
  if (mime == "video/x-matroska") return ".mkv";
  // An unknown type is given the .mp4 name too, so the caller always has an extension to use.
  return ".mp4";
}

std::string fetchMediaBytes(httpclient::Client& client, const std::string& url, std::stop_token stop) {
  httpclient::Request req;
  req.url = url;
  // A limit of our own, so that a download that hangs cannot hold its
  // generation key for ever.
  httpclient::CallOptions call;
  call.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(sourceFetchLimit);
  httpclient::CancelToken token;
  call.cancel = token;
  // Passes a stop request on to the HTTP call. If the stop came earlier, the callback runs right
  // here, so the request starts out cancelled. The callback is unregistered when the function
  // returns.
  std::stop_callback onStop(stop, [token] { token.cancel(); });
  httpclient::Response res = client.send(req, call);
  // Nothing but 200 is accepted, so a partial or empty success such as 206 or 204 cannot be cut as
  // if it were the whole source.
  if (res.status != 200) throw std::runtime_error(fmt::format("status {}", res.status));
  return std::move(res.body);
}

// The file held so far is deleted before the other's path is taken over. Emptying the source
// object leaves one owner, and the self-assignment test keeps an object from deleting its own
// file.
TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

// Clearing the path makes a second call do nothing. The result of unlink is ignored, as the file
// may already be gone.
void TempFile::remove() noexcept {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  path_.clear();
}

TempFile writeTempFile(std::string_view data, std::string_view ext) {
  TempFile f = makeTempFile("velora-wall-src-", ext);
  std::ofstream out(f.path(), std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closed before the check, because buffered data is written at this point and a full disk may
  // not show until then.
  out.close();
  if (!out) throw std::runtime_error(fmt::format("write {}: failed", f.path()));  // f removes the file
  return f;
}

// The file is created empty, which reserves the name until the cutter writes its output there.
TempFile tempFilePath(std::string_view ext) { return makeTempFile("velora-wall-tile-", ext); }

// A configured resolution wins over the one detected from the heartbeat, and the left join keeps
// displays that have no heartbeat yet. An empty result stands for no display, no known resolution
// or a failed query, and callers fall back to a default.
std::string WallTiles::slotResolution(std::string_view orgID, std::string_view zoneID, int slotNo) {
  try {
    pg::Result res = db->exec(
        "SELECT d.resolution, COALESCE(h.detected_resolution, '') AS detected_resolution FROM display d "
        "LEFT JOIN device_heartbeat h ON h.display_id = d.id AND h.org_id = d.org_id "
        "WHERE d.org_id = $1 AND d.zone_id = $2 AND d.slot_no = $3",
        {orgID, zoneID, slotNo});
    if (res.empty()) return "";
    std::string configured = res[0].get<std::string>("resolution");
    if (!configured.empty()) return configured;
    return res[0].get<std::string>("detected_resolution");
  } catch (const std::exception&) {
    return "";
  }
}

// Picks one size for all tiles of the wall. Cells are visited row by row from the anchor, and the
// first display with a usable resolution decides. If a 2 by 2 wall's first cell has no display and
// the second has one of 1280x720, all four tiles are cut at 1280x720.
std::pair<int, int> WallTiles::wallTileDimensions(std::string_view orgID, std::string_view zoneID, int anchorSlot,
                                                  int rowSpan, int colSpan, const domain::Canvas& canvas) {
  const Slot* anchor = nullptr;
  for (const auto& s : canvas.Slots)
    if (s.No == anchorSlot) {
      anchor = &s;
      break;
    }
  // An anchor that is not in the canvas gives the default size, not an error.
  if (!anchor) return {defaultTileWidth, defaultTileHeight};
  // Remembers misses as well as hits, so a slot that spans several cells costs one query.
  std::map<int, std::optional<std::pair<int, int>>> seen;  // slot number -> its parsed resolution
  for (int r = anchor->Row; r < anchor->Row + rowSpan; ++r) {
    for (int c = anchor->Col; c < anchor->Col + colSpan; ++c) {
      const Slot* cover = nullptr;
      for (const auto& s : canvas.Slots)
        if (c >= s.Col && c < s.Col + s.ColSpan && r >= s.Row && r < s.Row + s.RowSpan) {
          cover = &s;
          break;
        }
      // A cell that no slot covers is skipped, so gaps in the layout do no harm.
      if (!cover) continue;
      auto it = seen.find(cover->No);
      if (it == seen.end())
        it = seen.emplace(cover->No, parseResolution(slotResolution(orgID, zoneID, cover->No))).first;
      // A resolution larger than any display is passed over like one that
      // does not parse.
      if (it->second && media::usableTileSize(it->second->first, it->second->second)) return *it->second;
    }
  }
  return {defaultTileWidth, defaultTileHeight};
}

WallTiles::WallTiles(std::shared_ptr<pg::Pool> db, std::function<timeutil::Instant()> now, s3::Config s3cfg,
                     std::uint64_t maxImagePixels, std::shared_ptr<SitesZones> sites)
    : db(std::move(db)),
      now(std::move(now)),
      s3cfg(std::move(s3cfg)),
      maxImagePixels(maxImagePixels),
      sites(std::move(sites)),
      http(std::make_shared<httpclient::Client>()) {}

// GetZone runs first and throws for a zone the organisation does not have, so no display is
// queried for it.
ZoneLayout WallTiles::ZoneLayoutForHalvo(std::string_view orgID, std::string_view zoneID) {
  ZoneLayout out;
  out.Canvas = sites->GetZone(orgID, zoneID).Canvas;
  for (const auto& s : out.Canvas.Slots) {
    std::string r = slotResolution(orgID, zoneID, s.No);
    // The default replaces just an empty text; any other stored resolution is passed on unparsed.
    out.Slots.push_back(ZoneLayoutSlot{s.No, r.empty() ? "1920x1080" : r});
  }
  return out;
}

// Gives the tile at one position, cutting the wall first if needed. An empty result means it is
// not ready yet or could not be made, and the caller may ask again later.
std::optional<Media> WallTiles::resolveWallTile(std::string_view orgID, std::string_view zoneID, int anchorSlot,
                                                int rowOffset, int colOffset, int rowSpan, const domain::Canvas& canvas,
                                                int colSpan, const Media& source, int audioRowOffset,
                                                int audioColOffset) {
  auto [w, h] = wallTileDimensions(orgID, zoneID, anchorSlot, rowSpan, colSpan, canvas);
  // The position chosen for sound is part of the ID, so moving the sound to another tile leads to
  // new IDs for both tiles concerned.
  bool audio = rowOffset == audioRowOffset && colOffset == audioColOffset;
  std::string id = tileMediaID(orgID, zoneID, anchorSlot, rowOffset, colOffset, source.Checksum, w, h, audio);
  if (auto m = findTile(*db, orgID, id)) return m;
  auto done = ensureWallTilesGenerating(orgID, zoneID, anchorSlot, rowSpan, colSpan, w, canvas, source, h,
                                        audioRowOffset, audioColOffset);
  // Running out of time here does not end the generation. It goes on in the background, and a
  // later request finds its tiles.
  if (!done->waitFor(wallTileWait)) return std::nullopt;
  // Looked up again because the signal also closes after a failure.
  return findTile(*db, orgID, id);
}

void WallTiles::runWallTileGenerationsIn(TaskStarter start) {
  // The starter shares the mutex with the run tables, since requests on other threads copy it
  // while they register a run.
  std::lock_guard lock(wallTileRuns->mu);
  wallTileRuns->start = std::move(start);
}

// Returns the signal of the run for this key, starting one if there is none. The signal may
// already be closed, when the last attempt failed recently or the run could not be started, so a
// caller never waits for work that nobody does.
std::shared_ptr<DoneSignal> WallTiles::ensureWallTilesGenerating(std::string_view orgID, std::string_view zoneID,
                                                                 int anchorSlot, int rowSpan, int colSpan,
                                                                 int tileWidth, const domain::Canvas& canvas,
                                                                 const Media& source, int tileHeight,
                                                                 int audioRowOffset, int audioColOffset) {
  std::string key = fmt::format("{}/{}/{}/{}/{}/{}/{}/{}", orgID, zoneID, anchorSlot, source.Checksum, tileWidth,
                                tileHeight, audioRowOffset, audioColOffset);
  auto done = std::make_shared<DoneSignal>();
  // Held separately so that the finish step can update the tables even after this object is gone.
  const std::shared_ptr<WallTileRuns> runs = wallTileRuns;
  TaskStarter start;
  {
    std::lock_guard lock(runs->mu);
    const auto t = std::chrono::steady_clock::now();
    // Expired entries of all keys are dropped on each call, which keeps the table from growing
    // without end.
    std::erase_if(runs->failedUntil, [t](const auto& kv) { return kv.second <= t; });
    if (runs->failedUntil.count(key)) {
      // Failed a moment ago: not started again on every request.
      done->close();
      return done;
    }
    // Looking up and registering are one step under the mutex. Of two simultaneous requests one
    // inserts its signal, and the other gets that same signal back.
    auto [it, inserted] = runs->running.emplace(key, done);
    if (!inserted) return it->second;
    // Copied here and called after the mutex is released, because finish locks the same mutex and
    // may run before the starter returns.
    start = runs->start;
  }
  // The order matters: the run is removed and a failure noted before the signal closes, so a
  // waiter that wakes up and asks again does not meet the finished run.
  auto finish = [runs, key, done](bool failed) {
    {
      std::lock_guard lock(runs->mu);
      runs->running.erase(key);
      if (failed) runs->failedUntil[key] = std::chrono::steady_clock::now() + wallTileRetryAfter;
    }
    done->close();
  };
  // The task works on its own copy of this area, released before the
  // signal closes, so nothing of the request that started it is needed.
  auto self = std::make_shared<WallTiles>(*this);
  try {
    // The IDs are copied into strings because the views belong to a request that may end before
    // the task runs. The lambda is mutable so that it can release its copy of the area.
    bool started = start && start([self, key, org = std::string(orgID), zone = std::string(zoneID), anchorSlot,
                                   rowSpan, colSpan, tileWidth, canvas, source, tileHeight, audioRowOffset,
                                   audioColOffset, finish](std::stop_token stop) mutable {
      bool failed = false;
      try {
        // Cut here, or by another process whose tiles the next request finds.
        self->generateWallTilesOnce(key, org, zone, anchorSlot, rowSpan, colSpan, tileWidth, canvas, source,
                                    tileHeight, audioRowOffset, audioColOffset, stop);
      } catch (const std::exception& e) {
        // A generation ended by the stop is not held against the tile set.
        failed = !stop.stop_requested();
        spdlog::info("video wall tile generation failed (org={} zone={} slot={}): {}", org, zone, anchorSlot,
                     e.what());
      }
      self.reset();
      finish(failed);
    });
    // A run that was never started is finished without a failure, so the next request may try at
    // once and need not sit out the retry delay.
    if (!started) {
      spdlog::info("video wall tile generation not started (org={} zone={} slot={}): {}", orgID, zoneID, anchorSlot,
                   start ? "the process is stopping" : "no task group");
      finish(false);
    }
  } catch (const std::exception& e) {
    spdlog::info("video wall tile generation failed (org={} zone={} slot={}): {}", orgID, zoneID, anchorSlot,
                 e.what());
    // Reached when preparing or starting the task throws. Without this call the key would stay
    // registered and later requests would wait on a signal that never closes.
    finish(true);
  }
  return done;
}

// Returns true if this call cut the wall, and false if another process holds the claim or all
// tiles are already there. Failures are thrown.
bool WallTiles::generateWallTilesOnce(std::string_view key, std::string_view orgID, std::string_view zoneID,
                                      int anchorSlot, int rowSpan, int colSpan, int tileWidth,
                                      const domain::Canvas& canvas, const Media& source, int tileHeight,
                                      int audioRowOffset, int audioColOffset, std::stop_token stop) {
  // The claim is the transaction's lock: it ends with the transaction,
  // whether the cut ends, fails or the connection goes.
  pg::Tx claim = db->begin();
  // The try form returns at once instead of queueing behind the other process. The key is hashed
  // to the 64-bit number that advisory locks take. The transaction carries nothing but the lock:
  // tiles are recorded outside it and are visible as soon as each is inserted.
  if (!claim.exec("SELECT pg_try_advisory_xact_lock(hashtextextended($1, 0)) AS got", {"wall_tiles|" + std::string(key)})[0]
           .get<bool>("got"))
    return false;
  // A process that held the claim a moment ago may have recorded the whole
  // wall since this one found a tile missing.
  bool missing = false;
  // Stops at the first missing tile, since the wall is cut as a whole in any case.
  for (int r = 0; r < rowSpan && !missing; ++r)
    for (int c = 0; c < colSpan && !missing; ++c)
      missing = !findTile(*db, orgID,
                          tileMediaID(orgID, zoneID, anchorSlot, r, c, source.Checksum, tileWidth, tileHeight,
                                      r == audioRowOffset && c == audioColOffset));
  if (!missing) return false;
  // Waits for a turn among the tile sets being cut, bounded by the stop request and a deadline.
  // The turn is held until this function returns, so it covers the download and uploads too.
  media::TileSetTurn turn(media::Cancel{stop, std::chrono::steady_clock::now() + videoTileCutLimit});
  if (!turn.held())
    throw std::runtime_error(stop.stop_requested() ? "stopped before its turn to cut"
                                                   : "time limit ran out waiting for another tile set");
  generateWallTiles(orgID, zoneID, anchorSlot, rowSpan, colSpan, tileWidth, canvas, source, tileHeight,
                    audioRowOffset, audioColOffset, stop);
  return true;
}

// Cuts all tiles before uploading any, so a source that cannot be decoded or cropped leaves
// nothing half recorded.
void WallTiles::generateWallTiles(std::string_view orgID, std::string_view zoneID, int anchorSlot, int rowSpan,
                                  int colSpan, int tileWidth, const domain::Canvas&, const Media& source,
                                  int tileHeight, int audioRowOffset, int audioColOffset, std::stop_token stop) {
  // Checked before the download, because without a place to upload to all further work would be
  // wasted.
  if (!s3cfg.Configured()) throw std::runtime_error("S3 is not configured; video-wall tiles have nowhere to upload to");
  std::string data;
  try {
    data = fetchMediaBytes(*http, source.FileURL, stop);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("fetch source: {}", e.what()));
  }

  std::vector<tile> tiles;
  if (source.Type == "video") {
    // The name ffmpeg sees ends as the stored type says, never as the URL does.
    TempFile src = writeTempFile(data, videoExtension(source.Mime));
    // The source is on disk now, so its memory is given up before the long cutting loop starts.
    data.clear();
    data.shrink_to_fit();
    for (int r = 0; r < rowSpan; ++r) {
      for (int c = 0; c < colSpan; ++c) {
        TempFile out = tempFilePath(".mp4");
        // The deadline is set anew for each tile, so a 2 by 3 wall has six separate limits and not
        // one for all.
        media::Cancel limit{stop, std::chrono::steady_clock::now() + videoTileCutLimit};
        try {
          bool audio = r == audioRowOffset && c == audioColOffset;
          media::CropVideoTile(limit, src.path(), out.path(), r, c, rowSpan, colSpan, tileWidth, tileHeight, audio,
                               "");
        } catch (const std::exception& e) {
          throw std::runtime_error(fmt::format("crop video tile ({},{}): {}", r, c, e.what()));
        }
        // Read while the temporary file still exists, as its owner goes out of scope at the end of
        // this round.
        tiles.push_back(tile{r, c, readWholeFile(out.path()), "video/mp4", ".mp4"});
      }
    }
  } else {
    media::Image img;
    try {
      // The pixel limit bounds the memory a small but highly compressed image can take once
      // decoded.
      img = media::decodeImage(data, maxImagePixels);
    } catch (const media::ImageTooLarge& e) {
      throw std::runtime_error(fmt::format("source image skipped: {}", e.what()));
    } catch (const std::exception& e) {
      throw std::runtime_error(fmt::format("decode source image: {}", e.what()));
    }
    data.clear();
    data.shrink_to_fit();
    // A PNG source gives PNG tiles; all other image types become JPEG.
    bool png = source.Mime == "image/png";
    std::string mime = png ? "image/png" : "image/jpeg";
    std::string ext = png ? ".png" : ".jpg";
    std::vector<media::Tile> cut;
    try {
      cut = media::CropImageTiles(std::move(img), rowSpan, colSpan, tileWidth, tileHeight, mime);
    } catch (const std::exception& e) {
      throw std::runtime_error(fmt::format("crop image tiles: {}", e.what()));
    }
    for (auto& t : cut) tiles.push_back(tile{t.Row, t.Col, std::move(t.Data), mime, ext});
  }

  for (const auto& t : tiles) {
    // The stop is honoured between tiles. Those already uploaded stay recorded and are found by
    // later requests.
    if (stop.stop_requested()) throw std::runtime_error(fmt::format("upload tile ({},{}): stopped", t.row, t.col));
    bool audio = t.row == audioRowOffset && t.col == audioColOffset;
    // Has to use the same inputs as the lookup in resolveWallTile, or the request would never find
    // the finished tile.
    std::string id =
        tileMediaID(orgID, zoneID, anchorSlot, t.row, t.col, source.Checksum, tileWidth, tileHeight, audio);
    std::string key = fmt::format("{}/tiles/{}{}", orgID, id, t.ext);
    std::string url;
    try {
      // The upload comes before the row, so a recorded tile has its file in place. If recording
      // fails, a retry writes to the same key again.
      url = s3cfg.PutObject(key, t.data, t.mime);
    } catch (const std::exception& e) {
      throw std::runtime_error(fmt::format("upload tile ({},{}): {}", t.row, t.col, e.what()));
    }
    try {
      insertTileMedia(orgID, id, url, t.mime, t.data);
    } catch (const std::exception& e) {
      throw std::runtime_error(fmt::format("record tile ({},{}): {}", t.row, t.col, e.what()));
    }
  }
}

// Inserts the tile's row or refreshes it. The conflict clause matters after a partial run or a
// malformed checksum, when the ID already exists, and its WHERE limits the update to rows of the
// same organisation. On a foreign row it changes nothing, which is then reported as an error.
void WallTiles::insertTileMedia(std::string_view orgID, std::string_view tileID, std::string_view publicURL,
                                std::string_view mime, std::string_view data) {
  std::string type = mime.starts_with("video/") ? "video" : "image";
  pg::Result res = db->exec(
      "INSERT INTO media (id, org_id, name, type, file_url, checksum, mime, bytes, duration_sec, width, height, "
      "moderation_status, moderation_note, created_at) "
      "VALUES ($1, $2, 'video wall tile', $3, $4, $5, $6, $7, 0, 0, 0, 'approved', '', $8) "
      "ON CONFLICT (id) DO UPDATE SET file_url = EXCLUDED.file_url, checksum = EXCLUDED.checksum, "
      "mime = EXCLUDED.mime, bytes = EXCLUDED.bytes WHERE media.org_id = EXCLUDED.org_id",
      {tileID, orgID, type, publicURL, "sha256:" + sha256Hex(data), mime, static_cast<std::int64_t>(data.size()),
       now()});
  // A row of that ID in another organisation is left alone.
  if (res.rowsAffected() == 0) throw std::runtime_error(fmt::format("tile {} belongs to another organization", tileID));
}

}  // namespace velora::domain
