/*
 * Pins the exact JSON text of the model records and the rules for reading it back. The tests build
 * records by hand, turn them into text with enc and parse text with dec, so both directions run
 * through the real conversion code. One table compares whole output strings, which fixes key
 * order, omitted keys and number and time formats together; the other tests cover round trips,
 * lenient and strict reading, and time edge cases. A last test checks the playable rule of
 * Content. The tests share only constants and small helpers, so they can run in any order.
 */
#include "model/model.hpp"

#include <gtest/gtest.h>

namespace velora::model {
namespace {

// All six fractional digits are in use, so a loss of microseconds anywhere on the way to text
// would show in the expected strings.
const Instant t0 = Instant::fromUnixMicros(1'700'000'000'123'456);  // 2023-11-14T22:13:20.123456Z
// A whole second, 3600 seconds after the whole-second part of t0, which covers the form without a
// fraction.
const Instant t1 = Instant::fromUnixSeconds(1'700'003'600);         // 2023-11-14T23:13:20Z
constexpr const char* kZero = "0001-01-01T00:00:00Z";

// json::Value(r) picks up the to_json overload declared beside the record type, and json::encode
// turns the result into text. Comparing text rather than JSON values is what makes key order and
// escaping part of the check.
template <class T>
std::string enc(const T& r) {
  return json::encode(json::Value(r));
}

// T appears only in the return type, so callers have to name it, as in dec<Node>(text).
template <class T>
T dec(const std::string& text) {
  return json::decodeBody<T>(text);
}

// One row of the table: a label that is printed on failure, the text produced and the text
// expected.
struct Golden {
  const char* name;
  std::string got;
  std::string want;
};

// Sets every member of Node to something other than its default, so that no omitEmpty entry drops
// its key. A member added to Node should be set here too, or neither the filled golden text nor
// the round trip will exercise it.
Node filledNode() {
  Node n;
  n.ID = "node_1";
  n.TenantID = "t1";
  n.Key = "k";
  n.Name = "Lobby";
  n.Role = "player";
  n.ZoneID = "zone_1";
  n.Platform = "android";
  n.AppVersion = "1.0";
  // The keys are listed out of order on purpose to show the sorting: the expected text has
  // cacheLimitMB, heartbeatSec, orientation. The numbers are doubles, yet 30.0 is written as 30.
  n.Config = {{"orientation", json::Sorted("landscape")}, {"heartbeatSec", json::Sorted(30.0)}, {"cacheLimitMB", json::Sorted(512.0)}};
  n.Enabled = true;
  n.CreatedAt = t0;
  n.LastSeen = t1;
  n.Online = true;
  n.CurrentItemID = "c_1";
  n.ManifestVersion = 4;
  n.Capabilities = {{"video", json::Sorted(true)}};
  n.DeviceID = "dev";
  n.LocationID = "loc_1";
  // Every secret text in these tests contains SECRET, the word that the golden test searches for
  // in the output.
  n.ClaimToken = "SECRET-CLAIM";
  n.ClaimTokenExpiresAt = t1;
  n.FallbackCode = "ABC123";
  n.Status = "active";
  n.Manufacturer = "Acme";
  n.Serial = "S1";
  n.Resolution = "1920x1080";
  n.Tags = {"a"};
  n.OSVersion = "14";
  n.Orientation = "portrait";
  n.IP = "10.0.0.1";
  n.MAC = "aa";
  n.GroupID = "grp_1";
  n.GroupRow = 1;
  n.GroupCol = 2;
  return n;
}

// Where a type has both a filled and an empty row, the filled one shows the full key list and the
// empty one shows which keys stay when nothing is set. Zone{} loses room and bookings, for
// example, while Playlist{} keeps "items":null.
TEST(ModelJSON, GoldenFormsFilledAndEmpty) {
  // These records are filled by position, so the values follow the declaration order in the
  // structs. A member inserted in the middle of a struct shifts every value after it, and between
  // two strings the compiler would not notice.
  User u{"user_1", "ann@x.test", "Ann", "+49", "password", "SECRET-HASH", "approved", true, t1, true, t1, t0};
  Zone z{"zone_1", "t1", "Hall", "pl_1", 3, Room{"room_1", "Board", 5}, {Booking{"b1", t0, t1, "user_1"}}, "loc_1", "other"};
  Content c{"c_1", "t1", "Pic", "image", "image/png", "/assets/t1/x.png", "sha256:ab", 1024, 7.5, t0, {"x", "y"}, "blocked", "why"};
  Assignment a{"asn_1", "org_1", "pl_1", "screen", "node_1", 10, {1, 3, 5}, "08:00", "17:30", "2024-06-01",
               "2024-06-30", "2024-06-01T09:00", "2024-06-01T10:00", "Europe/Berlin", true, t0};
  Equipment e{"eq_1", "org_1", "loc_1", "node_1", "display", "Acme", "X1", "S-1", "2024-02-29", "2027-01-31", "Shop", "n", t0};

  std::vector<Golden> cases = {
      {"Tenant", enc(Tenant{"t1", "A <&> B", t0}), R"({"id":"t1","name":"A \u003c\u0026\u003e B","createdAt":"2023-11-14T22:13:20.123456Z"})"},
      {"Tenant empty", enc(Tenant{}), R"({"id":"","name":"","createdAt":"0001-01-01T00:00:00Z"})"},
      {"APIKey", enc(APIKey{"k", "t1", "admin", "pilot admin"}), R"({"key":"k","tenantId":"t1","role":"admin","label":"pilot admin"})"},
      {"Node", enc(filledNode()),
       R"({"id":"node_1","tenantId":"t1","key":"k","name":"Lobby","role":"player","zoneId":"zone_1","platform":"android",)"
       R"("appVersion":"1.0","config":{"cacheLimitMB":512,"heartbeatSec":30,"orientation":"landscape"},"enabled":true,)"
       R"("createdAt":"2023-11-14T22:13:20.123456Z","lastSeen":"2023-11-14T23:13:20Z","online":true,"currentItemId":"c_1",)"
       R"("manifestVersion":4,"capabilities":{"video":true},"deviceId":"dev","locationId":"loc_1","fallbackCode":"ABC123",)"
       R"("status":"active","manufacturer":"Acme","serial":"S1","resolution":"1920x1080","tags":["a"],"osVersion":"14",)"
       R"("orientation":"portrait","ip":"10.0.0.1","mac":"aa","groupId":"grp_1","groupRow":1,"groupCol":2})"},
      {"Node empty", enc(Node{}),
       R"({"id":"","tenantId":"","key":"","name":"","role":"","zoneId":"","enabled":false,"createdAt":"0001-01-01T00:00:00Z",)"
       R"("lastSeen":"0001-01-01T00:00:00Z","online":false,"manifestVersion":0,"status":"","groupRow":0,"groupCol":0})"},
      {"Zone", enc(z),
       R"({"id":"zone_1","tenantId":"t1","name":"Hall","activePlaylistId":"pl_1","manifestVersion":3,)"
       R"("room":{"id":"room_1","name":"Board","warningMinutes":5},)"
       R"("bookings":[{"id":"b1","start":"2023-11-14T22:13:20.123456Z","end":"2023-11-14T23:13:20Z","ownerId":"user_1"}],)"
       R"("locationId":"loc_1","type":"other"})"},
      {"Zone empty", enc(Zone{}), R"({"id":"","tenantId":"","name":"","manifestVersion":0})"},
      {"Room empty", enc(Room{}), R"({"id":"","name":""})"},
      {"Booking empty", enc(Booking{}), R"({"id":"","start":"0001-01-01T00:00:00Z","end":"0001-01-01T00:00:00Z"})"},
      {"Group", enc(Group{"grp_1", "t1", "Wall", 2, 3, t0}), R"({"id":"grp_1","tenantId":"t1","name":"Wall","rows":2,"cols":3,"createdAt":"2023-11-14T22:13:20.123456Z"})"},
      {"Slot", enc(Slot{"slot_1", "t1", "grp_1", 0, 1, 2, 1, "c_1", "pl_1", t0}),
       R"({"id":"slot_1","tenantId":"t1","groupId":"grp_1","row":0,"col":1,"rowSpan":2,"colSpan":1,"contentId":"c_1","playlistId":"pl_1","createdAt":"2023-11-14T22:13:20.123456Z"})"},
      {"Slot empty", enc(Slot{}), R"({"id":"","tenantId":"","groupId":"","row":0,"col":0,"rowSpan":0,"colSpan":0,"createdAt":"0001-01-01T00:00:00Z"})"},
      {"Content", enc(c),
       R"({"id":"c_1","tenantId":"t1","name":"Pic","type":"image","mime":"image/png","url":"/assets/t1/x.png","checksum":"sha256:ab",)"
       R"("bytes":1024,"durationSec":7.5,"createdAt":"2023-11-14T22:13:20.123456Z","tags":["x","y"],"moderationStatus":"blocked","moderationNote":"why"})"},
      {"Content empty", enc(Content{}),
       R"({"id":"","tenantId":"","name":"","type":"","mime":"","url":"","checksum":"","bytes":0,"durationSec":0,"createdAt":"0001-01-01T00:00:00Z"})"},
      {"Playlist", enc(Playlist{"pl_1", "t1", "Morning", "zone_1", {{"c_1", 10, "cover"}, {"c_2", 0, ""}}, t0, t1}),
       R"({"id":"pl_1","tenantId":"t1","name":"Morning","zoneId":"zone_1","items":[{"contentId":"c_1","durationSec":10,"fit":"cover"},{"contentId":"c_2"}],)"
       R"("createdAt":"2023-11-14T22:13:20.123456Z","updatedAt":"2023-11-14T23:13:20Z"})"},
      {"Playlist empty", enc(Playlist{}),
       R"({"id":"","tenantId":"","name":"","zoneId":"","items":null,"createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})"},
      {"User", enc(u),
       R"({"id":"user_1","email":"ann@x.test","name":"Ann","phone":"+49","authProvider":"password","status":"approved","isPlatformAdmin":true,)"
       R"("emailVerifiedAt":"2023-11-14T23:13:20Z","mustChangePassword":true,"approvedAt":"2023-11-14T23:13:20Z","createdAt":"2023-11-14T22:13:20.123456Z"})"},
      {"User empty", enc(User{}),
       R"({"id":"","email":"","authProvider":"","status":"","isPlatformAdmin":false,"emailVerifiedAt":"0001-01-01T00:00:00Z",)"
       R"("mustChangePassword":false,"approvedAt":"0001-01-01T00:00:00Z","createdAt":"0001-01-01T00:00:00Z"})"},
      {"Organization", enc(Organization{"org_1", "Acme", "pilot", "approved", "UTC", "DE", "Signs", t0}),
       R"({"id":"org_1","name":"Acme","plan":"pilot","status":"approved","timezone":"UTC","country":"DE","description":"Signs","createdAt":"2023-11-14T22:13:20.123456Z"})"},
      {"Organization empty", enc(Organization{}),
       R"({"id":"","name":"","plan":"","status":"","timezone":"","country":"","description":"","createdAt":"0001-01-01T00:00:00Z"})"},
      {"Membership", enc(Membership{"mem_1", "user_1", "org_1", "admin", "pending", t0}),
       R"({"id":"mem_1","userId":"user_1","orgId":"org_1","role":"admin","status":"pending","createdAt":"2023-11-14T22:13:20.123456Z"})"},
      {"Session", enc(Session{"sess", "user_1", t0, t1}),
       R"({"id":"sess","userId":"user_1","createdAt":"2023-11-14T22:13:20.123456Z","expiresAt":"2023-11-14T23:13:20Z"})"},
      {"EmailVerifyToken", enc(EmailVerifyToken{"SECRET-TOKEN", "user_1", t1}), R"({"userId":"user_1","expiresAt":"2023-11-14T23:13:20Z"})"},
      {"PasswordResetToken", enc(PasswordResetToken{"SECRET-TOKEN", "user_1", t1}), R"({"userId":"user_1","expiresAt":"2023-11-14T23:13:20Z"})"},
      {"OrgInvite", enc(OrgInvite{"invite_1", "SECRET-TOKEN", "org_1", "bob@x.test", "editor", "user_1", t1, t0}),
       R"({"id":"invite_1","orgId":"org_1","email":"bob@x.test","role":"editor","invitedBy":"user_1","expiresAt":"2023-11-14T23:13:20Z","createdAt":"2023-11-14T22:13:20.123456Z"})"},
      {"Location", enc(Location{"loc_1", "org_1", "HQ", "Main St", "Berlin", "DE", "Europe/Berlin", 52.52, 13.405, t0}),
       R"({"id":"loc_1","orgId":"org_1","name":"HQ","address":"Main St","city":"Berlin","country":"DE","timezone":"Europe/Berlin","lat":52.52,"lng":13.405,"createdAt":"2023-11-14T22:13:20.123456Z"})"},
      {"Location empty", enc(Location{}), R"({"id":"","orgId":"","name":"","timezone":"","createdAt":"0001-01-01T00:00:00Z"})"},
      {"Equipment", enc(e),
       R"({"id":"eq_1","orgId":"org_1","locationId":"loc_1","screenId":"node_1","kind":"display","make":"Acme","model":"X1","serial":"S-1",)"
       R"("purchaseDate":"2024-02-29","warrantyUntil":"2027-01-31","vendor":"Shop","notes":"n","createdAt":"2023-11-14T22:13:20.123456Z"})"},
      {"Equipment empty", enc(Equipment{}), R"({"id":"","orgId":"","kind":"","createdAt":"0001-01-01T00:00:00Z"})"},
      {"Assignment", enc(a),
       R"({"id":"asn_1","orgId":"org_1","playlistId":"pl_1","targetType":"screen","targetId":"node_1","priority":10,"days":[1,3,5],)"
       R"("startTime":"08:00","endTime":"17:30","startDate":"2024-06-01","endDate":"2024-06-30","startAt":"2024-06-01T09:00",)"
       R"("endAt":"2024-06-01T10:00","timezone":"Europe/Berlin","paused":true,"createdAt":"2023-11-14T22:13:20.123456Z"})"},
      {"Assignment unscheduled", enc(Assignment{"asn_1", "org_1", "pl_1", "org", "org_1", 0}),
       R"({"id":"asn_1","orgId":"org_1","playlistId":"pl_1","targetType":"org","targetId":"org_1","priority":0,"createdAt":"0001-01-01T00:00:00Z"})"},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports every row
  // that differs.
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
    // Stays useful when an expected text is updated along with the code: a secret that slipped
    // into both strings would pass the comparison above but fail here.
    EXPECT_EQ(c.got.find("SECRET"), std::string::npos) << c.name;
  }
}

// Shows that the members without a JSON form are the only loss in a round trip.
TEST(ModelJSON, ReadingBackGivesTheRecordWithoutItsSecrets) {
  Node n = filledNode();
  Node back = dec<Node>(enc(n));
  EXPECT_EQ(back.ClaimToken, "");
  EXPECT_TRUE(back.ClaimTokenExpiresAt.isZero());
  // Putting the two secret members back lets the defaulted operator== compare all the remaining
  // members at once, so a newly added member that is missing from the JSON table is noticed as
  // soon as filledNode sets it.
  back.ClaimToken = n.ClaimToken;
  back.ClaimTokenExpiresAt = n.ClaimTokenExpiresAt;
  EXPECT_EQ(back, n);

  // Name and phone are empty and two instants are unset. The empty strings are left out of the
  // text, the instants are written as the zero text, and all four must return to their defaults.
  User u{"user_1", "ann@x.test", "", "", "password", "SECRET-HASH", "pending", false, {}, false, {}, t0};
  User ub = dec<User>(enc(u));
  EXPECT_EQ(ub.PasswordHash, "");
  EXPECT_TRUE(ub.EmailVerifiedAt.isZero());  // the zero instant's text reads back unset
  ub.PasswordHash = u.PasswordHash;
  EXPECT_EQ(ub, u);

  // The room has no warning minutes and the zone has no bookings. The room must still come back as
  // present, since omission depends on the optional being unset and not on the contents of the
  // room.
  Zone z{"zone_1", "t1", "Hall", "", 0, Room{"r", "Room", 0}, {}, "", ""};
  EXPECT_EQ(dec<Zone>(enc(z)), z);
  // Day 0 has to survive: an empty list is omitted, but a zero inside a list is an ordinary
  // element.
  Assignment a{"asn_1", "org_1", "pl_1", "screen", "node_1", 3, {0, 6}};
  EXPECT_EQ(dec<Assignment>(enc(a)), a);
}

// Covers the lenient side of reading: unknown keys, null values, time offsets and integers where
// floats are held.
TEST(ModelJSON, ReadingIgnoresExtraKeysNullsAndWidensNumbers) {
  Tenant t = dec<Tenant>(R"({"id":"t1","name":null,"extra":{"deep":[1,2]},"createdAt":"2023-11-14T22:13:20.5+01:00"})");
  EXPECT_EQ(t.ID, "t1");
  EXPECT_EQ(t.Name, "");
  // 22:13:20.5 at offset +01:00 is 21:13:20.5 UTC, one hour before 1'700'000'000 plus the half
  // second: 1'699'996'400 seconds and 500'000 microseconds.
  EXPECT_EQ(t.CreatedAt, Instant::fromUnixMicros(1'699'996'400'500'000));

  // Config numbers become floats at every depth; nested keys come out sorted.
  Node n = dec<Node>(R"({"config":{"z":{"b":1,"a":[2,3.5]},"y":12345678901234}})");
  // The text holds an integer here. It lies below 2^53, so the double keeps it exactly and the
  // output below can repeat all its digits.
  EXPECT_TRUE(n.Config.at("y").is_number_float());
  EXPECT_TRUE(n.Config.at("z").at("b").is_number_float());
  EXPECT_TRUE(n.Config.at("z").at("a").at(0).is_number_float());
  // The input has z before y and b before a; the output has both pairs sorted. The config follows
  // zoneId with the empty platform and appVersion left out, so it falls well within the first 200
  // characters.
  EXPECT_EQ(enc(n).substr(0, 200).find(R"("config":{"y":12345678901234,"z":{"a":[2,3.5],"b":1}})") != std::string::npos, true) << enc(n);

  // Floats: shortest form, no ".0", exponent only at the extremes.
  Location l;
  // Large enough for the exponent form, which is written with an explicit plus sign.
  l.Lat = 1e21;
  // The sum is not the double nearest to 0.3, so the shortest text that reads back to the same
  // value needs 17 significant digits.
  l.Lng = 0.1 + 0.2;
  EXPECT_NE(enc(l).find(R"("lat":1e+21,"lng":0.30000000000000004)"), std::string::npos) << enc(l);
}

// The strict counterpart to the test above: a value that is present but of the wrong kind must
// fail rather than be skipped or converted.
TEST(ModelJSON, WrongTypesAreInvalidBodies) {
  // Each text breaks one rule: a number for a string, a string for a bool, text that is no
  // instant, a number for an instant, an array for a free object, a string for a list, a fraction
  // for an integer, and a body that is not an object.
  const char* bad[] = {
      R"({"id":5})",
      R"({"enabled":"yes"})",
      R"({"createdAt":"yesterday"})",
      R"({"createdAt":12})",
      R"({"config":[1]})",
      R"({"tags":"a"})",
      R"({"groupRow":1.5})",
      R"([])",
  };
  // The exception type matters: a plain nlohmann error escaping from the reader would fail this
  // check just as no error would.
  for (const char* b : bad) EXPECT_THROW(dec<Node>(b), json::InvalidBody) << b;
  // The same error type has to come out of nested records, both for an optional record and for an
  // element inside a list.
  EXPECT_THROW(dec<Zone>(R"({"room":"r"})"), json::InvalidBody);
  EXPECT_THROW(dec<Zone>(R"({"bookings":[{"start":"x"}]})"), json::InvalidBody);
}

TEST(ModelJSON, InstantsAndInvalidText) {
  // 100'000 microseconds are written as .1, without trailing zeros. Second 0 is a real instant in
  // 1970 and differs from the unset one, which is in year 1.
  Session s{"s", "u", Instant::fromUnixMicros(1'700'000'000'100'000), Instant::fromUnixSeconds(0)};
  EXPECT_EQ(enc(s), R"({"id":"s","userId":"u","createdAt":"2023-11-14T22:13:20.1Z","expiresAt":"1970-01-01T00:00:00Z"})");
  // Invalid UTF-8 is written as U+FFFD, never an error.
  EXPECT_EQ(enc(Tenant{"t", "a\xff", {}}), std::string(R"({"id":"t","name":"a\ufffd","createdAt":")") + kZero + R"("})");
}

TEST(ModelContent, Playable) {
  // The first element spells out std::pair so that the element type of the list can be deduced;
  // the braced entries after it convert to that type. "Approved" with a capital letter guards the
  // case-sensitive comparison.
  for (auto [status, playable] : {std::pair{"", true}, {"approved", true}, {"pending", false}, {"blocked", false}, {"Approved", false}}) {
    Content c;
    c.ModerationStatus = status;
    EXPECT_EQ(c.Playable(), playable) << status;
  }
}

}  // namespace
}  // namespace velora::model
