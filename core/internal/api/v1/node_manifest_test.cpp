// Version-1 manifests: the manifest built from the winner's playlist or a
// screen group's tiles (both stores), and the manifest the screen fetches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/people_test_support.hpp"
#include "api/v1/manifest_test_support.hpp"
#include "api/v1/node_manifest.hpp"
#include "v1rules/tile_ids.hpp"

namespace velora::api {
namespace {

using testfix::bodyOf;
using testfix::errorOf;
using v1::testmanifest::at;
using v1::testmanifest::builderOf;
using v1::testmanifest::ScreenManifestTest;

TEST_P(ScreenManifestTest, ManifestItemsFromTheWinnersPlaylist) {
  auto image = content("image", 0);
  auto video = content("video", 0);
  auto timed = content("video", 42.5, "approved");
  auto pending = content("image", 0, "pending");
  auto blocked = content("image", 0, "blocked");
  model::Playlist p;
  p.ID = newID("pl");
  p.TenantID = org.ID;
  p.Name = "Main";
  p.ZoneID = zone.ID;
  p.Items = {{image.ID, 0, ""},   {pending.ID, 5, ""}, {video.ID, 0, "contain"}, {"content_missing", 5, ""},
             {blocked.ID, 5, ""}, {timed.ID, 0, ""},   {image.ID, 3, "fill"}};
  p.CreatedAt = p.UpdatedAt = clock.fn()();
  store().SavePlaylist(p);
  auto a = assign("screen", node.ID, 0);
  a.PlaylistID = p.ID;
  store().DeleteAssignment(a.ID);
  store().CreateAssignment(a);

  auto m = builderOf(harness()).build(org.ID, zone.ID, node.ID).manifest;
  json::Value j(m);
  ASSERT_EQ(j["items"].size(), 4u) << json::encode(j);
  // Every member of an item, in order.
  EXPECT_EQ(json::encode(j["items"][0]), R"({"id":")" + image.ID + R"(","type":"image","url":")" + image.URL +
                                             R"(","checksum":")" + image.Checksum +
                                             R"(","bytes":1234,"durationSec":10,"fit":"cover","mime":"image/png","name":"image file"})");
  EXPECT_FALSE(j["items"][1].contains("durationSec"));  // a video without any duration
  EXPECT_EQ(j["items"][1]["fit"], "contain");
  EXPECT_EQ(j["items"][2]["durationSec"], 42.5);
  EXPECT_EQ(j["items"][3]["durationSec"], 3);
  EXPECT_EQ(j["items"][3]["fit"], "fill");

  // Without a winner the zone's active playlist plays; a playlist that
  // cannot be read gives no items.
  store().DeleteAssignment(a.ID);
  EXPECT_TRUE(builderOf(harness()).build(org.ID, zone.ID, node.ID).manifest.Items.empty());
  zone.ActivePlaylistID = p.ID;
  store().UpsertZone(zone);
  EXPECT_EQ(builderOf(harness()).build(org.ID, zone.ID, node.ID).manifest.Items.size(), 4u);
  zone.ActivePlaylistID = "pl_missing";
  store().UpsertZone(zone);
  EXPECT_TRUE(builderOf(harness()).build(org.ID, zone.ID, node.ID).manifest.Items.empty());
}

