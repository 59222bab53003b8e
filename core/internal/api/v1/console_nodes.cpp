// The classic console's identity route and its management of the tenant's
// nodes (version-1 screens), version-1 zones and the list of locations.
#include <optional>
#include <string>

#include "api/v1/console_nodes.hpp"

#include "api/answers.hpp"
#include "api/support.hpp"
#include "api/v1/screens.hpp"
#include "hub/hub.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "store/store.hpp"
#include "v1rules/slug.hpp"

namespace velora::api::v1 {

namespace {

constexpr std::string_view kZoneSaveFailed = "could not save zone";

// A free JSON object member of a request body: absent or null leaves it
// unset, anything but an object is a decode failure, and one nested too
// deeply is left unset and sets tooDeep.
void readConfig(const json::Value& j, const char* key, std::optional<model::Object>& out, bool& tooDeep) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  const json::Value* v = &*it;
  if (!v->is_object()) json::detail::wrongType(key);
  if (json::nestedDeeperThan(*v, kMaxFreeFormDepth)) {
    tooDeep = true;
    return;
  }
  out = model::objectOf(*v);
}

std::string configTooDeepMessage() {
  return "config nested too deeply (at most " + std::to_string(kMaxFreeFormDepth) + " levels)";
}

struct createNodeRequest {
  std::string Name, Role, ZoneID;
  std::optional<model::Object> Config;
  bool ConfigTooDeep = false;
};
// Read by hand: a config nested too deeply is noted, not converted.
void from_json(const json::Value& j, createNodeRequest& r) {
  json::read(j, "name", r.Name);
  json::read(j, "role", r.Role);
  json::read(j, "zoneId", r.ZoneID);
  readConfig(j, "config", r.Config, r.ConfigTooDeep);
}

// Each optional member is set only when the body carries it (not null).
struct updateNodeRequest {
  std::string Name, Role, ZoneID;
  std::optional<bool> Enabled;
  std::optional<model::Object> Config;
  bool ConfigTooDeep = false;
  std::optional<std::string> GroupID;
  std::int64_t GroupRow = 0, GroupCol = 0;
};
// Read by hand, as createNodeRequest is.
void from_json(const json::Value& j, updateNodeRequest& r) {
  json::read(j, "name", r.Name);
  json::read(j, "role", r.Role);
  json::read(j, "zoneId", r.ZoneID);
  json::read(j, "enabled", r.Enabled);
  readConfig(j, "config", r.Config, r.ConfigTooDeep);
  json::read(j, "groupId", r.GroupID);
  json::read(j, "groupRow", r.GroupRow);
  json::read(j, "groupCol", r.GroupCol);
}

struct zoneRequest {
  std::string ID, Name;
};
VELORA_JSON_READER(zoneRequest, field("id", &R::ID), field("name", &R::Name))

}  // namespace

std::vector<Route> Console::routes() {
  return {
      VELORA_ROUTE("GET /api/v1/admin/whoami", Console, adminWhoami, Guard::apiKey),
      VELORA_ROUTE("GET /api/v1/admin/nodes", Console, adminListNodes, Guard::apiKey),
      VELORA_ROUTE("POST /api/v1/admin/nodes", Console, adminCreateNode, Guard::apiKey),
      VELORA_ROUTE("PUT /api/v1/admin/nodes/{id}", Console, adminUpdateNode, Guard::apiKey),
      VELORA_ROUTE("DELETE /api/v1/admin/nodes/{id}", Console, adminDeleteNode, Guard::apiKey),
      VELORA_ROUTE("GET /api/v1/admin/zones", Console, adminListZones, Guard::apiKey),
      VELORA_ROUTE("GET /api/v1/admin/locations", Console, adminListLocations, Guard::apiKey),
      VELORA_ROUTE("POST /api/v1/admin/zones", Console, adminCreateZone, Guard::apiKey),
      VELORA_ROUTE("PUT /api/v1/admin/zones/{id}", Console, adminUpdateZone, Guard::apiKey),
      VELORA_ROUTE("DELETE /api/v1/admin/zones/{id}", Console, adminDeleteZone, Guard::apiKey),
  };
}

