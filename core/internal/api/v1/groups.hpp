#pragma once
// Screen groups (video walls and galleries) and their slot layouts: the
// organisation routes, their console twins and the slot-layout rules.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/route.hpp"
#include "api/support.hpp"
#include "model/model.hpp"

namespace velora::store {
class Store;
}  // namespace velora::store

namespace velora::hub {
class Hub;
}  // namespace velora::hub

namespace velora::api::v1 {

// Nothing when the layout is acceptable for the group, else the message
// shown to the user (the first rule that fails, slots in order). A read
// that fails otherwise than for a record that is not there throws its error.
std::optional<std::string> validateSlots(store::Store& store, const std::string& tenantID,
                                         const std::vector<model::Slot>& slots, const model::Group& group);

class ScreenGroups : public HandlerGroup {
 public:
  ScreenGroups(std::shared_ptr<store::Store> store, std::shared_ptr<hub::Hub> hub, Clock now)
      : store_(std::move(store)), hub_(std::move(hub)), now_(std::move(now)) {}
  std::vector<Route> routes() override;

 private:
  // The console's groups (the tenant of the API key or session).
  void adminListGroups(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void adminCreateGroup(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void adminDeleteGroup(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void adminUpdateGroup(http::ResponseWriter& w, http::Request& r, const Caller& c);
  // A group's slot layout.
  void adminGetSlots(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void adminPutSlots(http::ResponseWriter& w, http::Request& r, const Caller& c);
  // The organisation routes (the path's organisation is the tenant).
  void listGroups(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void createGroup(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void deleteGroup(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void updateGroup(http::ResponseWriter& w, http::Request& r, const Caller& c);

  // The routines both route families share; the tenant is already resolved.
  void listFor(http::ResponseWriter& w, const std::string& tenantID);
  void createFor(http::ResponseWriter& w, http::Request& r, const std::string& tenantID);
  void updateFor(http::ResponseWriter& w, http::Request& r, const std::string& tenantID, const std::string& groupID);
  void deleteFor(http::ResponseWriter& w, const std::string& tenantID, const std::string& groupID);

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<hub::Hub> hub_;
  Clock now_;
};

}  // namespace velora::api::v1
