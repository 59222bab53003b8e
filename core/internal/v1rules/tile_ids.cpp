/*
 * Joins the parts that make up a slot or tile with "|" and keeps the first hex digits of the
 * text's SHA-256 as its identifier. Nothing is stored or counted, so equal inputs give equal
 * identifiers in any process. The order of the parts, the separators and the digest length must
 * stay as they are, or saved layouts and recorded tiles are no longer found.
 */
#include "v1rules/tile_ids.hpp"

#include <fmt/format.h>

#include "text/digest.hpp"

namespace velora::v1rules {

using text::sha256Hex;

std::string slotID(std::string_view groupID, std::int64_t row, std::int64_t col, std::int64_t rowSpan,
                   std::int64_t colSpan, std::string_view contentID, std::string_view playlistID) {
  std::string in;
  in.append(groupID);
  for (std::int64_t v : {row, col, rowSpan, colSpan}) {
    in += '|';
    in += std::to_string(v);
  }
  in += "|";
  // Both IDs keep their place even when empty, so "c1|" and "|c1" give different slots.
  in.append(contentID);
  in += "|";
  in.append(playlistID);
  return "slot_" + sha256Hex(in).substr(0, 20);
}

std::string slotTileContentID(const std::string& slotID, std::int64_t row, std::int64_t col, std::int64_t tileWidth,
                              std::int64_t tileHeight, const model::Content& content) {
  // The checksum gives a changed source new tiles under the same content ID. The leading "slot|"
  // sets this text apart from that of a group tile, whose identifier has the same form.
  const std::string in =
      fmt::format("slot|{}|{}|{}|{}|{}|{}|{}", slotID, row, col, content.ID, content.Checksum, tileWidth, tileHeight);
  return "tile_" + sha256Hex(in).substr(0, 24);
}

std::string groupTileContentID(const std::string& groupID, std::int64_t row, std::int64_t col,
                               const model::Content& content) {
  const std::string in = fmt::format("{}|{}|{}|{}|{}", groupID, row, col, content.ID, content.Checksum);
  return "tile_" + sha256Hex(in).substr(0, 24);
}

}  // namespace velora::v1rules