void Console::adminWhoami(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  auto t = store::attempt([&] { return store_->GetTenant(c.OrgID); });
  // A key whose tenant record is gone is answered without its name.
  if (store::failed(t.kind))
    return answerStoreFailure(w, t.kind, {.unavailable = kStoreUnavailable, .other = "could not read the tenant"});
  json::Value out = json::Value::object();
  out["label"] = c.Key->Label;
  out["role"] = c.Role;
  out["tenant"] = t.ok() ? t.value.Name : "";
  out["tenantId"] = c.OrgID;
  writeJSON(w, 200, out);
}

void Console::adminListNodes(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  auto list = store::attempt([&] { return store_->ListNodes(c.OrgID); });
  if (storeFailed(w, list, {.unavailable = kStoreUnavailable, .other = "could not list screens"})) return;
  // Online anywhere: a stream held by this process or by another on the
  // same database, asked once for the whole list.
  std::vector<std::string> ids;
  for (const auto& n : list.value) ids.push_back(n.ID);
  const std::vector<bool> online = hub_->Online(ids);
  json::Value nodes = nullptr;
  for (std::size_t i = 0; i < list.value.size(); ++i) {
    auto& n = list.value[i];
    n.Online = online[i];
    nodes.push_back(screenJSON(n));
  }
  json::Value out = json::Value::object();
  out["nodes"] = std::move(nodes);
  writeJSON(w, 200, out);
}

void Console::adminCreateNode(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  auto req = readJSON<createNodeRequest>(w, r);
  if (!req) return;
  if (req->ConfigTooDeep) return refuse(w, RefusalKind::BadInput, configTooDeepMessage());
  model::Node n;
  n.ID = newID("node");
  n.TenantID = c.OrgID;
  n.Key = newSecret();
  n.Name = req->Name;
  n.Role = req->Role.empty() ? "node" : req->Role;
  n.ZoneID = req->ZoneID;
  if (req->Config) n.Config = *req->Config;
  n.Enabled = true;
  n.CreatedAt = now_();
  auto saved = store::attempt([&] { store_->UpsertNode(n); });
  if (storeFailed(w, saved, {.unavailable = kStoreUnavailable, .other = "could not save node"})) return;
  writeJSON(w, 201, n);
}

void Console::adminUpdateNode(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  auto found = store::attempt([&] { return store_->GetNode(c.OrgID, r.pathValue("id")); });
  if (storeFailed(w, found,
                  {.notFound = "screen not found", .unavailable = kStoreUnavailable, .other = "could not save screen"}))
    return;
  auto req = readJSON<updateNodeRequest>(w, r);
  if (!req) return;
  if (req->ConfigTooDeep) return refuse(w, RefusalKind::BadInput, configTooDeepMessage());
  model::Node& n = found.value;
  if (req->GroupID) {
    if (!groupPositionAccepted(w, *store_, c.OrgID, *req->GroupID, req->GroupRow, req->GroupCol,
                               "could not save screen"))
      return;
    n.GroupID = *req->GroupID;
    n.GroupRow = req->GroupRow;
    n.GroupCol = req->GroupCol;
  }
  if (!req->ZoneID.empty()) {
    auto zone = store::attempt([&] { return store_->GetZone(c.OrgID, req->ZoneID); });
    if (storeFailed(w, zone,
                    {.invalid = "unknown zone", .unavailable = kStoreUnavailable, .other = "could not save screen"}))
      return;
    n.ZoneID = req->ZoneID;
  }
  n.Name = req->Name;
  if (!req->Role.empty()) n.Role = req->Role;
  if (req->Enabled) n.Enabled = *req->Enabled;
  if (req->Config) n.Config = *req->Config;
  auto saved = store::attempt([&] { store_->UpsertNode(n); });
  if (storeFailed(w, saved, {.unavailable = kStoreUnavailable, .other = "could not save screen"})) return;
  writeJSON(w, 200, screenJSON(n));
}

void Console::adminDeleteNode(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  auto n = store::attempt([&] { return store_->GetNode(c.OrgID, r.pathValue("id")); });
  if (storeFailed(
          w, n, {.notFound = "screen not found", .unavailable = kStoreUnavailable, .other = "could not delete screen"}))
    return;
  auto deleted = store::attempt([&] { store_->DeleteNode(c.OrgID, n.value.ID); });
  if (storeFailed(w, deleted, {.unavailable = kStoreUnavailable, .other = "could not delete screen"})) return;
  w.writeHeader(204);
}

