// An organisation's locations (addresses with the time zone its version-1
// schedules are judged in) and its equipment inventory.
#include <optional>
#include <string>
#include <utility>

#include "api/accounts/locations.hpp"

#include "api/answers.hpp"
#include "api/support.hpp"
#include "json/json.hpp"
#include "store/store.hpp"

namespace velora::api::accounts {

namespace {

struct locationRequest {
  std::string Name, Address, City, Country, Timezone;
  double Lat = 0, Lng = 0;
};
void from_json(const json::Value& j, locationRequest& r) {
  json::read(j, "name", r.Name);
  json::read(j, "address", r.Address);
  json::read(j, "city", r.City);
  json::read(j, "country", r.Country);
  json::read(j, "timezone", r.Timezone);
  json::read(j, "lat", r.Lat);
  json::read(j, "lng", r.Lng);
}

struct equipmentRequest {
  std::string LocationID, ScreenID, Kind, Make, Model, Serial, PurchaseDate, WarrantyUntil, Vendor, Notes;
};
void from_json(const json::Value& j, equipmentRequest& r) {
  json::read(j, "locationId", r.LocationID);
  json::read(j, "screenId", r.ScreenID);
  json::read(j, "kind", r.Kind);
  json::read(j, "make", r.Make);
  json::read(j, "model", r.Model);
  json::read(j, "serial", r.Serial);
  json::read(j, "purchaseDate", r.PurchaseDate);
  json::read(j, "warrantyUntil", r.WarrantyUntil);
  json::read(j, "vendor", r.Vendor);
  json::read(j, "notes", r.Notes);
}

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

bool Locations::equipmentLocationAllowed(http::ResponseWriter& w, const Caller& c, const std::string& locationID) {
  if (locationID.empty()) return true;
  auto l = store::attempt([&] { return store_->GetLocation(locationID); });
  if (l.ok() && l.value.OrgID != c.OrgID) {
    writeErr(w, 404, "location not found");
    return false;
  }
  if (!l.ok()) {
    answerStoreFailure(w, l.kind, {"location not found", "", "could not read location"});
    return false;
  }
  return true;
}

void Locations::createLocation(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  auto req = readJSON<locationRequest>(w, r);
  if (!req) return;
  if (req->Name.empty()) return writeErr(w, 400, "name is required");
  model::Location l;
  l.ID = newID("loc");
  l.OrgID = c.OrgID;
  l.Name = req->Name;
  l.Address = req->Address;
  l.City = req->City;
  l.Country = req->Country;
  l.Timezone = req->Timezone.empty() ? "UTC" : req->Timezone;
  l.Lat = req->Lat;
  l.Lng = req->Lng;
  l.CreatedAt = now_();
  if (!store::attempt([&] { store_->CreateLocation(l); }).ok()) return writeErr(w, 500, "could not create location");
  writeJSON(w, 201, l);
}

void Locations::listLocations(http::ResponseWriter& w, http::Request&, const Caller& c) {
  auto list = store::attempt([&] { return store_->ListLocationsByOrg(c.OrgID); });
  if (!list.ok()) return writeErr(w, 500, "could not list locations");
  json::Value out = json::Value::object();
  out["locations"] = list.value;
  writeJSON(w, 200, out);
}

std::optional<model::Location> Locations::orgLocation(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  auto l = store::attempt([&] { return store_->GetLocation(r.pathValue("locationId")); });
  if (!l.ok() || l.value.OrgID != c.OrgID) {
    writeErr(w, 404, "location not found");
    return std::nullopt;
  }
  return l.value;
}

std::optional<model::Equipment> Locations::orgEquipment(http::ResponseWriter& w, http::Request& r,
                                                        const Caller& c) {
  auto e = store::attempt([&] { return store_->GetEquipment(r.pathValue("equipmentId")); });
  if (!e.ok() || e.value.OrgID != c.OrgID) {
    writeErr(w, 404, "equipment not found");
    return std::nullopt;
  }
  return e.value;
}

void Locations::updateLocation(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  auto l = orgLocation(w, r, c);
  if (!l) return;
  auto req = readJSON<locationRequest>(w, r);
  if (!req) return;
  l->Name = req->Name;
  l->Address = req->Address;
  l->City = req->City;
  l->Country = req->Country;
  if (!req->Timezone.empty()) l->Timezone = req->Timezone;
  l->Lat = req->Lat;
  l->Lng = req->Lng;
  if (!store::attempt([&] { store_->UpdateLocation(*l); }).ok()) return writeErr(w, 500, "could not update location");
  writeJSON(w, 200, *l);
}

void Locations::deleteLocation(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  auto l = orgLocation(w, r, c);
  if (!l) return;
  if (!store::attempt([&] { store_->DeleteLocation(l->ID); }).ok()) {
    return writeErr(w, 500, "could not delete location");
  }
  w.writeHeader(204);
}

void Locations::createEquipment(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  auto req = readJSON<equipmentRequest>(w, r);
  if (!req) return;
  if (req->Kind.empty()) return writeErr(w, 400, "kind is required");
  if (!equipmentLocationAllowed(w, c, req->LocationID)) return;
  model::Equipment e;
  e.ID = newID("eq");
  e.OrgID = c.OrgID;
  applyEquipment(e, *req);
  e.CreatedAt = now_();
  if (!store::attempt([&] { store_->CreateEquipment(e); }).ok()) return writeErr(w, 500, "could not create equipment");
  writeJSON(w, 201, e);
}

void Locations::listEquipment(http::ResponseWriter& w, http::Request&, const Caller& c) {
  auto list = store::attempt([&] { return store_->ListEquipmentByOrg(c.OrgID); });
  if (!list.ok()) return writeErr(w, 500, "could not list equipment");
  json::Value out = json::Value::object();
  out["equipment"] = list.value;
  writeJSON(w, 200, out);
}

void Locations::updateEquipment(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  auto e = orgEquipment(w, r, c);
  if (!e) return;
  auto req = readJSON<equipmentRequest>(w, r);
  if (!req) return;
  if (!equipmentLocationAllowed(w, c, req->LocationID)) return;
  applyEquipment(*e, *req);
  if (!store::attempt([&] { store_->UpdateEquipment(*e); }).ok()) return writeErr(w, 500, "could not update equipment");
  writeJSON(w, 200, *e);
}

void Locations::deleteEquipment(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  auto e = orgEquipment(w, r, c);
  if (!e) return;
  if (!store::attempt([&] { store_->DeleteEquipment(e->ID); }).ok()) {
    return writeErr(w, 500, "could not delete equipment");
  }
  w.writeHeader(204);
}

}  // namespace velora::api::accounts
