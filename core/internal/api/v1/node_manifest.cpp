// The version-1 manifest builder: the manifest made from the winning
// assignment's playlist, or from the screen's gallery slot.
#include "api/v1/node_manifest.hpp"

#include <optional>
#include <string>
#include <utility>

namespace velora::api::v1 {

ManifestBuilder::ManifestBuilder(std::shared_ptr<store::Store> store, Clock now,
                                 std::shared_ptr<v1rules::TileWorks> tiles, std::string uploadDir,
                                 std::shared_ptr<httpclient::Client> http, std::shared_ptr<NodeManifestCache> cache)
    : store_(std::move(store)),
      now_(std::move(now)),
      tiles_(std::move(tiles)),
      uploadDir_(std::move(uploadDir)),
      http_(std::move(http)),
      cache_(std::move(cache)) {}

v1rules::BuiltManifest ManifestBuilder::build(const std::string& tenantID, const std::string& zoneID,
                                     const std::string& nodeID) const {
  v1rules::BuiltManifest built;
  v1rules::Manifest& m = built.manifest;
  v1rules::ManifestGaps* gaps = &built.gaps;
  m.TenantID = tenantID;
  m.ZoneID = zoneID;
  m.GeneratedAt = now_();

  const model::Zone zone = store_->GetZone(tenantID, zoneID);  // the one failure that is passed on
  m.ManifestVersion = zone.ManifestVersion;
  m.Room = zone.Room;
  m.Bookings = zone.Bookings;

  model::Node node;
  if (!nodeID.empty()) {
    auto n = v1rules::noted(store::attempt([&] { return store_->GetNode(tenantID, nodeID); }), gaps);
    if (n.ok()) node = std::move(n.value);
  }

  const auto winner =
      v1rules::resolveAssignment(*store_, now_, tenantID, nodeID, node.GroupID, zoneID, zone.LocationID, gaps);

  // A screen of a group with a slot layout shows its slot, unless the group
  // itself is the winner's target.
  if (!node.GroupID.empty() && !(winner && winner->TargetType == "group")) {
    if (auto gallery = galleryItems(tenantID, node, gaps)) {
      m.Items = std::move(*gallery);
      return built;
    }
  }

  std::string playlistID = winner ? winner->PlaylistID : "";
  if (playlistID.empty()) playlistID = zone.ActivePlaylistID;
  if (playlistID.empty()) return built;
  auto playlist = v1rules::noted(store::attempt([&] { return store_->GetPlaylist(tenantID, playlistID); }), gaps);
  if (!playlist.ok()) return built;

  for (const auto& entry : playlist.value.Items) {
    auto content = v1rules::noted(store::attempt([&] { return store_->GetContent(tenantID, entry.ContentID); }), gaps);
    if (!content.ok() || !content.value.Playable()) continue;
    // On a video wall the screen plays its own tile of the item once it exists.
    std::optional<model::Content> tile;
    if (!node.GroupID.empty()) tile = resolveGroupTile(tenantID, node, content.value, gaps);
    const model::Content& c = tile ? *tile : content.value;
    m.Items.push_back(v1rules::itemOf(c, entry.DurationSec != 0 ? entry.DurationSec : c.DurationSec,
                             entry.Fit.empty() ? "cover" : entry.Fit));
  }
  return built;
}

}  // namespace velora::api::v1
