// Slot and tile identifiers: fixed digests of their inputs, so that a saved
// layout and recorded tiles are found again, and any changed input (cell,
// size, source) gives another identifier.
#include "v1rules/tile_ids.hpp"

#include <gtest/gtest.h>

namespace velora::v1rules {
namespace {

TEST(TileIDs, SlotIdentifiers) {
  EXPECT_EQ(slotID("grp_x", 0, 0, 1, 1, "c1", ""), "slot_96403ffbb835c47f7b0c");
  EXPECT_NE(slotID("grp_x", 0, 0, 1, 1, "c1", ""), slotID("grp_x", 0, 0, 1, 1, "", "c1"));
  EXPECT_NE(slotID("grp_x", 0, 0, 1, 1, "c1", ""), slotID("grp_y", 0, 0, 1, 1, "c1", ""));
}

TEST(TileIDs, TileIdentifiersDigestCellSizeAndSource) {
  model::Content c;
  c.ID = "cnt_a";
  c.Checksum = "sha256:ab";
  model::Content changed = c;
  changed.Checksum = "sha256:cd";

  // Span tiles: slot, cell counted from the slot's corner, source, tile size.
  EXPECT_EQ(slotTileContentID("slot_1", 0, 1, 64, 36, c), "tile_727de5710654828f6ea236c3");
  EXPECT_EQ(slotTileContentID("slot_1", 1, 0, 64, 36, c), "tile_0abe68367b0aa1cb17abd4b5");
  EXPECT_EQ(slotTileContentID("slot_1", 0, 1, 36, 64, c), "tile_c11438bd442e0c17c804b4a7");
  EXPECT_NE(slotTileContentID("slot_1", 0, 1, 64, 36, changed), slotTileContentID("slot_1", 0, 1, 64, 36, c));

  // Video-wall tiles: group, cell of the group, source.
  EXPECT_EQ(groupTileContentID("grp_wall", 1, 0, c), "tile_f318459c08fab9a9cfb88c48");
  EXPECT_EQ(groupTileContentID("grp_wall", 0, 1, c), "tile_c2a496befbb0a5f9e500d998");
  EXPECT_EQ(groupTileContentID("grp_wall", 1, 0, changed), "tile_38a724dcf89e00ea6197dfcc");
}

}  // namespace
}  // namespace velora::v1rules
