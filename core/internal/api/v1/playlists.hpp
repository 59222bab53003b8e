#pragma once
// The console's playlists of the caller's tenant and publishing a playlist
// to a zone.
#include <memory>
#include <vector>

#include "api/route.hpp"
#include "api/support.hpp"

namespace velora::store {
class Store;
}  // namespace velora::store

namespace velora::hub {
class Hub;
}  // namespace velora::hub

namespace velora::api::v1 {

class Playlists : public HandlerGroup {
 public:
  Playlists(std::shared_ptr<store::Store> store, std::shared_ptr<hub::Hub> hub, Clock now)
      : store_(std::move(store)), hub_(std::move(hub)), now_(std::move(now)) {}
  std::vector<Route> routes() override;

 private:
  void adminListPlaylists(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void adminCreatePlaylist(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void adminUpdatePlaylist(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void adminDeletePlaylist(http::ResponseWriter& w, http::Request& r, const Caller& c);
  // Makes a playlist a zone's active one, raises the zone's manifest version
  // and tells the zone's screens to reload.
  void adminPublish(http::ResponseWriter& w, http::Request& r, const Caller& c);

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<hub::Hub> hub_;
  Clock now_;
};

}  // namespace velora::api::v1
