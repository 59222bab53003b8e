#include "model/model.hpp"

namespace velora::model {

namespace {

// Writers for members that are left out when empty.
void putText(json::Value& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void putInt(json::Value& j, const char* key, std::int64_t v) {
  if (v != 0) j[key] = v;
}
void putFloat(json::Value& j, const char* key, double v) {
  if (v != 0) j[key] = v;
}
void putBool(json::Value& j, const char* key, bool v) {
  if (v) j[key] = true;
}
template <class T>
void putList(json::Value& j, const char* key, const std::vector<T>& v) {
  if (!v.empty()) j[key] = v;
}
void putObject(json::Value& j, const char* key, const Object& o) {
  if (o.empty()) return;
  j[key] = objectValue(o);
}

using json::listOrNull;

void readObject(const json::Value& j, const char* key, Object& out) {
  if (!j.is_object()) json::detail::wrongType(key);
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_object()) json::detail::wrongType(key);
  out = objectOf(*it);
}

// Instants go through json::read so that a bad text is a wrong-type error.
void readInstant(const json::Value& j, const char* key, Instant& out) {
  if (!j.is_object()) json::detail::wrongType(key);
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  try {
    timeutil::from_json(*it, out);
  } catch (const nlohmann::json::exception&) {
    json::detail::wrongType(key);
  }
}

void requireObject(const json::Value& j) {
  if (!j.is_object()) throw json::InvalidBody("invalid JSON body: object expected");
}

}  // namespace

json::Sorted dynamicValue(const json::Value& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return json::Sorted(v.get<double>());
    case nlohmann::json::value_t::object: {
      json::Sorted out = json::Sorted::object();
      auto& members = out.get_ref<json::Sorted::object_t&>();
      // Members of a stored or sorted object arrive in key order, and then
      // each one is placed at the end without a search.
      for (auto it = v.begin(); it != v.end(); ++it) members.insert_or_assign(members.end(), it.key(), dynamicValue(it.value()));
      return out;
    }
    case nlohmann::json::value_t::array: {
      json::Sorted out = json::Sorted::array();
      for (const auto& e : v) out.push_back(dynamicValue(e));
      return out;
    }
    case nlohmann::json::value_t::boolean:
      return json::Sorted(v.get<bool>());
    case nlohmann::json::value_t::string:
      return json::Sorted(v.get_ref<const std::string&>());
    default:
      return json::Sorted(nullptr);
  }
}

Object objectOf(const json::Value& v) {
  Object out;
  for (auto it = v.begin(); it != v.end(); ++it) out.insert_or_assign(out.end(), it.key(), dynamicValue(it.value()));
  return out;
}

json::Value objectValue(const Object& o) {
  // The keys of an Object are distinct and sorted: the members are appended
  // as they are, where assigning them one by one would look each key up in
  // the members placed before it.
  json::Value out = json::Value::object();
  auto& members = static_cast<json::Value::object_t::Container&>(out.get_ref<json::Value::object_t&>());
  members.reserve(o.size());
  for (const auto& [k, v] : o) members.emplace_back(k, json::Value(v));
  return out;
}

bool Content::Playable() const { return ModerationStatus.empty() || ModerationStatus == "approved"; }

// ---- Tenant, APIKey ----

void to_json(json::Value& j, const Tenant& r) {
  j = json::Value::object();
  j["id"] = r.ID;
  j["name"] = r.Name;
  j["createdAt"] = r.CreatedAt;
}
void from_json(const json::Value& j, Tenant& r) {
  requireObject(j);
  json::read(j, "id", r.ID);
  json::read(j, "name", r.Name);
  readInstant(j, "createdAt", r.CreatedAt);
}

void to_json(json::Value& j, const APIKey& r) {
  j = json::Value::object();
  j["key"] = r.Key;
  j["tenantId"] = r.TenantID;
  j["role"] = r.Role;
  j["label"] = r.Label;
}
void from_json(const json::Value& j, APIKey& r) {
  requireObject(j);
  json::read(j, "key", r.Key);
  json::read(j, "tenantId", r.TenantID);
  json::read(j, "role", r.Role);
  json::read(j, "label", r.Label);
}

// ---- Node ----

