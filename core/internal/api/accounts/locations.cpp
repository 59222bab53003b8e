// An organisation's locations (addresses with the time zone its version-1
// schedules are judged in) and its equipment inventory.
#include "api/server.hpp"

namespace velora::api {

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

// Equipment may name only a location of its own organisation (or none): the
// status and message of a refusal, or nothing when the location may be named.
std::optional<std::pair<int, const char*>> equipmentLocationRefusal(store::Store& s, const std::string& orgID,
                                                                    const std::string& locationID) {
  if (locationID.empty()) return std::nullopt;
  auto l = store::attempt([&] { return s.GetLocation(locationID); });
  if (l.kind == store::ErrorKind::NotFound || (l.ok() && l.value.OrgID != orgID)) {
    return std::pair{404, "location not found"};
  }
  if (!l.ok()) return std::pair{500, "could not read location"};
  return std::nullopt;
}

}  // namespace

void Server::createLocation(http::ResponseWriter& w, http::Request& r) {
  std::string orgID = r.pathValue("id");
  if (!requireOrgRole(w, r, orgID, "editor")) return;
  auto req = readJSON<locationRequest>(w, r);
  if (!req) return;
  if (req->Name.empty()) return writeErr(w, 400, "name is required");
  model::Location l;
  l.ID = newID("loc");
  l.OrgID = orgID;
  l.Name = req->Name;
  l.Address = req->Address;
  l.City = req->City;
  l.Country = req->Country;
  l.Timezone = req->Timezone.empty() ? "UTC" : req->Timezone;
  l.Lat = req->Lat;
  l.Lng = req->Lng;
  l.CreatedAt = nowFunc();
  if (!store::attempt([&] { Store->CreateLocation(l); }).ok()) return writeErr(w, 500, "could not create location");
  writeJSON(w, 201, l);
}

void Server::listLocations(http::ResponseWriter& w, http::Request& r) {
  std::string orgID = r.pathValue("id");
  if (!requireOrgRole(w, r, orgID, "viewer")) return;
  auto list = store::attempt([&] { return Store->ListLocationsByOrg(orgID); });
  if (!list.ok()) return writeErr(w, 500, "could not list locations");
  json::Value out = json::Value::object();
  out["locations"] = list.value;
  writeJSON(w, 200, out);
}

namespace {

// The path's location / equipment record when it belongs to the path's
// organisation; otherwise the 404 is written and nothing is returned.
std::optional<model::Location> orgLocation(Server& s, http::ResponseWriter& w, http::Request& r,
                                           const std::string& orgID) {
  auto l = store::attempt([&] { return s.Store->GetLocation(r.pathValue("locationId")); });
  if (!l.ok() || l.value.OrgID != orgID) {
    writeErr(w, 404, "location not found");
    return std::nullopt;
  }
  return l.value;
}

std::optional<model::Equipment> orgEquipment(Server& s, http::ResponseWriter& w, http::Request& r,
                                             const std::string& orgID) {
  auto e = store::attempt([&] { return s.Store->GetEquipment(r.pathValue("equipmentId")); });
  if (!e.ok() || e.value.OrgID != orgID) {
    writeErr(w, 404, "equipment not found");
    return std::nullopt;
  }
  return e.value;
}

}  // namespace

void Server::updateLocation(http::ResponseWriter& w, http::Request& r) {
  std::string orgID = r.pathValue("id");
  if (!requireOrgRole(w, r, orgID, "editor")) return;
  auto l = orgLocation(*this, w, r, orgID);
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
  if (!store::attempt([&] { Store->UpdateLocation(*l); }).ok()) return writeErr(w, 500, "could not update location");
  writeJSON(w, 200, *l);
}

void Server::deleteLocation(http::ResponseWriter& w, http::Request& r) {
  std::string orgID = r.pathValue("id");
  if (!requireOrgRole(w, r, orgID, "admin")) return;
  auto l = orgLocation(*this, w, r, orgID);
  if (!l) return;
  if (!store::attempt([&] { Store->DeleteLocation(l->ID); }).ok()) return writeErr(w, 500, "could not delete location");
  w.writeHeader(204);
}

void Server::createEquipment(http::ResponseWriter& w, http::Request& r) {
  std::string orgID = r.pathValue("id");
  if (!requireOrgRole(w, r, orgID, "editor")) return;
  auto req = readJSON<equipmentRequest>(w, r);
  if (!req) return;
  if (req->Kind.empty()) return writeErr(w, 400, "kind is required");
  if (auto bad = equipmentLocationRefusal(*Store, orgID, req->LocationID)) return writeErr(w, bad->first, bad->second);
  model::Equipment e;
  e.ID = newID("eq");
  e.OrgID = orgID;
  applyEquipment(e, *req);
  e.CreatedAt = nowFunc();
  if (!store::attempt([&] { Store->CreateEquipment(e); }).ok()) return writeErr(w, 500, "could not create equipment");
  writeJSON(w, 201, e);
}

void Server::listEquipment(http::ResponseWriter& w, http::Request& r) {
  std::string orgID = r.pathValue("id");
  if (!requireOrgRole(w, r, orgID, "viewer")) return;
  auto list = store::attempt([&] { return Store->ListEquipmentByOrg(orgID); });
  if (!list.ok()) return writeErr(w, 500, "could not list equipment");
  json::Value out = json::Value::object();
  out["equipment"] = list.value;
  writeJSON(w, 200, out);
}

void Server::updateEquipment(http::ResponseWriter& w, http::Request& r) {
  std::string orgID = r.pathValue("id");
  if (!requireOrgRole(w, r, orgID, "editor")) return;
  auto e = orgEquipment(*this, w, r, orgID);
  if (!e) return;
  auto req = readJSON<equipmentRequest>(w, r);
  if (!req) return;
  if (auto bad = equipmentLocationRefusal(*Store, orgID, req->LocationID)) return writeErr(w, bad->first, bad->second);
  applyEquipment(*e, *req);
  if (!store::attempt([&] { Store->UpdateEquipment(*e); }).ok()) return writeErr(w, 500, "could not update equipment");
  writeJSON(w, 200, *e);
}

void Server::deleteEquipment(http::ResponseWriter& w, http::Request& r) {
  std::string orgID = r.pathValue("id");
  if (!requireOrgRole(w, r, orgID, "admin")) return;
  auto e = orgEquipment(*this, w, r, orgID);
  if (!e) return;
  if (!store::attempt([&] { Store->DeleteEquipment(e->ID); }).ok()) return writeErr(w, 500, "could not delete equipment");
  w.writeHeader(204);
}

}  // namespace velora::api