TEST_P(ScreenManifestTest, GroupScreensGetTheirSlotOrTheirTile) {
  model::Group g;
  g.ID = newID("grp");
  g.TenantID = org.ID;
  g.Name = "Wall";
  g.Rows = 1;
  g.Cols = 2;
  g.CreatedAt = clock.fn()();
  store().UpsertGroup(g);
  node.GroupID = g.ID;
  store().UpsertNode(node);

  auto wide = content("image", 0);
  auto single = content("image", 8);
  // The screen's tile of the wide image, as the tile cutting records it.
  model::Content tile = wide;
  tile.ID = v1rules::groupTileContentID(g.ID, 0, 0, wide);
  tile.Checksum = "tile:" + tile.ID;
  tile.URL = "/assets/" + org.ID + "/" + tile.ID + ".png";
  tile.DurationSec = 6;
  store().AddContent(tile);

  model::Playlist p;
  p.ID = newID("pl");
  p.TenantID = org.ID;
  p.Name = "Wall";
  p.Items = {{wide.ID, 0, ""}};
  p.CreatedAt = p.UpdatedAt = clock.fn()();
  store().SavePlaylist(p);
  auto onZone = assign("zone", zone.ID, 0);
  store().DeleteAssignment(onZone.ID);
  onZone.PlaylistID = p.ID;
  store().CreateAssignment(onZone);

  // No slot layout: the playlist, with the screen's tile in place of the image.
  auto m = builderOf(harness()).build(org.ID, zone.ID, node.ID).manifest;
  ASSERT_EQ(m.Items.size(), 1u);
  EXPECT_EQ(m.Items[0].ID, tile.ID);
  EXPECT_EQ(m.Items[0].URL, tile.URL);
  EXPECT_EQ(m.Items[0].DurationSec, 6);

  // With a layout the screen's slot wins over a zone winner ...
  model::Slot slot;
  slot.ID = "slot_1";
  slot.TenantID = org.ID;
  slot.GroupID = g.ID;
  slot.RowSpan = slot.ColSpan = 1;
  slot.ContentID = single.ID;
  slot.CreatedAt = clock.fn()();
  store().ReplaceSlots(org.ID, g.ID, {slot});
  m = builderOf(harness()).build(org.ID, zone.ID, node.ID).manifest;
  ASSERT_EQ(m.Items.size(), 1u);
  EXPECT_EQ(m.Items[0].ID, single.ID);

  // ... but not over a winner aimed at the group itself.
  auto onGroup = assign("group", g.ID, 0);
  store().DeleteAssignment(onGroup.ID);
  onGroup.PlaylistID = p.ID;
  store().CreateAssignment(onGroup);
  m = builderOf(harness()).build(org.ID, zone.ID, node.ID).manifest;
  ASSERT_EQ(m.Items.size(), 1u);
  EXPECT_EQ(m.Items[0].ID, tile.ID);
}

TEST_P(ScreenManifestTest, ManifestRoute) {
  zone.Room = model::Room{"room_1", "Fjord", 0};
  model::Booking b;
  b.ID = "bk_1";
  b.Start = at("2026-12-18T13:00:00Z");
  b.End = at("2026-12-18T14:00:00Z");
  zone.Bookings = {b};
  store().UpsertZone(zone);
  auto res = client().get("/api/v1/nodes/" + node.ID + "/manifest", nodeHeaders());
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.body, R"({"protocol":1,"manifestVersion":4,"tenantId":")" + org.ID + R"(","zoneId":")" + zone.ID +
                          R"(","generatedAt":"2026-12-18T12:00:00.25Z","items":[],"room":{"id":"room_1","name":"Fjord"},)"
                          R"("bookings":[{"id":"bk_1","start":"2026-12-18T13:00:00Z","end":"2026-12-18T14:00:00Z"}]})"
                          "\n");

  // The screen's own configuration goes into the manifest.
  node.Config = {{"volume", json::Sorted(0.5)}};
  store().UpsertNode(node);
  auto withConfig = bodyOf(client().get("/api/v1/nodes/" + node.ID + "/manifest", nodeHeaders()));
  EXPECT_EQ(withConfig["config"]["volume"], 0.5);

  // A zone that cannot be read: no manifest.
  store().DeleteZone(org.ID, zone.ID);
  auto gone = client().get("/api/v1/nodes/" + node.ID + "/manifest", nodeHeaders());
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(errorOf(gone), "zone not found");
  EXPECT_THROW(builderOf(harness()).build(org.ID, zone.ID, node.ID), store::NotFound);

  auto noKey = client().get("/api/v1/nodes/" + node.ID + "/manifest");
  EXPECT_EQ(noKey.status, 401);
  EXPECT_EQ(errorOf(noKey), "missing node credentials");
}

}  // namespace

VELORA_API_BOTH_STORES(ScreenManifestTest);

}  // namespace velora::api
