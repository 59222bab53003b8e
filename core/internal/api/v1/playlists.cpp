// Playlists of the console and publishing a playlist to a zone.
#include "api/server.hpp"

namespace velora::api {

namespace {

struct publishRequest {
  std::string ZoneID, PlaylistID;
};
void from_json(const json::Value& j, publishRequest& r) {
  json::read(j, "zoneId", r.ZoneID);
  json::read(j, "playlistId", r.PlaylistID);
}

}  // namespace

void Server::adminListPlaylists(http::ResponseWriter& w, http::Request& r) {
  auto who = requireAdmin(w, r);
  if (!who) return;
  // A store failure lists nothing rather than failing the console's view.
  auto list = store::attempt([&] { return Store->ListPlaylists(who->TenantID); });
  json::Value out = json::Value::object();
  out["playlists"] = list.value;
  writeJSON(w, 200, out);
}

void Server::adminCreatePlaylist(http::ResponseWriter& w, http::Request& r) {
  auto who = requireAdmin(w, r);
  if (!who) return;
  auto body = readJSON<model::Playlist>(w, r);
  if (!body) return;
  model::Playlist p;
  p.ID = newID("pl");
  p.TenantID = who->TenantID;
  p.Name = body->Name;
  p.ZoneID = body->ZoneID;
  p.Items = body->Items;
  p.CreatedAt = nowFunc();
  p.UpdatedAt = p.CreatedAt;
  if (!store::attempt([&] { Store->SavePlaylist(p); }).ok()) return writeErr(w, 500, "could not save playlist");
  writeJSON(w, 201, p);
}

void Server::adminUpdatePlaylist(http::ResponseWriter& w, http::Request& r) {
  auto who = requireAdmin(w, r);
  if (!who) return;
  auto p = store::attempt([&] { return Store->GetPlaylist(who->TenantID, r.pathValue("id")); });
  if (!p.ok()) return writeErr(w, 404, "playlist not found");
  auto body = readJSON<model::Playlist>(w, r);
  if (!body) return;
  // The body replaces the three editable fields whole, absent ones included.
  p.value.Name = body->Name;
  p.value.ZoneID = body->ZoneID;
  p.value.Items = body->Items;
  p.value.UpdatedAt = nowFunc();
  if (!store::attempt([&] { Store->SavePlaylist(p.value); }).ok()) return writeErr(w, 500, "could not save playlist");
  writeJSON(w, 200, p.value);
}

void Server::adminDeletePlaylist(http::ResponseWriter& w, http::Request& r) {
  auto who = requireAdmin(w, r);
  if (!who) return;
  if (!store::attempt([&] { Store->DeletePlaylist(who->TenantID, r.pathValue("id")); }).ok()) {
    return writeErr(w, 404, "playlist not found");
  }
  w.writeHeader(204);
}

void Server::adminPublish(http::ResponseWriter& w, http::Request& r) {
  auto who = requireAdmin(w, r);
  if (!who) return;
  auto req = readJSON<publishRequest>(w, r);
  if (!req) return;
  auto z = store::attempt([&] { return Store->GetZone(who->TenantID, req->ZoneID); });
  if (!z.ok()) return writeErr(w, 404, "zone not found");
  model::Zone zone = z.value;
  // The playlist is taken as given: an empty one clears the zone's playlist.
  zone.ActivePlaylistID = req->PlaylistID;
  zone.ManifestVersion += 1;
  if (!store::attempt([&] { Store->UpsertZone(zone); }).ok()) return writeErr(w, 500, "could not publish");

  auto nodes = store::attempt([&] { return Store->ListNodes(who->TenantID); });
  const std::string data = "{\"manifestVersion\":" + std::to_string(zone.ManifestVersion) + "}";
  std::int64_t notified = 0;
  for (const auto& n : nodes.value) {
    if (n.ZoneID != zone.ID) continue;
    Hub->Publish(n.ID, "reload", data);
    ++notified;
  }
  json::Sorted out = {{"zoneId", zone.ID}, {"manifestVersion", zone.ManifestVersion}, {"notified", notified}};
  writeJSON(w, 200, json::Value(out));
}

}  // namespace velora::api