void to_json(json::Value& j, const Node& r) {
  j = json::Value::object();
  // Room for every member up front: growing the member list copies the
  // members placed so far, the wide free objects among them.
  static_cast<json::Value::object_t::Container&>(j.get_ref<json::Value::object_t&>()).reserve(31);
  j["id"] = r.ID;
  j["tenantId"] = r.TenantID;
  j["key"] = r.Key;
  j["name"] = r.Name;
  j["role"] = r.Role;
  j["zoneId"] = r.ZoneID;
  putText(j, "platform", r.Platform);
  putText(j, "appVersion", r.AppVersion);
  putObject(j, "config", r.Config);
  j["enabled"] = r.Enabled;
  j["createdAt"] = r.CreatedAt;
  j["lastSeen"] = r.LastSeen;
  j["online"] = r.Online;
  putText(j, "currentItemId", r.CurrentItemID);
  j["manifestVersion"] = r.ManifestVersion;
  putObject(j, "capabilities", r.Capabilities);
  putText(j, "deviceId", r.DeviceID);
  putText(j, "locationId", r.LocationID);
  putText(j, "fallbackCode", r.FallbackCode);
  j["status"] = r.Status;
  putText(j, "manufacturer", r.Manufacturer);
  putText(j, "serial", r.Serial);
  putText(j, "resolution", r.Resolution);
  putList(j, "tags", r.Tags);
  putText(j, "osVersion", r.OSVersion);
  putText(j, "orientation", r.Orientation);
  putText(j, "ip", r.IP);
  putText(j, "mac", r.MAC);
  putText(j, "groupId", r.GroupID);
  j["groupRow"] = r.GroupRow;
  j["groupCol"] = r.GroupCol;
}
void from_json(const json::Value& j, Node& r) {
  requireObject(j);
  json::read(j, "id", r.ID);
  json::read(j, "tenantId", r.TenantID);
  json::read(j, "key", r.Key);
  json::read(j, "name", r.Name);
  json::read(j, "role", r.Role);
  json::read(j, "zoneId", r.ZoneID);
  json::read(j, "platform", r.Platform);
  json::read(j, "appVersion", r.AppVersion);
  readObject(j, "config", r.Config);
  json::read(j, "enabled", r.Enabled);
  readInstant(j, "createdAt", r.CreatedAt);
  readInstant(j, "lastSeen", r.LastSeen);
  json::read(j, "online", r.Online);
  json::read(j, "currentItemId", r.CurrentItemID);
  json::read(j, "manifestVersion", r.ManifestVersion);
  readObject(j, "capabilities", r.Capabilities);
  json::read(j, "deviceId", r.DeviceID);
  json::read(j, "locationId", r.LocationID);
  json::read(j, "fallbackCode", r.FallbackCode);
  json::read(j, "status", r.Status);
  json::read(j, "manufacturer", r.Manufacturer);
  json::read(j, "serial", r.Serial);
  json::read(j, "resolution", r.Resolution);
  json::read(j, "tags", r.Tags);
  json::read(j, "osVersion", r.OSVersion);
  json::read(j, "orientation", r.Orientation);
  json::read(j, "ip", r.IP);
  json::read(j, "mac", r.MAC);
  json::read(j, "groupId", r.GroupID);
  json::read(j, "groupRow", r.GroupRow);
  json::read(j, "groupCol", r.GroupCol);
}

// ---- Zone, Room, Booking ----

void to_json(json::Value& j, const Room& r) {
  j = json::Value::object();
  j["id"] = r.ID;
  j["name"] = r.Name;
  putInt(j, "warningMinutes", r.WarningMinutes);
}
void from_json(const json::Value& j, Room& r) {
  requireObject(j);
  json::read(j, "id", r.ID);
  json::read(j, "name", r.Name);
  json::read(j, "warningMinutes", r.WarningMinutes);
}

void to_json(json::Value& j, const Booking& r) {
  j = json::Value::object();
  j["id"] = r.ID;
  j["start"] = r.Start;
  j["end"] = r.End;
  putText(j, "ownerId", r.OwnerID);
}
void from_json(const json::Value& j, Booking& r) {
  requireObject(j);
  json::read(j, "id", r.ID);
  readInstant(j, "start", r.Start);
  readInstant(j, "end", r.End);
  json::read(j, "ownerId", r.OwnerID);
}

void to_json(json::Value& j, const Zone& r) {
  j = json::Value::object();
  j["id"] = r.ID;
  j["tenantId"] = r.TenantID;
  j["name"] = r.Name;
  putText(j, "activePlaylistId", r.ActivePlaylistID);
  j["manifestVersion"] = r.ManifestVersion;
  if (r.Room) j["room"] = json::Value(*r.Room);
  putList(j, "bookings", r.Bookings);
  putText(j, "locationId", r.LocationID);
  putText(j, "type", r.Type);
}
void from_json(const json::Value& j, Zone& r) {
  requireObject(j);
  json::read(j, "id", r.ID);
  json::read(j, "tenantId", r.TenantID);
  json::read(j, "name", r.Name);
  json::read(j, "activePlaylistId", r.ActivePlaylistID);
  json::read(j, "manifestVersion", r.ManifestVersion);
  json::read(j, "room", r.Room);
  json::read(j, "bookings", r.Bookings);
  json::read(j, "locationId", r.LocationID);
  json::read(j, "type", r.Type);
}

