/*
 * Maps the model records to and from JSON and brings free-form JSON objects into one normal form.
 * Each VELORA_JSON_RECORD table ties JSON keys to the members of one struct, and the order of its
 * entries is the order of the keys in the output. An entry made with field is written even when
 * empty, omitEmpty drops the key, and nullWhenEmpty writes null. The two Object members of Node
 * pass through FreeObject, which writes with objectValue and reads with objectOf; objectOf in turn
 * runs each member through the recursive dynamicValue. The functions share no state.
 */
#include "model/model.hpp"

#include "json/record.hpp"

namespace velora::model {

namespace {

// A free JSON object: written in key order, read with every number a float.
struct FreeObject {
  // Serves as the template argument of omitEmpty for Node's config and capabilities. An empty
  // Object therefore leaves no key behind, and this function's result shows up only for an object
  // with members.
  static json::Value write(const Object& o) { return objectValue(o); }
  // Follows the same contract as the other members of a record: an absent or null key changes
  // nothing, a value of another type is an error, and an object replaces what was there.
  static void read(const json::Value& j, const char* key, Object& out) {
    auto it = j.find(key);
    // Both cases return before out is touched, so a record that already holds a config keeps it
    // when the key is missing or null.
    if (it == j.end() || it->is_null()) return;
    // This has to end the read: objectOf asks the iterator for key(), which nlohmann::json
    // supports on objects only. For {"config":[1]} the caller sees json::InvalidBody.
    if (!it->is_object()) json::detail::wrongType(key);
    // The new object replaces the old one as a whole. Keys that out held before and that the JSON
    // lacks are gone afterwards; nothing is merged.
    out = objectOf(*it);
  }
};

}  // namespace

// Rebuilds the value recursively, one call level per level of nesting. For example
// {"b":1,"a":[2,3.5]} becomes {"a":[2.0,3.5],"b":1.0}: keys sorted, integers turned into doubles,
// array order kept.
json::Sorted dynamicValue(const json::Value& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // All three number kinds end up as a double, so later code meets a single number type.
      // Integers are exact up to 2^53; beyond that they round to a neighbouring double, for
      // example 9007199254740993 becomes 9007199254740992.
      return json::Sorted(v.get<double>());
    case nlohmann::json::value_t::object: {
      json::Sorted out = json::Sorted::object();
      // Working on the underlying map gives access to insertion with a position hint. The hint
      // affects speed only: unsorted input still lands in sorted order, at the price of a search,
      // and a repeated key keeps its last value.
      auto& members = out.get_ref<json::Sorted::object_t&>();
      // Members of a stored or sorted object arrive in key order, and then
      // each one is placed at the end without a search.
      for (auto it = v.begin(); it != v.end(); ++it) members.insert_or_assign(members.end(), it.key(), dynamicValue(it.value()));
      return out;
    }
    case nlohmann::json::value_t::array: {
      json::Sorted out = json::Sorted::array();
      // Elements keep their positions; only their contents are converted.
      for (const auto& e : v) out.push_back(dynamicValue(e));
      return out;
    }
    case nlohmann::json::value_t::boolean:
      return json::Sorted(v.get<bool>());
    case nlohmann::json::value_t::string:
      // get_ref reads the string in place, so the text is copied once, into the result, with no
      // temporary in between.
      return json::Sorted(v.get_ref<const std::string&>());
    // Null arrives here, and so would nlohmann's binary and discarded kinds; each of them becomes
    // null.
    default:
      return json::Sorted(nullptr);
  }
}

// Expects an object. A null value has no elements to walk and gives an empty Object, while an
// array with elements or a scalar makes it.key() throw, which is why FreeObject::read checks the
// type first.
Object objectOf(const json::Value& v) {
  Object out;
  // The end hint makes each insertion constant time on average when the keys arrive in ascending
  // order. Other orders give the same map, only more slowly.
  for (auto it = v.begin(); it != v.end(); ++it) out.insert_or_assign(out.end(), it.key(), dynamicValue(it.value()));
  return out;
}

json::Value objectValue(const Object& o) {
  // The keys of an Object are distinct and sorted: the members are appended
  // as they are, where assigning them one by one would look each key up in
  // the members placed before it.
  json::Value out = json::Value::object();
  // The cast reaches the plain container beneath the object type, whose emplace_back does not look
  // for an equal key. That is correct only because o is a std::map and cannot hold a key twice; a
  // source with repeated keys would produce an object with repeated members.
  auto& members = static_cast<json::Value::object_t::Container&>(out.get_ref<json::Value::object_t&>());
  // The final size is known, so one allocation is enough and no member is moved while the list
  // grows.
  members.reserve(o.size());
  // The conversion of v is deep. Nested objects are walked in their own sorted order, so their
  // keys come out ascending as well.
  for (const auto& [k, v] : o) members.emplace_back(k, json::Value(v));
  return out;
}

