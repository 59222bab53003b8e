#pragma once
// The identifiers of gallery slots and of the wall tiles cut for them: each
// a digest of what the entry or tile is made of, so that the same entry
// keeps its identifier across saves and a changed source gets new tiles.
#include <cstdint>
#include <string>
#include <string_view>

#include "model/model.hpp"

namespace velora::v1rules {

// "slot_" + the first 20 hex digits of the SHA-256 of
// "group|row|col|rowSpan|colSpan|contentId|playlistId".
std::string slotID(std::string_view groupID, std::int64_t row, std::int64_t col, std::int64_t rowSpan,
                   std::int64_t colSpan, std::string_view contentID, std::string_view playlistID);

// Tile identifiers: "tile_" and 24 hex digits of a SHA-256 over the inputs.
// A span tile's row and column count from the slot's top-left cell.
std::string slotTileContentID(const std::string& slotID, std::int64_t row, std::int64_t col, std::int64_t tileWidth,
                              std::int64_t tileHeight, const model::Content& content);
std::string groupTileContentID(const std::string& groupID, std::int64_t row, std::int64_t col,
                               const model::Content& content);

}  // namespace velora::v1rules
