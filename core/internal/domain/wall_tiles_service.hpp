#pragma once
// The video-wall tiles of spanning placements, and the slot resolutions of
// a zone for relay boxes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/canvas.hpp"
#include "domain/media.hpp"
#include "domain/wall_tiles.hpp"
#include "s3/s3.hpp"

namespace velora::pg {
class Pool;
class Tx;
class Param;
template <class Value>
class BatchedReads;
}  // namespace velora::pg

namespace velora::domain {

class SitesZones;

class WallTiles {
 public:
  // Tiles are recorded in `db` (created at `now`) and uploaded with the
  // storage settings `s3cfg` (empty: tiles cannot be made); an image source
  // of more than maxImagePixels pixels is not cut; zones are read from `sites`.
  WallTiles(std::shared_ptr<pg::Pool> db, std::function<timeutil::Instant()> now, s3::Config s3cfg,
            std::uint64_t maxImagePixels, std::shared_ptr<SitesZones> sites);

  // ---- zone layout for relay boxes ----
  // The zone's canvas with each slot's resolution (default "1920x1080").
  ZoneLayout ZoneLayoutForHalvo(std::string_view orgID, std::string_view zoneID);

  // Where this service and its copies run their generations from now on:
  // the process's task group, which stops and joins them. Until then (and
  // once it refuses) a missing tile starts none and stays missing.
  void runWallTileGenerationsIn(TaskStarter start);

  // The tile of the wall anchored at anchorSlot (spanning rowSpan x colSpan
  // cells of canvas) for the display at (rowOffset, colOffset) from the anchor;
  // the audio cell is at (audioRowOffset, audioColOffset). A missing tile starts
  // (or joins) the generation of the whole wall and is waited for up to
  // wallTileWait; nothing when it is not ready by then.
  std::optional<Media> resolveWallTile(std::string_view orgID, std::string_view zoneID, int anchorSlot, int rowOffset,
                                       int colOffset, int rowSpan, const domain::Canvas& canvas, int colSpan,
                                       const Media& source, int audioRowOffset, int audioColOffset);
  // Width and height of every tile of the wall: the first usable resolution of
  // the displays under it, row by row, else 1920 by 1080.
  std::pair<int, int> wallTileDimensions(std::string_view orgID, std::string_view zoneID, int anchorSlot, int rowSpan,
                                         int colSpan, const domain::Canvas& canvas);
  // Starts the generation for this wall in the background unless one runs for
  // the same key; returns the signal of the one that runs.
  std::shared_ptr<DoneSignal> ensureWallTilesGenerating(std::string_view orgID, std::string_view zoneID, int anchorSlot,
                                                        int rowSpan, int colSpan, int tileWidth,
                                                        const domain::Canvas& canvas, const Media& source,
                                                        int tileHeight, int audioRowOffset, int audioColOffset);
  // The generation as one among several processes on the database: under
  // the claim on the generation's key (an advisory lock held until the cut
  // has ended), and only while a tile of the wall is still missing,
  // generateWallTiles. False (nothing cut) when another process holds the
  // claim or every tile is there already; throws as generateWallTiles does.
  // The cut itself waits for its turn at the process's tile-set gate (see
  // media::TileSetTurn), claim held, up to videoTileCutLimit. A stop request
  // ends the wait, the download and a running ffmpeg.
  bool generateWallTilesOnce(std::string_view key, std::string_view orgID, std::string_view zoneID, int anchorSlot,
                             int rowSpan, int colSpan, int tileWidth, const domain::Canvas& canvas, const Media& source,
                             int tileHeight, int audioRowOffset, int audioColOffset, std::stop_token stop = {});
  // Fetches the source, cuts every tile, then uploads and records them in
  // row-major order. Throws on the first failure; a stop request ends the
  // download or the running cut, and no further tile is uploaded.
  void generateWallTiles(std::string_view orgID, std::string_view zoneID, int anchorSlot, int rowSpan, int colSpan,
                         int tileWidth, const domain::Canvas& canvas, const Media& source, int tileHeight,
                         int audioRowOffset, int audioColOffset, std::stop_token stop = {});
  // Stores a tile row (approved, "video wall tile"); an existing row of that ID
  // gets the new URL, checksum, MIME type and size.
  void insertTileMedia(std::string_view orgID, std::string_view tileID, std::string_view publicURL,
                       std::string_view mime, std::string_view data);

  // The storage settings tiles are uploaded with (tests change them in place).
  s3::Config& storage() { return s3cfg; }

 private:
  // The slot's configured display resolution, else the one its heartbeats
  // detected, else "" (also without a display row or on a query failure).
  std::string slotResolution(std::string_view orgID, std::string_view zoneID, int slotNo);

  std::shared_ptr<pg::Pool> db;
  std::function<timeutil::Instant()> now;
  s3::Config s3cfg;
  std::uint64_t maxImagePixels;
  std::shared_ptr<SitesZones> sites;
  // Shared by the copies of this area.
  std::shared_ptr<WallTileRuns> wallTileRuns = std::make_shared<WallTileRuns>();
  // Downloads of wall sources.
  std::shared_ptr<httpclient::Client> http;
};

}  // namespace velora::domain