// ---- Group, Slot ----

void to_json(json::Value& j, const Group& r) {
  j = json::Value::object();
  j["id"] = r.ID;
  j["tenantId"] = r.TenantID;
  j["name"] = r.Name;
  j["rows"] = r.Rows;
  j["cols"] = r.Cols;
  j["createdAt"] = r.CreatedAt;
}
void from_json(const json::Value& j, Group& r) {
  requireObject(j);
  json::read(j, "id", r.ID);
  json::read(j, "tenantId", r.TenantID);
  json::read(j, "name", r.Name);
  json::read(j, "rows", r.Rows);
  json::read(j, "cols", r.Cols);
  readInstant(j, "createdAt", r.CreatedAt);
}

void to_json(json::Value& j, const Slot& r) {
  j = json::Value::object();
  j["id"] = r.ID;
  j["tenantId"] = r.TenantID;
  j["groupId"] = r.GroupID;
  j["row"] = r.Row;
  j["col"] = r.Col;
  j["rowSpan"] = r.RowSpan;
  j["colSpan"] = r.ColSpan;
  putText(j, "contentId", r.ContentID);
  putText(j, "playlistId", r.PlaylistID);
  j["createdAt"] = r.CreatedAt;
}
void from_json(const json::Value& j, Slot& r) {
  requireObject(j);
  json::read(j, "id", r.ID);
  json::read(j, "tenantId", r.TenantID);
  json::read(j, "groupId", r.GroupID);
  json::read(j, "row", r.Row);
  json::read(j, "col", r.Col);
  json::read(j, "rowSpan", r.RowSpan);
  json::read(j, "colSpan", r.ColSpan);
  json::read(j, "contentId", r.ContentID);
  json::read(j, "playlistId", r.PlaylistID);
  readInstant(j, "createdAt", r.CreatedAt);
}

// ---- Content, Playlist ----

void to_json(json::Value& j, const Content& r) {
  j = json::Value::object();
  j["id"] = r.ID;
  j["tenantId"] = r.TenantID;
  j["name"] = r.Name;
  j["type"] = r.Type;
  j["mime"] = r.Mime;
  j["url"] = r.URL;
  j["checksum"] = r.Checksum;
  j["bytes"] = r.Bytes;
  j["durationSec"] = r.DurationSec;
  j["createdAt"] = r.CreatedAt;
  putList(j, "tags", r.Tags);
  putText(j, "moderationStatus", r.ModerationStatus);
  putText(j, "moderationNote", r.ModerationNote);
}
void from_json(const json::Value& j, Content& r) {
  requireObject(j);
  json::read(j, "id", r.ID);
  json::read(j, "tenantId", r.TenantID);
  json::read(j, "name", r.Name);
  json::read(j, "type", r.Type);
  json::read(j, "mime", r.Mime);
  json::read(j, "url", r.URL);
  json::read(j, "checksum", r.Checksum);
  json::read(j, "bytes", r.Bytes);
  json::read(j, "durationSec", r.DurationSec);
  readInstant(j, "createdAt", r.CreatedAt);
  json::read(j, "tags", r.Tags);
  json::read(j, "moderationStatus", r.ModerationStatus);
  json::read(j, "moderationNote", r.ModerationNote);
}

void to_json(json::Value& j, const PlaylistItem& r) {
  j = json::Value::object();
  j["contentId"] = r.ContentID;
  putFloat(j, "durationSec", r.DurationSec);
  putText(j, "fit", r.Fit);
}
void from_json(const json::Value& j, PlaylistItem& r) {
  requireObject(j);
  json::read(j, "contentId", r.ContentID);
  json::read(j, "durationSec", r.DurationSec);
  json::read(j, "fit", r.Fit);
}

void to_json(json::Value& j, const Playlist& r) {
  j = json::Value::object();
  j["id"] = r.ID;
  j["tenantId"] = r.TenantID;
  j["name"] = r.Name;
  j["zoneId"] = r.ZoneID;
  j["items"] = listOrNull(r.Items);
  j["createdAt"] = r.CreatedAt;
  j["updatedAt"] = r.UpdatedAt;
}
void from_json(const json::Value& j, Playlist& r) {
  requireObject(j);
  json::read(j, "id", r.ID);
  json::read(j, "tenantId", r.TenantID);
  json::read(j, "name", r.Name);
  json::read(j, "zoneId", r.ZoneID);
  json::read(j, "items", r.Items);
  readInstant(j, "createdAt", r.CreatedAt);
  readInstant(j, "updatedAt", r.UpdatedAt);
}