// The comparison is exact and case-sensitive, so "Approved" is not playable, and neither is any
// status other than the two accepted here. Content with no status at all, such as a record read
// from JSON without the moderationStatus key, counts as playable.
bool Content::Playable() const { return ModerationStatus.empty() || ModerationStatus == "approved"; }

// ---- Tenant, APIKey ----

VELORA_JSON_RECORD(Tenant, field("id", &R::ID), field("name", &R::Name), field("createdAt", &R::CreatedAt))

VELORA_JSON_RECORD(APIKey, field("key", &R::Key), field("tenantId", &R::TenantID), field("role", &R::Role),
                   field("label", &R::Label))

// ---- Node ----

VELORA_JSON_RECORD(Node, field("id", &R::ID), field("tenantId", &R::TenantID), field("key", &R::Key),
                   field("name", &R::Name), field("role", &R::Role), field("zoneId", &R::ZoneID),
                   omitEmpty("platform", &R::Platform), omitEmpty("appVersion", &R::AppVersion),
                   omitEmpty<FreeObject>("config", &R::Config), field("enabled", &R::Enabled),
                   field("createdAt", &R::CreatedAt), field("lastSeen", &R::LastSeen), field("online", &R::Online),
                   omitEmpty("currentItemId", &R::CurrentItemID), field("manifestVersion", &R::ManifestVersion),
                   omitEmpty<FreeObject>("capabilities", &R::Capabilities), omitEmpty("deviceId", &R::DeviceID),
                   omitEmpty("locationId", &R::LocationID), omitEmpty("fallbackCode", &R::FallbackCode),
                   field("status", &R::Status), omitEmpty("manufacturer", &R::Manufacturer),
                   omitEmpty("serial", &R::Serial), omitEmpty("resolution", &R::Resolution),
                   omitEmpty("tags", &R::Tags), omitEmpty("osVersion", &R::OSVersion),
                   omitEmpty("orientation", &R::Orientation), omitEmpty("ip", &R::IP), omitEmpty("mac", &R::MAC),
                   omitEmpty("groupId", &R::GroupID), field("groupRow", &R::GroupRow), field("groupCol", &R::GroupCol))

// ---- Zone, Room, Booking ----

VELORA_JSON_RECORD(Room, field("id", &R::ID), field("name", &R::Name), omitEmpty("warningMinutes", &R::WarningMinutes))

VELORA_JSON_RECORD(Booking, field("id", &R::ID), field("start", &R::Start), field("end", &R::End),
                   omitEmpty("ownerId", &R::OwnerID))

VELORA_JSON_RECORD(Zone, field("id", &R::ID), field("tenantId", &R::TenantID), field("name", &R::Name),
                   omitEmpty("activePlaylistId", &R::ActivePlaylistID), field("manifestVersion", &R::ManifestVersion),
                   omitEmpty("room", &R::Room), omitEmpty("bookings", &R::Bookings),
                   omitEmpty("locationId", &R::LocationID), omitEmpty("type", &R::Type))

// ---- Group, Slot ----

VELORA_JSON_RECORD(Group, field("id", &R::ID), field("tenantId", &R::TenantID), field("name", &R::Name),
                   field("rows", &R::Rows), field("cols", &R::Cols), field("createdAt", &R::CreatedAt))

VELORA_JSON_RECORD(Slot, field("id", &R::ID), field("tenantId", &R::TenantID), field("groupId", &R::GroupID),
                   field("row", &R::Row), field("col", &R::Col), field("rowSpan", &R::RowSpan),
                   field("colSpan", &R::ColSpan), omitEmpty("contentId", &R::ContentID),
                   omitEmpty("playlistId", &R::PlaylistID), field("createdAt", &R::CreatedAt))

// ---- Content, Playlist ----

VELORA_JSON_RECORD(Content, field("id", &R::ID), field("tenantId", &R::TenantID), field("name", &R::Name),
                   field("type", &R::Type), field("mime", &R::Mime), field("url", &R::URL),
                   field("checksum", &R::Checksum), field("bytes", &R::Bytes), field("durationSec", &R::DurationSec),
                   field("createdAt", &R::CreatedAt), omitEmpty("tags", &R::Tags),
                   omitEmpty("moderationStatus", &R::ModerationStatus), omitEmpty("moderationNote", &R::ModerationNote))

