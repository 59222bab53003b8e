#pragma once
// The builder of what version-1 screens play: the manifest made from the
// winning assignment's playlist (or from the screen's gallery slot), and the
// manifests kept per screen.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/support.hpp"
#include "model/model.hpp"
#include "store/store.hpp"
#include "v1rules/screen_manifest.hpp"

namespace velora::httpclient {
class Client;
}  // namespace velora::httpclient

namespace velora::v1rules {
class TileWorks;
}  // namespace velora::v1rules

namespace velora::api {
struct NodeManifestCache;
}  // namespace velora::api

namespace velora::api::v1 {

// Builds what version-1 screens play from the store, at the clock's
// instants: the manifest, the kept manifests of the screens, and the gallery
// slots and wall tiles of screens in a group, whose missing tiles it starts
// cutting through tiles.
class ManifestBuilder {
 public:
  // tiles: none means missing tiles are not cut. uploadDir: the folder of the
  // tenants' uploads, where tiles are written and local sources read. http:
  // fetches the sources that are not local. cache: the manifests kept.
  ManifestBuilder(std::shared_ptr<store::Store> store, Clock now, std::shared_ptr<v1rules::TileWorks> tiles,
                  std::string uploadDir, std::shared_ptr<httpclient::Client> http,
                  std::shared_ptr<NodeManifestCache> cache);

  // The manifest of the tenant's screen in a zone (the screen ID may be
  // empty). Throws what the store threw when the zone cannot be read; every
  // other failed read only gives fewer items, and is noted in the gaps.
  v1rules::BuiltManifest build(const std::string& tenantID, const std::string& zoneID,
                               const std::string& nodeID) const;

  // The manifest of a screen whose key was just checked (n and the store's
  // counter as read for that check; no counter, no cache), at the current
  // instant: the kept one when it still holds, else built by build and kept
  // unless the build went without something (a failed read, a tile still
  // being cut), so that the next request looks again. Config is left to the
  // caller. Throws what build throws, and the error of a read the build went
  // without: a screen keeps what it plays rather than take a manifest that
  // an outage left short. (api/v1/node_manifest_cache.cpp)
  v1rules::Manifest cached(const model::Node& n, std::optional<std::int64_t> counter) const;

  // The manifest items of the gallery slot that covers the screen's cell.
  // Nothing (not handled) when the screen's group has no slot layout or the
  // layout cannot be read; otherwise the items, possibly none. Starts the
  // cutting of a span's tiles in the background when the screen's tile is
  // missing. Failed reads and the missing tile are noted in gaps (when
  // given). (api/v1/gallery_tiles.cpp)
  std::optional<std::vector<v1rules::ManifestItem>> galleryItems(const std::string& tenantID,
                                                                 const model::Node& node,
                                                                 v1rules::ManifestGaps* gaps = nullptr) const;

  // The screen's video-wall tile of a content item, when it is recorded.
  // Otherwise nothing, and the cutting of the item's tiles for the whole
  // group is started in the background (when the group can be read). Failed
  // reads and the missing tile are noted in gaps (when given).
  std::optional<model::Content> resolveGroupTile(const std::string& tenantID, const model::Node& node,
                                                 const model::Content& content,
                                                 v1rules::ManifestGaps* gaps = nullptr) const;

 private:
  std::shared_ptr<store::Store> store_;
  Clock now_;
  std::shared_ptr<v1rules::TileWorks> tiles_;
  std::string uploadDir_;
  std::shared_ptr<httpclient::Client> http_;
  std::shared_ptr<NodeManifestCache> cache_;
};

}  // namespace velora::api::v1
