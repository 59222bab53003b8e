#pragma once
// What a version-1 screen plays: the assignment that wins on it, whether a
// scheduled assignment plays now, and the manifest built from the winner's
// playlist (or from the screen's gallery slot).
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/support.hpp"
#include "json/json.hpp"
#include "model/model.hpp"
#include "store/store.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::httpclient {
class Client;
}  // namespace velora::httpclient

namespace velora::api {
struct NodeManifestCache;
}  // namespace velora::api

namespace velora::api::v1 {

// One entry of a version-1 screen's manifest, in play order. "id", "type",
// "url" and "checksum" are always written; the others are left out when 0 or
// empty.
struct ManifestItem {
  std::string ID;
  std::string Type;
  std::string URL;
  std::string Checksum;
  std::int64_t Bytes = 0;
  double DurationSec = 0;
  std::string Fit;
  std::string Mime;
  std::string Name;
  bool operator==(const ManifestItem&) const = default;
};
void to_json(json::Value& j, const ManifestItem& m);

// The entry that plays c for durationSec (an image without one plays 10 s)
// with that fit.
ManifestItem itemOf(const model::Content& c, double durationSec, std::string fit);

// What a version-1 screen plays: its zone's version, room and bookings and
// the items of the winning assignment's playlist (or of its gallery slot).
struct Manifest {
  std::int64_t Protocol = 1;
  std::int64_t ManifestVersion = 0;  // always written
  std::string TenantID;              // left out when empty
  std::string ZoneID;
  timeutil::Instant GeneratedAt;
  std::vector<ManifestItem> Items;       // [] when empty
  model::Object Config;                  // left out when empty
  std::optional<model::Room> Room;       // left out when none
  std::vector<model::Booking> Bookings;  // left out when empty
};
void to_json(json::Value& j, const Manifest& m);

// What a manifest build went without: an answer with either is short of
// what the screen would show, and is not to be kept.
struct ManifestGaps {
  bool readFailed = false;   // a read failed for another reason than a missing row
  bool tileMissing = false;  // a wall or slot tile it would show is still being cut
  std::exception_ptr failure;  // the first such read's error
  bool any() const { return readFailed || tileMissing; }
};

// r as it is; a failure other than NotFound is noted in gaps (when given).
template <class T>
store::Result<T> noted(store::Result<T> r, ManifestGaps* gaps) {
  if (gaps && !r.ok() && r.kind != store::ErrorKind::NotFound) {
    gaps->readFailed = true;
    if (!gaps->failure) gaps->failure = r.error;
  }
  return r;
}

// A built manifest and what it went without.
struct BuiltManifest {
  Manifest manifest;
  ManifestGaps gaps;
};

// The assignment that plays on a screen: the first active scheduled one on
// the screen, its group, its zone, the zone's location and the organisation
// (in that order, highest priority first within each), else the first one
// without a schedule in the same order. Only the tenant's own assignments
// take part; empty IDs are skipped. locationID is the zone's location, whose
// time zone (UTC by default) judges the schedules at now's instants. Failed
// reads are noted in gaps (when given).
std::optional<model::Assignment> resolveAssignment(store::Store& st, const Clock& now, const std::string& tenantID,
                                                   const std::string& nodeID, const std::string& groupID,
                                                   const std::string& zoneID, const std::string& locationID,
                                                   ManifestGaps* gaps = nullptr);

// Whether the assignment plays at the instant now, judged in the named time
// zone (UTC when it cannot be loaded). Unscheduled: always; paused and
// scheduled: never.
bool assignmentActiveNow(timeutil::Instant now, const std::string& timezone, const model::Assignment& a);

class TileWorks;

// Builds what version-1 screens play from the store, at the clock's
// instants: the manifest, the kept manifests of the screens, and the gallery
// slots and wall tiles of screens in a group, whose missing tiles it starts
// cutting through tiles.
class ManifestBuilder {
 public:
  // tiles: none means missing tiles are not cut. uploadDir: the folder of the
  // tenants' uploads, where tiles are written and local sources read. http:
  // fetches the sources that are not local. cache: the manifests kept.
  ManifestBuilder(std::shared_ptr<store::Store> store, Clock now, std::shared_ptr<TileWorks> tiles,
                  std::string uploadDir, std::shared_ptr<httpclient::Client> http,
                  std::shared_ptr<NodeManifestCache> cache);

  // The manifest of the tenant's screen in a zone (the screen ID may be
  // empty). Throws what the store threw when the zone cannot be read; every
  // other failed read only gives fewer items, and is noted in the gaps.
  BuiltManifest build(const std::string& tenantID, const std::string& zoneID, const std::string& nodeID) const;

  // The manifest of a screen whose key was just checked (n and the store's
  // counter as read for that check; no counter, no cache), at the current
  // instant: the kept one when it still holds, else built by build and kept
  // unless the build went without something (a failed read, a tile still
  // being cut), so that the next request looks again. Config is left to the
  // caller. Throws what build throws, and the error of a read the build went
  // without: a screen keeps what it plays rather than take a manifest that
  // an outage left short. (api/v1/node_manifest_cache.cpp)
  Manifest cached(const model::Node& n, std::optional<std::int64_t> counter) const;

  // The manifest items of the gallery slot that covers the screen's cell.
  // Nothing (not handled) when the screen's group has no slot layout or the
  // layout cannot be read; otherwise the items, possibly none. Starts the
  // cutting of a span's tiles in the background when the screen's tile is
  // missing. Failed reads and the missing tile are noted in gaps (when
  // given). (api/v1/gallery_tiles.cpp)
  std::optional<std::vector<ManifestItem>> galleryItems(const std::string& tenantID, const model::Node& node,
                                                        ManifestGaps* gaps = nullptr) const;

  // The screen's video-wall tile of a content item, when it is recorded.
  // Otherwise nothing, and the cutting of the item's tiles for the whole
  // group is started in the background (when the group can be read). Failed
  // reads and the missing tile are noted in gaps (when given).
  std::optional<model::Content> resolveGroupTile(const std::string& tenantID, const model::Node& node,
                                                 const model::Content& content, ManifestGaps* gaps = nullptr) const;

 private:
  std::shared_ptr<store::Store> store_;
  Clock now_;
  std::shared_ptr<TileWorks> tiles_;
  std::string uploadDir_;
  std::shared_ptr<httpclient::Client> http_;
  std::shared_ptr<NodeManifestCache> cache_;
};

}  // namespace velora::api::v1