// ---- Accounts ----

void to_json(json::Value& j, const User& r) {
  j = json::Value::object();
  j["id"] = r.ID;
  j["email"] = r.Email;
  putText(j, "name", r.Name);
  putText(j, "phone", r.Phone);
  j["authProvider"] = r.AuthProvider;
  j["status"] = r.Status;
  j["isPlatformAdmin"] = r.IsPlatformAdmin;
  j["emailVerifiedAt"] = r.EmailVerifiedAt;
  j["mustChangePassword"] = r.MustChangePassword;
  j["approvedAt"] = r.ApprovedAt;
  j["createdAt"] = r.CreatedAt;
}
void from_json(const json::Value& j, User& r) {
  requireObject(j);
  json::read(j, "id", r.ID);
  json::read(j, "email", r.Email);
  json::read(j, "name", r.Name);
  json::read(j, "phone", r.Phone);
  json::read(j, "authProvider", r.AuthProvider);
  json::read(j, "status", r.Status);
  json::read(j, "isPlatformAdmin", r.IsPlatformAdmin);
  readInstant(j, "emailVerifiedAt", r.EmailVerifiedAt);
  json::read(j, "mustChangePassword", r.MustChangePassword);
  readInstant(j, "approvedAt", r.ApprovedAt);
  readInstant(j, "createdAt", r.CreatedAt);
}

void to_json(json::Value& j, const Organization& r) {
  j = json::Value::object();
  j["id"] = r.ID;
  j["name"] = r.Name;
  j["plan"] = r.Plan;
  j["status"] = r.Status;
  j["timezone"] = r.Timezone;
  j["country"] = r.Country;
  j["description"] = r.Description;
  j["createdAt"] = r.CreatedAt;
}
void from_json(const json::Value& j, Organization& r) {
  requireObject(j);
  json::read(j, "id", r.ID);
  json::read(j, "name", r.Name);
  json::read(j, "plan", r.Plan);
  json::read(j, "status", r.Status);
  json::read(j, "timezone", r.Timezone);
  json::read(j, "country", r.Country);
  json::read(j, "description", r.Description);
  readInstant(j, "createdAt", r.CreatedAt);
}

void to_json(json::Value& j, const Membership& r) {
  j = json::Value::object();
  j["id"] = r.ID;
  j["userId"] = r.UserID;
  j["orgId"] = r.OrgID;
  j["role"] = r.Role;
  j["status"] = r.Status;
  j["createdAt"] = r.CreatedAt;
}
void from_json(const json::Value& j, Membership& r) {
  requireObject(j);
  json::read(j, "id", r.ID);
  json::read(j, "userId", r.UserID);
  json::read(j, "orgId", r.OrgID);
  json::read(j, "role", r.Role);
  json::read(j, "status", r.Status);
  readInstant(j, "createdAt", r.CreatedAt);
}

void to_json(json::Value& j, const Session& r) {
  j = json::Value::object();
  j["id"] = r.ID;
  j["userId"] = r.UserID;
  j["createdAt"] = r.CreatedAt;
  j["expiresAt"] = r.ExpiresAt;
}
void from_json(const json::Value& j, Session& r) {
  requireObject(j);
  json::read(j, "id", r.ID);
  json::read(j, "userId", r.UserID);
  readInstant(j, "createdAt", r.CreatedAt);
  readInstant(j, "expiresAt", r.ExpiresAt);
}

void to_json(json::Value& j, const EmailVerifyToken& r) {
  j = json::Value::object();
  j["userId"] = r.UserID;
  j["expiresAt"] = r.ExpiresAt;
}
void from_json(const json::Value& j, EmailVerifyToken& r) {
  requireObject(j);
  json::read(j, "userId", r.UserID);
  readInstant(j, "expiresAt", r.ExpiresAt);
}

void to_json(json::Value& j, const PasswordResetToken& r) {
  j = json::Value::object();
  j["userId"] = r.UserID;
  j["expiresAt"] = r.ExpiresAt;
}
void from_json(const json::Value& j, PasswordResetToken& r) {
  requireObject(j);
  json::read(j, "userId", r.UserID);
  readInstant(j, "expiresAt", r.ExpiresAt);
}