void Console::adminListZones(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  auto list = store::attempt([&] { return store_->ListZones(c.OrgID); });
  if (storeFailed(w, list, {.unavailable = kStoreUnavailable, .other = "could not list zones"})) return;
  json::Value out = json::Value::object();
  out["zones"] = list.value;
  writeJSON(w, 200, out);
}

void Console::adminListLocations(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  auto list = store::attempt([&] { return store_->ListLocationsByOrg(c.OrgID); });
  if (storeFailed(w, list, {.unavailable = kStoreUnavailable, .other = "could not list locations"})) return;
  json::Value out = json::Value::object();
  out["locations"] = list.value;
  writeJSON(w, 200, out);
}

void Console::adminCreateZone(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  auto req = readJSON<zoneRequest>(w, r);
  if (!req) return;
  model::Zone z;
  z.TenantID = c.OrgID;
  z.Name = req->Name;
  if (!req->ID.empty()) {
    // An ID given is taken as it is: the tenant's own zone of that ID is
    // replaced, another tenant's is never touched.
    z.ID = req->ID;
    auto saved = store::attempt([&] { store_->UpsertZone(z); });
    if (storeFailed(w, saved,
                    {.exists = "a zone with this ID already exists",
                     .unavailable = kStoreUnavailable,
                     .other = kZoneSaveFailed}))
      return;
    return writeJSON(w, 201, z);
  }
  // An ID made from the name: the slug, with the tenant's own zone of that ID
  // replaced; where another tenant's zone holds the slug, the first of
  // "<slug>-2", "<slug>-3", ... that no other zone holds (the tenant's own
  // zone made from this name is replaced again), and after a few a new
  // random ID.
  constexpr int kSuffixes = 20;
  const std::string base = v1rules::slug(req->Name);
  for (int n = 1;; ++n) {
    z.ID = n == 1 ? base : n <= kSuffixes ? base + "-" + std::to_string(n) : newID("zone");
    if (n > 1) {
      // The tenant's own zone there is taken only when it was made from
      // this name before.
      auto own = store::attempt([&] { return store_->GetZone(z.TenantID, z.ID); });
      if (own.ok() && v1rules::slug(own.value.Name) != base) continue;
      if (store::failed(own.kind)) return answerStoreFailure(w, own.kind, {.other = kZoneSaveFailed});
    }
    auto saved = store::attempt([&] { store_->UpsertZone(z); });
    if (saved.ok()) break;
    // Past the last suffix a taken ID is a failure, not an answer.
    if (saved.kind != store::ErrorKind::AlreadyExists || n > kSuffixes)
      return answerStoreFailure(w, saved.kind, {.unavailable = kStoreUnavailable, .other = kZoneSaveFailed});
  }
  writeJSON(w, 201, z);
}

void Console::adminUpdateZone(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  auto z = store::attempt([&] { return store_->GetZone(c.OrgID, r.pathValue("id")); });
  if (storeFailed(w, z, {.notFound = "zone not found", .unavailable = kStoreUnavailable, .other = kZoneSaveFailed}))
    return;
  auto req = readJSON<zoneRequest>(w, r);
  if (!req) return;
  z.value.Name = req->Name;
  auto saved = store::attempt([&] { store_->UpsertZone(z.value); });
  if (storeFailed(w, saved, {.unavailable = kStoreUnavailable, .other = kZoneSaveFailed})) return;
  writeJSON(w, 200, z.value);
}

void Console::adminDeleteZone(http::ResponseWriter& w, http::Request& r, const Caller& c) {
  auto z = store::attempt([&] { return store_->GetZone(c.OrgID, r.pathValue("id")); });
  if (storeFailed(w, z,
                  {.notFound = "zone not found", .unavailable = kStoreUnavailable, .other = "could not delete zone"}))
    return;
  // A zone is deleted only once its screens are known to be elsewhere.
  auto nodes = store::attempt([&] { return store_->ListNodes(c.OrgID); });
  if (storeFailed(w, nodes, {.unavailable = kStoreUnavailable, .other = "could not delete zone"})) return;
  for (const auto& n : nodes.value) {
    if (n.ZoneID == z.value.ID)
      return refuse(w, RefusalKind::Conflict, "zone still has screens assigned — move them first");
  }
  auto deleted = store::attempt([&] { store_->DeleteZone(c.OrgID, z.value.ID); });
  if (storeFailed(w, deleted, {.unavailable = kStoreUnavailable, .other = "could not delete zone"})) return;
  w.writeHeader(204);
}

}  // namespace velora::api::v1
