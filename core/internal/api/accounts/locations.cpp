// An organisation's locations (addresses with the time zone its version-1
// schedules are judged in) and its equipment inventory.
#include <optional>
#include <string>
#include <utility>

#include "api/accounts/locations.hpp"

#include "api/answers.hpp"
#include "api/support.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "store/store.hpp"

namespace velora::api::accounts {

namespace {

// The body of a location's create and update: the record itself, of which
// the handlers take the members a client sets.
using locationRequest = model::Location;

// The body of an equipment item's create and update: the record itself.
using equipmentRequest = model::Equipment;

// Serves create, list, update and delete for an organisation's locations and equipment. The
// organisation comes from the caller the route's guard admitted, not from the request body.
// Updates and deletes first load the path's record through orgLocation or orgEquipment, which
// answer another organisation's record as missing. Store calls run inside store::attempt, and
// storeFailed turns a failed result into the answer, after which the handler must return without
// writing again. Equipment writes check the named location beforehand and once more if the store
// refuses; applyEquipment copies the client's fields and leaves ID, OrgID and CreatedAt alone.
void applyEquipment(model::Equipment& e, const equipmentRequest& r) {
  e.LocationID = r.LocationID;
  e.ScreenID = r.ScreenID;
  e.Kind = r.Kind;
  e.Make = r.Make;
  e.Model = r.Model;
  e.Serial = r.Serial;
  e.PurchaseDate = r.PurchaseDate;
  e.WarrantyUntil = r.WarrantyUntil;
  e.Vendor = r.Vendor;
  e.Notes = r.Notes;
}

}  // namespace

Locations::Locations(std::shared_ptr<store::Store> store, std::function<timeutil::Instant()> now)
    : store_(std::move(store)), now_(std::move(now)) {}

// Viewers may list, editors may also create and update, and deleting takes an admin. The names in
// braces must match those given to pathValue in orgLocation and orgEquipment.
std::vector<Route> Locations::routes() {
  return {
      VELORA_ROUTE("POST /api/v1/orgs/{id}/locations", Locations, createLocation, Guard::orgEditor),
      VELORA_ROUTE("GET /api/v1/orgs/{id}/locations", Locations, listLocations, Guard::orgViewer),
      VELORA_ROUTE("PUT /api/v1/orgs/{id}/locations/{locationId}", Locations, updateLocation, Guard::orgEditor),
      VELORA_ROUTE("DELETE /api/v1/orgs/{id}/locations/{locationId}", Locations, deleteLocation, Guard::orgAdmin),
      VELORA_ROUTE("POST /api/v1/orgs/{id}/equipment", Locations, createEquipment, Guard::orgEditor),
      VELORA_ROUTE("GET /api/v1/orgs/{id}/equipment", Locations, listEquipment, Guard::orgViewer),
      VELORA_ROUTE("PUT /api/v1/orgs/{id}/equipment/{equipmentId}", Locations, updateEquipment, Guard::orgEditor),
      VELORA_ROUTE("DELETE /api/v1/orgs/{id}/equipment/{equipmentId}", Locations, deleteEquipment, Guard::orgAdmin),
  };
}

// An empty ID means the equipment has no location and needs no store read. Otherwise the location
// is read and its organisation compared with the caller's; a foreign one gets the same "location
// not found" as a missing one, so the answer does not reveal that it exists.
bool Locations::equipmentLocationAllowed(http::ResponseWriter& w, const Caller& c, const std::string& locationID) {
  if (locationID.empty()) return true;
  auto l = store::attempt([&] { return store_->GetLocation(locationID); });
  return !storeFailed(
      w, l, {.notFound = "location not found", .unavailable = kStoreUnavailable, .other = "could not read location"},
      l.value.OrgID == c.OrgID);
}

// With no location named, the store's refusal must have another cause, so the caller goes on to
// report it.
bool Locations::locationStillThere(http::ResponseWriter& w, const Caller& c, const std::string& locationID) {
  // A write refused by the store's reference to a location deleted since
  // the check is answered as the check answers a missing location.
  return locationID.empty() || equipmentLocationAllowed(w, c, locationID);
}

void Locations::createLocation(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  auto req = readJSON<locationRequest>(w, r);
  if (!req) return;
  if (req->Name.empty()) return refuse(w, RefusalKind::BadInput, "name is required");
  // Built afresh instead of storing the decoded body: that is a whole Location, so a client could
  // otherwise choose its ID, organisation or creation time.
  model::Location l;
  l.ID = newID("loc");
  l.OrgID = c.OrgID;
  l.Name = req->Name;
  l.Address = req->Address;
  l.City = req->City;
  l.Country = req->Country;
  // A location is stored with a zone in any case: an empty one becomes "UTC", while "Europe/Paris"
  // is kept as sent.
  l.Timezone = req->Timezone.empty() ? "UTC" : req->Timezone;
  l.Lat = req->Lat;
  l.Lng = req->Lng;
  l.CreatedAt = now_();
  auto created = store::attempt([&] { store_->CreateLocation(l); });
  if (storeFailed(w, created, {.unavailable = kStoreUnavailable, .other = "could not create location"})) return;
  writeJSON(w, 201, l);
}

void Locations::listLocations(http::ResponseWriter& w, http::Request&, const Caller& c) {
  auto list = store::attempt([&] { return store_->ListLocationsByOrg(c.OrgID); });
  if (storeFailed(w, list, {.unavailable = kStoreUnavailable, .other = "could not list locations"})) return;
  json::Value out = json::Value::object();
  out["locations"] = list.value;
  writeJSON(w, 200, out);
}

// Hands back a copy of the stored record, which the update handler edits and saves. The caller
// passes its own failure text, so the same read can answer "could not update location" or "could
// not delete location".
std::optional<model::Location> Locations::orgLocation(http::ResponseWriter& w, http::Request& r, const Caller& c,
                                                      std::string_view failed) {
  auto l = store::attempt([&] { return store_->GetLocation(r.pathValue("locationId")); });
  if (storeFailed(w, l, {.notFound = "location not found", .unavailable = kStoreUnavailable, .other = failed},
                  l.value.OrgID == c.OrgID))
    return std::nullopt;
  return l.value;
}

// Works as orgLocation does, for the equipment ID in the path.
std::optional<model::Equipment> Locations::orgEquipment(http::ResponseWriter& w, http::Request& r, const Caller& c,
                                                        std::string_view failed) {
  auto e = store::attempt([&] { return store_->GetEquipment(r.pathValue("equipmentId")); });
  if (storeFailed(w, e, {.notFound = "equipment not found", .unavailable = kStoreUnavailable, .other = failed},
                  e.value.OrgID == c.OrgID))
    return std::nullopt;
  return e.value;
}

void Locations::updateLocation(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  constexpr std::string_view kFailed = "could not update location";
  // Loaded before the body is read, so an unknown location is answered with 404 even when the body
  // is malformed too.
  auto l = orgLocation(w, r, c, kFailed);
  if (!l) return;
  auto req = readJSON<locationRequest>(w, r);
  if (!req) return;
  // These fields are replaced, not merged: the request's value overwrites the stored one even when
  // it is empty.
  l->Name = req->Name;
  l->Address = req->Address;
  l->City = req->City;
  l->Country = req->Country;
  // The exception to replacement: an empty zone keeps the stored one. A location in "Europe/Paris"
  // stays there, where a create would have chosen "UTC".
  if (!req->Timezone.empty()) l->Timezone = req->Timezone;
  l->Lat = req->Lat;
  l->Lng = req->Lng;
  // One deleted since it was read is answered as the read would.
  auto saved = store::attempt([&] { store_->UpdateLocation(*l); });
  // No ownership test is passed here, since orgLocation has already made it for this record.
  if (storeFailed(w, saved, {.notFound = "location not found", .unavailable = kStoreUnavailable, .other = kFailed}))
    return;
  writeJSON(w, 200, *l);
}

void Locations::deleteLocation(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  constexpr std::string_view kFailed = "could not delete location";
  auto l = orgLocation(w, r, c, kFailed);
  if (!l) return;
  auto deleted = store::attempt([&] { store_->DeleteLocation(l->ID); });
  // Equipment that still names it keeps it: the user's data, not a failure.
  if (auto named = store::stillNamed(deleted.error)) return refuse(w, RefusalKind::Conflict, *named);
  // Comes after the test for equipment that still names the location; asked first, it would answer
  // that case with a general failure instead of the conflict.
  if (storeFailed(w, deleted, {.notFound = "location not found", .unavailable = kStoreUnavailable, .other = kFailed}))
    return;
  w.writeHeader(204);
}

void Locations::createEquipment(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  auto req = readJSON<equipmentRequest>(w, r);
  if (!req) return;
  if (req->Kind.empty()) return refuse(w, RefusalKind::BadInput, "kind is required");
  // Checked before the record is built, so a foreign or missing location is refused without a
  // write.
  if (!equipmentLocationAllowed(w, c, req->LocationID)) return;
  model::Equipment e;
  e.ID = newID("eq");
  e.OrgID = c.OrgID;
  applyEquipment(e, *req);
  e.CreatedAt = now_();
  auto created = store::attempt([&] { store_->CreateEquipment(e); });
  // The location can vanish between the check and the write. The store then refuses with an error
  // of kind Other, the second check finds the location gone and writes the 404, and the handler
  // stops. If the location is still there, the next line reports the refusal as a failed create.
  if (created.kind == store::ErrorKind::Other && !locationStillThere(w, c, e.LocationID)) return;
  if (storeFailed(w, created, {.unavailable = kStoreUnavailable, .other = "could not create equipment"})) return;
  writeJSON(w, 201, e);
}

void Locations::listEquipment(http::ResponseWriter& w, http::Request&, const Caller& c) {
  auto list = store::attempt([&] { return store_->ListEquipmentByOrg(c.OrgID); });
  if (storeFailed(w, list, {.unavailable = kStoreUnavailable, .other = "could not list equipment"})) return;
  writeListJSON(w, 200, "equipment", std::move(list.value));
}

void Locations::updateEquipment(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  constexpr std::string_view kFailed = "could not update equipment";
  auto e = orgEquipment(w, r, c, kFailed);
  if (!e) return;
  auto req = readJSON<equipmentRequest>(w, r);
  if (!req) return;
  // Runs on each update, even when the location is unchanged, because the request's value replaces
  // the stored one.
  if (!equipmentLocationAllowed(w, c, req->LocationID)) return;
  // Applied to the loaded record, so its ID, organisation and creation time carry over into the
  // save.
  applyEquipment(*e, *req);
  auto saved = store::attempt([&] { store_->UpdateEquipment(*e); });
  // By now e holds the requested location, not the earlier one, so this checks the reference the
  // store has just refused.
  if (saved.kind == store::ErrorKind::Other && !locationStillThere(w, c, e->LocationID)) return;
  // One deleted since it was read is answered as the read would.
  if (storeFailed(w, saved, {.notFound = "equipment not found", .unavailable = kStoreUnavailable, .other = kFailed}))
    return;
  writeJSON(w, 200, *e);
}

void Locations::deleteEquipment(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  constexpr std::string_view kFailed = "could not delete equipment";
  auto e = orgEquipment(w, r, c, kFailed);
  if (!e) return;
  // Unlike a location's delete, this has no conflict answer: a refusal other than a missing record
  // or an outage gets the general text.
  auto deleted = store::attempt([&] { store_->DeleteEquipment(e->ID); });
  if (storeFailed(w, deleted, {.notFound = "equipment not found", .unavailable = kStoreUnavailable, .other = kFailed}))
    return;
  w.writeHeader(204);
}

}  // namespace velora::api::accounts