void to_json(json::Value& j, const OrgInvite& r) {
  j = json::Value::object();
  j["id"] = r.ID;
  j["orgId"] = r.OrgID;
  j["email"] = r.Email;
  j["role"] = r.Role;
  j["invitedBy"] = r.InvitedBy;
  j["expiresAt"] = r.ExpiresAt;
  j["createdAt"] = r.CreatedAt;
}
void from_json(const json::Value& j, OrgInvite& r) {
  requireObject(j);
  json::read(j, "id", r.ID);
  json::read(j, "orgId", r.OrgID);
  json::read(j, "email", r.Email);
  json::read(j, "role", r.Role);
  json::read(j, "invitedBy", r.InvitedBy);
  readInstant(j, "expiresAt", r.ExpiresAt);
  readInstant(j, "createdAt", r.CreatedAt);
}

// ---- Locations, equipment, assignments ----

void to_json(json::Value& j, const Location& r) {
  j = json::Value::object();
  j["id"] = r.ID;
  j["orgId"] = r.OrgID;
  j["name"] = r.Name;
  putText(j, "address", r.Address);
  putText(j, "city", r.City);
  putText(j, "country", r.Country);
  j["timezone"] = r.Timezone;
  putFloat(j, "lat", r.Lat);
  putFloat(j, "lng", r.Lng);
  j["createdAt"] = r.CreatedAt;
}
void from_json(const json::Value& j, Location& r) {
  requireObject(j);
  json::read(j, "id", r.ID);
  json::read(j, "orgId", r.OrgID);
  json::read(j, "name", r.Name);
  json::read(j, "address", r.Address);
  json::read(j, "city", r.City);
  json::read(j, "country", r.Country);
  json::read(j, "timezone", r.Timezone);
  json::read(j, "lat", r.Lat);
  json::read(j, "lng", r.Lng);
  readInstant(j, "createdAt", r.CreatedAt);
}

void to_json(json::Value& j, const Equipment& r) {
  j = json::Value::object();
  j["id"] = r.ID;
  j["orgId"] = r.OrgID;
  putText(j, "locationId", r.LocationID);
  putText(j, "screenId", r.ScreenID);
  j["kind"] = r.Kind;
  putText(j, "make", r.Make);
  putText(j, "model", r.Model);
  putText(j, "serial", r.Serial);
  putText(j, "purchaseDate", r.PurchaseDate);
  putText(j, "warrantyUntil", r.WarrantyUntil);
  putText(j, "vendor", r.Vendor);
  putText(j, "notes", r.Notes);
  j["createdAt"] = r.CreatedAt;
}
void from_json(const json::Value& j, Equipment& r) {
  requireObject(j);
  json::read(j, "id", r.ID);
  json::read(j, "orgId", r.OrgID);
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
  readInstant(j, "createdAt", r.CreatedAt);
}

void to_json(json::Value& j, const Assignment& r) {
  j = json::Value::object();
  j["id"] = r.ID;
  j["orgId"] = r.OrgID;
  j["playlistId"] = r.PlaylistID;
  j["targetType"] = r.TargetType;
  j["targetId"] = r.TargetID;
  j["priority"] = r.Priority;
  putList(j, "days", r.Days);
  putText(j, "startTime", r.StartTime);
  putText(j, "endTime", r.EndTime);
  putText(j, "startDate", r.StartDate);
  putText(j, "endDate", r.EndDate);
  putText(j, "startAt", r.StartAt);
  putText(j, "endAt", r.EndAt);
  putText(j, "timezone", r.Timezone);
  putBool(j, "paused", r.Paused);
  j["createdAt"] = r.CreatedAt;
}
void from_json(const json::Value& j, Assignment& r) {
  requireObject(j);
  json::read(j, "id", r.ID);
  json::read(j, "orgId", r.OrgID);
  json::read(j, "playlistId", r.PlaylistID);
  json::read(j, "targetType", r.TargetType);
  json::read(j, "targetId", r.TargetID);
  json::read(j, "priority", r.Priority);
  json::read(j, "days", r.Days);
  json::read(j, "startTime", r.StartTime);
  json::read(j, "endTime", r.EndTime);
  json::read(j, "startDate", r.StartDate);
  json::read(j, "endDate", r.EndDate);
  json::read(j, "startAt", r.StartAt);
  json::read(j, "endAt", r.EndAt);
  json::read(j, "timezone", r.Timezone);
  json::read(j, "paused", r.Paused);
  readInstant(j, "createdAt", r.CreatedAt);
}

}  // namespace velora::model
