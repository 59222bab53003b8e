#pragma once
// The records that the store takes and hands back. Their JSON form is the
// wire form of the console API and of the records inside "store.json":
// members are written in the order declared here, optional members are left
// out when empty, and secret members (password hash, tokens, a screen's
// claim token and its expiry) have no JSON form at all.
//
// Conventions:
// - An unset instant is the zero Instant (0001-01-01T00:00:00Z), never
//   std::optional; it is written as that text.
// - Lists are std::vector; an empty vector stands for "no list". Members
//   omitted when empty leave the key out; other list members are written as
//   null when empty.
// - Free JSON objects (Node config and capabilities) are Object: keys in
//   ascending byte order at every level, every number a 64-bit float.
// - Nested lists and objects are never changed in place after a record was
//   handed to or read from the store: build a new one and store the record.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "timeutil/timeutil.hpp"

namespace velora::model {

using timeutil::Instant;

// A free JSON object with sorted keys; numbers are held as doubles.
using Object = std::map<std::string, json::Sorted>;

// Converts a JSON value to the form of an Object's values: objects with
// sorted keys, every number a double, at every depth.
json::Sorted dynamicValue(const json::Value& v);

// The Object of a JSON object (its members converted by dynamicValue), and
// an Object as a JSON object in key order. Both take time linear in the
// object's size, however many members it has.
Object objectOf(const json::Value& v);
json::Value objectValue(const Object& o);

struct Tenant {
  std::string ID;
  std::string Name;
  Instant CreatedAt;
  bool operator==(const Tenant&) const = default;
};

struct APIKey {
  std::string Key;
  std::string TenantID;
  std::string Role;
  std::string Label;
  bool operator==(const APIKey&) const = default;
};

struct Node {
  std::string ID;
  std::string TenantID;
  std::string Key;
  std::string Name;
  std::string Role;
  std::string ZoneID;
  std::string Platform;
  std::string AppVersion;
  Object Config;
  bool Enabled = false;
  Instant CreatedAt;
  Instant LastSeen;
  bool Online = false;
  std::string CurrentItemID;
  std::int64_t ManifestVersion = 0;
  Object Capabilities;
  std::string DeviceID;
  std::string LocationID;
  std::string ClaimToken;       // not in JSON
  Instant ClaimTokenExpiresAt;  // not in JSON
  std::string FallbackCode;
  std::string Status;
  std::string Manufacturer;
  std::string Serial;
  std::string Resolution;
  std::vector<std::string> Tags;
  std::string OSVersion;
  std::string Orientation;
  std::string IP;
  std::string MAC;
  std::string GroupID;
  std::int64_t GroupRow = 0;
  std::int64_t GroupCol = 0;
  bool operator==(const Node&) const = default;
};

struct Room {
  std::string ID;
  std::string Name;
  std::int64_t WarningMinutes = 0;
  bool operator==(const Room&) const = default;
};

struct Booking {
  std::string ID;
  Instant Start;
  Instant End;
  std::string OwnerID;
  bool operator==(const Booking&) const = default;
};

// A version-1 zone of a tenant.
struct Zone {
  std::string ID;
  std::string TenantID;
  std::string Name;
  std::string ActivePlaylistID;
  std::int64_t ManifestVersion = 0;
  std::optional<model::Room> Room;
  std::vector<Booking> Bookings;
  std::string LocationID;
  std::string Type;
  bool operator==(const Zone&) const = default;
};

struct Group {
  std::string ID;
  std::string TenantID;
  std::string Name;
  std::int64_t Rows = 0;
  std::int64_t Cols = 0;
  Instant CreatedAt;
  bool operator==(const Group&) const = default;
};

// A rectangle of a version-1 screen group.
struct Slot {
  std::string ID;
  std::string TenantID;
  std::string GroupID;
  std::int64_t Row = 0;
  std::int64_t Col = 0;
  std::int64_t RowSpan = 0;
  std::int64_t ColSpan = 0;
  std::string ContentID;
  std::string PlaylistID;
  Instant CreatedAt;
  bool operator==(const Slot&) const = default;
};

struct Content {
  std::string ID;
  std::string TenantID;
  std::string Name;
  std::string Type;
  std::string Mime;
  std::string URL;
  std::string Checksum;
  std::int64_t Bytes = 0;
  double DurationSec = 0;
  Instant CreatedAt;
  std::vector<std::string> Tags;
  std::string ModerationStatus;
  std::string ModerationNote;

