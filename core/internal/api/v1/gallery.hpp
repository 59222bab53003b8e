#pragma once
// What a version-1 screen in a screen group plays: the items of the gallery
// slot over its cell, or its own tile of an item on a video wall. A missing
// tile starts the cutting of its set through the Server's TileWorks.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/server.hpp"
#include "api/v1/node_manifest.hpp"
#include "model/model.hpp"

namespace velora::api::v1 {

// The manifest items of the gallery slot that covers the screen's cell.
// Nothing (not handled) when the screen's group has no slot layout or the
// layout cannot be read; otherwise the items, possibly none. Starts the
// cutting of a span's tiles in the background when the screen's tile is
// missing. Failed reads and the missing tile are noted in gaps (when given).
std::optional<std::vector<v1::ManifestItem>> galleryItems(Server& s, const std::string& tenantID,
                                                              const model::Node& node, ManifestGaps* gaps = nullptr);

// The screen's video-wall tile of a content item, when it is recorded.
// Otherwise nothing, and the cutting of the item's tiles for the whole group
// is started in the background (when the group can be read). Failed reads
// and the missing tile are noted in gaps (when given).
std::optional<model::Content> resolveGroupTile(Server& s, const std::string& tenantID, const model::Node& node,
                                               const model::Content& content, ManifestGaps* gaps = nullptr);

// The tile size of a group: the first member screen (by ID) that reports a
// usable "WxH" resolution, else 1920 by 1080. A failed read is noted in gaps
// (when given).
struct TileSize {
  int Width = 1920;
  int Height = 1080;
};
TileSize tileDimensions(Server& s, const std::string& tenantID, const model::Group& group,
                        ManifestGaps* gaps = nullptr);

// Stores the approved content row of one tile file.
void recordTileContent(Server& s, const std::string& tenantID, const std::string& tileID, const std::string& fileName,
                       const std::string& mime, const std::string& kind, std::int64_t bytes);

}  // namespace velora::api::v1
