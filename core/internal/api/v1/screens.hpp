#pragma once
// The organisation console's version-1 zones, screens and playlists, and
// what the version-1 screen files share: a screen's console form, the check
// of its cell in a screen group, the claim a token holds and the address of
// its event stream.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/route.hpp"
#include "json/json.hpp"
#include "model/model.hpp"
#include "store/store.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::store {
class Store;
}  // namespace velora::store

namespace velora::api::v1 {

// A screen in its console form: the Node JSON without its "key" member.
json::Value screenJSON(const model::Node& n);

// Whether a screen may sit in cell (row, col) of the tenant's group: an
// empty group ID passes; otherwise a refusal is written (400 "unknown group",
// or the out-of-range message when the cell lies outside the group's grid),
// or the answer for a store that could not tell, with failed as its text.
bool groupPositionAccepted(http::ResponseWriter& w, store::Store& store, const std::string& tenantID,
                           const std::string& groupID, std::int64_t row, std::int64_t col, std::string_view failed);

// The screen holding the token while its claim is still valid at the
// instant now (a non-empty token whose expiry has not passed); NotFound
// when there is none, the store's failure when it could not tell.
store::Result<model::Node> findValidClaim(store::Store& store, timeutil::Instant now, const std::string& token);

// The path and query of a screen's event stream, with its credentials.
std::string nodeControlURL(const model::Node& n);

// The organisation's version-1 zones, screens and playlists; the
// organisation's ID is the tenant ID.
class OrgScreens : public HandlerGroup {
 public:
  explicit OrgScreens(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}
  std::vector<Route> routes() override;

 private:
  void listOrgZones(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void createOrgZone(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void listScreens(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void updateScreen(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void revokeScreen(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void listOrgPlaylists(http::ResponseWriter& w, http::Request& r, const Caller& c);

  std::shared_ptr<store::Store> store_;
};

}  // namespace velora::api::v1