VELORA_JSON_RECORD(PlaylistItem, field("contentId", &R::ContentID), omitEmpty("durationSec", &R::DurationSec),
                   omitEmpty("fit", &R::Fit))

VELORA_JSON_RECORD(Playlist, field("id", &R::ID), field("tenantId", &R::TenantID), field("name", &R::Name),
                   field("zoneId", &R::ZoneID), nullWhenEmpty("items", &R::Items), field("createdAt", &R::CreatedAt),
                   field("updatedAt", &R::UpdatedAt))

// ---- Accounts ----

VELORA_JSON_RECORD(User, field("id", &R::ID), field("email", &R::Email), omitEmpty("name", &R::Name),
                   omitEmpty("phone", &R::Phone), field("authProvider", &R::AuthProvider), field("status", &R::Status),
                   field("isPlatformAdmin", &R::IsPlatformAdmin), field("emailVerifiedAt", &R::EmailVerifiedAt),
                   field("mustChangePassword", &R::MustChangePassword), field("approvedAt", &R::ApprovedAt),
                   field("createdAt", &R::CreatedAt))

VELORA_JSON_RECORD(Organization, field("id", &R::ID), field("name", &R::Name), field("plan", &R::Plan),
                   field("status", &R::Status), field("timezone", &R::Timezone), field("country", &R::Country),
                   field("description", &R::Description), field("createdAt", &R::CreatedAt))

VELORA_JSON_RECORD(Membership, field("id", &R::ID), field("userId", &R::UserID), field("orgId", &R::OrgID),
                   field("role", &R::Role), field("status", &R::Status), field("createdAt", &R::CreatedAt))

VELORA_JSON_RECORD(Session, field("id", &R::ID), field("userId", &R::UserID), field("createdAt", &R::CreatedAt),
                   field("expiresAt", &R::ExpiresAt))

VELORA_JSON_RECORD(EmailVerifyToken, field("userId", &R::UserID), field("expiresAt", &R::ExpiresAt))

VELORA_JSON_RECORD(PasswordResetToken, field("userId", &R::UserID), field("expiresAt", &R::ExpiresAt))

VELORA_JSON_RECORD(OrgInvite, field("id", &R::ID), field("orgId", &R::OrgID), field("email", &R::Email),
                   field("role", &R::Role), field("invitedBy", &R::InvitedBy), field("expiresAt", &R::ExpiresAt),
                   field("createdAt", &R::CreatedAt))

// ---- Locations, equipment, assignments ----

VELORA_JSON_RECORD(Location, field("id", &R::ID), field("orgId", &R::OrgID), field("name", &R::Name),
                   omitEmpty("address", &R::Address), omitEmpty("city", &R::City), omitEmpty("country", &R::Country),
                   field("timezone", &R::Timezone), omitEmpty("lat", &R::Lat), omitEmpty("lng", &R::Lng),
                   field("createdAt", &R::CreatedAt))

VELORA_JSON_RECORD(Equipment, field("id", &R::ID), field("orgId", &R::OrgID), omitEmpty("locationId", &R::LocationID),
                   omitEmpty("screenId", &R::ScreenID), field("kind", &R::Kind), omitEmpty("make", &R::Make),
                   omitEmpty("model", &R::Model), omitEmpty("serial", &R::Serial),
                   omitEmpty("purchaseDate", &R::PurchaseDate), omitEmpty("warrantyUntil", &R::WarrantyUntil),
                   omitEmpty("vendor", &R::Vendor), omitEmpty("notes", &R::Notes), field("createdAt", &R::CreatedAt))

VELORA_JSON_RECORD(Assignment, field("id", &R::ID), field("orgId", &R::OrgID), field("playlistId", &R::PlaylistID),
                   field("targetType", &R::TargetType), field("targetId", &R::TargetID),
                   field("priority", &R::Priority), omitEmpty("days", &R::Days), omitEmpty("startTime", &R::StartTime),
                   omitEmpty("endTime", &R::EndTime), omitEmpty("startDate", &R::StartDate),
                   omitEmpty("endDate", &R::EndDate), omitEmpty("startAt", &R::StartAt), omitEmpty("endAt", &R::EndAt),
                   omitEmpty("timezone", &R::Timezone), omitEmpty("paused", &R::Paused), field("createdAt", &R::CreatedAt))

}  // namespace velora::model
