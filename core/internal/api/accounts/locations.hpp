#pragma once
// An organisation's locations (addresses with the time zone its version-1
// schedules are judged in) and its equipment inventory.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "api/route.hpp"

namespace velora::store {
class Store;
}  // namespace velora::store

namespace velora::api::accounts {

class Locations : public HandlerGroup {
 public:
  Locations(std::shared_ptr<store::Store> store, std::function<timeutil::Instant()> now);
  std::vector<Route> routes() override;

 private:
  void createLocation(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void listLocations(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void updateLocation(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void deleteLocation(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void createEquipment(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void listEquipment(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void updateEquipment(http::ResponseWriter& w, http::Request& r, const Caller& c);
  void deleteEquipment(http::ResponseWriter& w, http::Request& r, const Caller& c);

  // The path's location / equipment record when it belongs to the caller's
  // organisation; otherwise the 404 (or, when the store could not read it,
  // the failure with the route's text failed) is written and nothing is
  // returned.
  std::optional<model::Location> orgLocation(http::ResponseWriter& w, http::Request& r, const Caller& c,
                                             std::string_view failed);
  std::optional<model::Equipment> orgEquipment(http::ResponseWriter& w, http::Request& r, const Caller& c,
                                               std::string_view failed);
  // Equipment may name only a location of its own organisation (or none):
  // false once the refusal is written.
  bool equipmentLocationAllowed(http::ResponseWriter& w, const Caller& c, const std::string& locationID);
  // After an equipment write the store refused (not an outage): false once
  // the location it names turned out gone (404 "location not found") or
  // could not be read (written); true when the refusal is to be answered as
  // it stands.
  bool locationStillThere(http::ResponseWriter& w, const Caller& c, const std::string& locationID);

  std::shared_ptr<store::Store> store_;
  std::function<timeutil::Instant()> now_;
};

}  // namespace velora::api::accounts
