#pragma once
// What a version-1 screen in a screen group plays: the items of the gallery
// slot over its cell, or its own tile of an item on a video wall
// (v1::ManifestBuilder::galleryItems and resolveGroupTile, which start the
// cutting of a missing tile's set), and what the cutting shares with them.
#include <cstdint>
#include <string>

#include "api/v1/node_manifest.hpp"
#include "model/model.hpp"
#include "store/store.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::api::v1 {

// The tile size of a group: the first member screen (by ID) that reports a
// usable "WxH" resolution, else 1920 by 1080. A failed read is noted in gaps
// (when given).
struct TileSize {
  int Width = 1920;
  int Height = 1080;
};
TileSize tileDimensions(store::Store& st, const std::string& tenantID, const model::Group& group,
                        v1rules::ManifestGaps* gaps = nullptr);

// Stores the approved content row of one tile file, created at createdAt.
void recordTileContent(store::Store& st, timeutil::Instant createdAt, const std::string& tenantID,
                       const std::string& tileID, const std::string& fileName, const std::string& mime,
                       const std::string& kind, std::int64_t bytes);

}  // namespace velora::api::v1
