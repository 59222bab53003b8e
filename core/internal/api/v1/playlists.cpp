// Playlists of the console and publishing a playlist to a zone.
#include <cstdint>
#include <string>

#include "api/v1/playlists.hpp"

#include "api/answers.hpp"
#include "api/support.hpp"
#include "hub/hub.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "store/store.hpp"

namespace velora::api::v1 {

namespace {

struct publishRequest {
  std::string ZoneID, PlaylistID;
};
VELORA_JSON_READER(publishRequest, field("zoneId", &R::ZoneID), field("playlistId", &R::PlaylistID))

}  // namespace

std::vector<Route> Playlists::routes() {
  return {
      VELORA_ROUTE("GET /api/v1/admin/playlists", Playlists, adminListPlaylists, Guard::apiKey),
      VELORA_ROUTE("POST /api/v1/admin/playlists", Playlists, adminCreatePlaylist, Guard::apiKey),
      VELORA_ROUTE("PUT /api/v1/admin/playlists/{id}", Playlists, adminUpdatePlaylist, Guard::apiKey),
      VELORA_ROUTE("DELETE /api/v1/admin/playlists/{id}", Playlists, adminDeletePlaylist, Guard::apiKey),
      VELORA_ROUTE("POST /api/v1/admin/publish", Playlists, adminPublish, Guard::apiKey),
  };
}

void Playlists::adminListPlaylists(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  auto list = store::attempt([&] { return store_->ListPlaylists(c.OrgID); });
  if (storeFailed(w, list, {.unavailable = kStoreUnavailable, .other = "could not list playlists"})) return;
  json::Value out = json::Value::object();
  out["playlists"] = list.value;
  writeJSON(w, 200, out);
}

void Playlists::adminCreatePlaylist(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  auto body = readJSON<model::Playlist>(w, r);
  if (!body) return;
  model::Playlist p;
  p.ID = newID("pl");
  p.TenantID = c.OrgID;
  p.Name = body->Name;
  p.ZoneID = body->ZoneID;
  p.Items = body->Items;
  p.CreatedAt = now_();
  p.UpdatedAt = p.CreatedAt;
  auto saved = store::attempt([&] { store_->SavePlaylist(p); });
  if (storeFailed(w, saved, {.unavailable = kStoreUnavailable, .other = "could not save playlist"})) return;
  writeJSON(w, 201, p);
}

void Playlists::adminUpdatePlaylist(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  auto p = store::attempt([&] { return store_->GetPlaylist(c.OrgID, r.pathValue("id")); });
  if (storeFailed(
          w, p,
          {.notFound = "playlist not found", .unavailable = kStoreUnavailable, .other = "could not save playlist"}))
    return;
  auto body = readJSON<model::Playlist>(w, r);
  if (!body) return;
  // The body replaces the three editable fields whole, absent ones included.
  p.value.Name = body->Name;
  p.value.ZoneID = body->ZoneID;
  p.value.Items = body->Items;
  p.value.UpdatedAt = now_();
  auto saved = store::attempt([&] { store_->SavePlaylist(p.value); });
  if (storeFailed(w, saved, {.unavailable = kStoreUnavailable, .other = "could not save playlist"})) return;
  writeJSON(w, 200, p.value);
}

void Playlists::adminDeletePlaylist(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  auto deleted = store::attempt([&] { store_->DeletePlaylist(c.OrgID, r.pathValue("id")); });
  if (storeFailed(
          w, deleted,
          {.notFound = "playlist not found", .unavailable = kStoreUnavailable, .other = "could not delete playlist"}))
    return;
  w.writeHeader(204);
}

void Playlists::adminPublish(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  auto req = readJSON<publishRequest>(w, r);
  if (!req) return;
  // The playlist is taken as given (an empty one clears the zone's), and the
  // version is raised in the store in one step, so every publish, whichever
  // process serves it, gets a version of its own and tells the screens that.
  auto published = store::attempt([&] { return store_->PublishZone(c.OrgID, req->ZoneID, req->PlaylistID); });
  if (storeFailed(w, published, {.notFound = "zone not found", .other = "could not publish"})) return;
  const model::Zone& zone = published.value;
  // The screens held for their manifests' key check are read again before
  // any of them is told.
  store_->ManifestsChangedHere(c.OrgID);

  auto nodes = store::attempt([&] { return store_->ListNodes(c.OrgID); });
  const std::string data = "{\"manifestVersion\":" + std::to_string(zone.ManifestVersion) + "}";
  std::int64_t notified = 0;
  for (const auto& n : nodes.value) {
    if (n.ZoneID != zone.ID) continue;
    hub_->Publish(n.ID, "reload", data);
    ++notified;
  }
  json::Sorted out = {{"zoneId", zone.ID}, {"manifestVersion", zone.ManifestVersion}, {"notified", notified}};
  writeJSON(w, 200, json::Value(out));
}

}  // namespace velora::api::v1