  // True when the moderation status is empty or "approved".
  bool Playable() const;
  bool operator==(const Content&) const = default;
};

struct PlaylistItem {
  std::string ContentID;
  double DurationSec = 0;
  std::string Fit;
  bool operator==(const PlaylistItem&) const = default;
};

struct Playlist {
  std::string ID;
  std::string TenantID;
  std::string Name;
  std::string ZoneID;
  std::vector<PlaylistItem> Items;  // written as null when empty
  Instant CreatedAt;
  Instant UpdatedAt;
  bool operator==(const Playlist&) const = default;
};

struct User {
  std::string ID;
  std::string Email;
  std::string Name;
  std::string Phone;
  std::string AuthProvider;
  std::string PasswordHash;  // not in JSON
  std::string Status;
  bool IsPlatformAdmin = false;
  Instant EmailVerifiedAt;
  bool MustChangePassword = false;
  Instant ApprovedAt;
  Instant CreatedAt;
  bool operator==(const User&) const = default;
};

struct Organization {
  std::string ID;
  std::string Name;
  std::string Plan;
  std::string Status;
  std::string Timezone;
  std::string Country;
  std::string Description;
  Instant CreatedAt;
  bool operator==(const Organization&) const = default;
};

struct Membership {
  std::string ID;
  std::string UserID;
  std::string OrgID;
  std::string Role;
  std::string Status;
  Instant CreatedAt;
  bool operator==(const Membership&) const = default;
};

struct Session {
  std::string ID;
  std::string UserID;
  Instant CreatedAt;
  Instant ExpiresAt;
  bool operator==(const Session&) const = default;
};

struct EmailVerifyToken {
  std::string Token;  // not in JSON
  std::string UserID;
  Instant ExpiresAt;
  bool operator==(const EmailVerifyToken&) const = default;
};

struct PasswordResetToken {
  std::string Token;  // not in JSON
  std::string UserID;
  Instant ExpiresAt;
  bool operator==(const PasswordResetToken&) const = default;
};

struct OrgInvite {
  std::string ID;
  std::string Token;  // not in JSON
  std::string OrgID;
  std::string Email;
  std::string Role;
  std::string InvitedBy;
  Instant ExpiresAt;
  Instant CreatedAt;
  bool operator==(const OrgInvite&) const = default;
};

struct Location {
  std::string ID;
  std::string OrgID;
  std::string Name;
  std::string Address;
  std::string City;
  std::string Country;
  std::string Timezone;
  double Lat = 0;
  double Lng = 0;
  Instant CreatedAt;
  bool operator==(const Location&) const = default;
};

struct Equipment {
  std::string ID;
  std::string OrgID;
  std::string LocationID;
  std::string ScreenID;
  std::string Kind;
  std::string Make;
  std::string Model;
  std::string Serial;
  std::string PurchaseDate;   // "YYYY-MM-DD"
  std::string WarrantyUntil;  // "YYYY-MM-DD"
  std::string Vendor;
  std::string Notes;
  Instant CreatedAt;
  bool operator==(const Equipment&) const = default;
};

struct Assignment {
  std::string ID;
  std::string OrgID;
  std::string PlaylistID;
  std::string TargetType;
  std::string TargetID;
  std::int64_t Priority = 0;
  std::vector<std::int64_t> Days;
  std::string StartTime;  // "HH:MM"
  std::string EndTime;    // "HH:MM"
  std::string StartDate;  // "YYYY-MM-DD"
  std::string EndDate;    // "YYYY-MM-DD"
  std::string StartAt;    // local "YYYY-MM-DDTHH:MM"
  std::string EndAt;      // local "YYYY-MM-DDTHH:MM"
  std::string Timezone;
  bool Paused = false;
  Instant CreatedAt;
  bool operator==(const Assignment&) const = default;
};

// JSON forms. from_json starts from the record passed in: a missing or null
// key leaves its member as it is (pass a fresh record for the zero values);
// a member of the wrong type throws json::InvalidBody.
#define VELORA_MODEL_JSON(T)                 \
  void to_json(json::Value& j, const T& r);  \
  void from_json(const json::Value& j, T& r);
VELORA_MODEL_JSON(Tenant)
VELORA_MODEL_JSON(APIKey)
VELORA_MODEL_JSON(Node)
VELORA_MODEL_JSON(Room)
VELORA_MODEL_JSON(Booking)
VELORA_MODEL_JSON(Zone)
VELORA_MODEL_JSON(Group)
VELORA_MODEL_JSON(Slot)
VELORA_MODEL_JSON(Content)
VELORA_MODEL_JSON(PlaylistItem)
VELORA_MODEL_JSON(Playlist)
VELORA_MODEL_JSON(User)
VELORA_MODEL_JSON(Organization)
VELORA_MODEL_JSON(Membership)
VELORA_MODEL_JSON(Session)
VELORA_MODEL_JSON(EmailVerifyToken)
VELORA_MODEL_JSON(PasswordResetToken)
VELORA_MODEL_JSON(OrgInvite)
VELORA_MODEL_JSON(Location)
VELORA_MODEL_JSON(Equipment)
VELORA_MODEL_JSON(Assignment)
#undef VELORA_MODEL_JSON

}  // namespace velora::model
