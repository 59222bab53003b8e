// The contract tests of the Store interface; instantiated per implementation
// (see store_contract.hpp).
#include "store/store_contract.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <thread>
#include <vector>

#include "testing/timing.hpp"

namespace velora::store {
namespace {

using model::Instant;

// Takes microseconds since the Unix epoch, so plain digits can be compared with t0:
// 1'700'003'600'123'456 is t0 plus 3,600 seconds, one hour.
Instant at(std::int64_t unixMicros) { return Instant::fromUnixMicros(unixMicros); }
// The last six digits are not zero on purpose: a store that kept times only to the second or
// millisecond would read back 1'700'000'000 s without the full 123,456 microseconds, and the
// whole-record comparisons below would fail.
const Instant t0 = at(1'700'000'000'123'456);

std::string encoded(const json::Value& v) { return json::encode(v); }

// Keeps the order of the list, so comparing the result with a literal vector checks the ordering
// as well as which records were found. Where no order is promised, the caller has to sort first.
template <class T>
std::vector<std::string> ids(const List<T>& l) {
  std::vector<std::string> out;
  for (const auto& e : l) out.push_back(e.ID);
  return out;
}

// Runs the call through attempt() and drops the value and the error, leaving ErrorKind::None when
// nothing was thrown. Works for calls that return a record and for those that return nothing,
// since attempt() handles both.
template <class F>
ErrorKind kindOf(F&& f) {
  return attempt(std::forward<F>(f)).kind;
}

// Parents that the records of a test name.
void tenant(Store& s, const std::string& id) { s.CreateTenant({id, "Tenant " + id, t0}); }

// Leaves EmailVerifiedAt and ApprovedAt at zero and both flags unset, so a test sets only what it
// is about. The e-mail is a parameter because addresses must be unique within a store, while the
// hash follows from the ID: user_1 gets "hash-user_1".
model::User user(const std::string& id, const std::string& email) {
  model::User u;
  u.ID = id;
  u.Email = email;
  u.Name = "Name of " + id;
  u.AuthProvider = "password";
  u.PasswordHash = "hash-" + id;
  u.Status = "approved";
  u.CreatedAt = t0;
  return u;
}

// Positional initialisation: the values follow the declaration order of model::Organization, so a
// field added in the middle of that type shifts them.
model::Organization org(const std::string& id, const std::string& status = "approved") {
  return {id, "Org " + id, "pilot", status, "UTC", "DE", "what it does", t0};
}

// Leaves the zone, group, location, device ID and claim empty. A test that looks a screen up by
// device ID or claim token must set that field itself.
model::Node node(const std::string& tenantID, const std::string& id) {
  model::Node n;
  n.ID = id;
  n.TenantID = tenantID;
  n.Key = "key-" + id;
  n.Name = "Screen " + id;
  n.Status = "active";
  n.Enabled = true;
  n.CreatedAt = t0;
  return n;
}

// Each assignment made here targets the screen node_1 and the playlist pl_1, though the tests that
// use it store neither. An assignment therefore has to be accepted on the strength of its
// organisation alone.
model::Assignment assignment(const std::string& id, const std::string& orgID, std::int64_t priority) {
  model::Assignment a;
  a.ID = id;
  a.OrgID = orgID;
  a.PlaylistID = "pl_1";
  a.TargetType = "screen";
  a.TargetID = "node_1";
  a.Priority = priority;
  a.CreatedAt = t0;
  return a;
}

// ---- not found and absent lists ----

TEST_P(StoreContract, ReadsOfMissingRecordsAreNotFoundWithTheEmptyRecord) {
  // The parents are stored so that the pair and tenant lookups miss for the right reason: user_1
  // and org_1 both exist but have no membership, and node_1 exists but belongs to t1, not to the
  // t2 that asks.
  auto& s = store();
  tenant(s, "t1");
  s.CreateUser(user("user_1", "a@x.test"));
  s.CreateOrg(org("org_1"));
  s.UpsertNode(node("t1", "node_1"));

  // Each case: the call must throw NotFound, and attempt() must hand back the
  // empty record.
  std::vector<std::pair<const char*, std::function<bool()>>> cases = {
      {"GetAPIKey", [&] { auto r = attempt([&] { return s.GetAPIKey("nokey"); }); return r.kind == ErrorKind::NotFound && r.value == model::APIKey{}; }},
      {"GetAssignment", [&] { auto r = attempt([&] { return s.GetAssignment("asn_x"); }); return r.kind == ErrorKind::NotFound && r.value == model::Assignment{}; }},
      {"GetContent", [&] { auto r = attempt([&] { return s.GetContent("t1", "c_x"); }); return r.kind == ErrorKind::NotFound && r.value == model::Content{}; }},
      {"GetEmailVerifyToken", [&] { auto r = attempt([&] { return s.GetEmailVerifyToken("tok"); }); return r.kind == ErrorKind::NotFound && r.value == model::EmailVerifyToken{}; }},
      {"GetEquipment", [&] { auto r = attempt([&] { return s.GetEquipment("eq_x"); }); return r.kind == ErrorKind::NotFound && r.value == model::Equipment{}; }},
      {"GetGroup", [&] { auto r = attempt([&] { return s.GetGroup("t1", "grp_x"); }); return r.kind == ErrorKind::NotFound && r.value == model::Group{}; }},
      {"GetLocation", [&] { auto r = attempt([&] { return s.GetLocation("loc_x"); }); return r.kind == ErrorKind::NotFound && r.value == model::Location{}; }},
      {"GetMembership", [&] { auto r = attempt([&] { return s.GetMembership("mem_x"); }); return r.kind == ErrorKind::NotFound && r.value == model::Membership{}; }},
      {"GetMembershipByUserOrg", [&] { auto r = attempt([&] { return s.GetMembershipByUserOrg("user_1", "org_1"); }); return r.kind == ErrorKind::NotFound && r.value == model::Membership{}; }},
      {"GetNode other tenant", [&] { auto r = attempt([&] { return s.GetNode("t2", "node_1"); }); return r.kind == ErrorKind::NotFound && r.value == model::Node{}; }},
      {"GetNodeByClaimToken", [&] { auto r = attempt([&] { return s.GetNodeByClaimToken("claim"); }); return r.kind == ErrorKind::NotFound && r.value == model::Node{}; }},
      {"GetNodeByDeviceID", [&] { auto r = attempt([&] { return s.GetNodeByDeviceID("dev"); }); return r.kind == ErrorKind::NotFound && r.value == model::Node{}; }},
      {"GetNodeByID", [&] { auto r = attempt([&] { return s.GetNodeByID("node_x"); }); return r.kind == ErrorKind::NotFound && r.value == model::Node{}; }},
      {"GetOrg", [&] { auto r = attempt([&] { return s.GetOrg("org_x"); }); return r.kind == ErrorKind::NotFound && r.value == model::Organization{}; }},
      {"GetOrgInviteByToken", [&] { auto r = attempt([&] { return s.GetOrgInviteByToken("tok"); }); return r.kind == ErrorKind::NotFound && r.value == model::OrgInvite{}; }},
      {"GetPasswordResetToken", [&] { auto r = attempt([&] { return s.GetPasswordResetToken("tok"); }); return r.kind == ErrorKind::NotFound && r.value == model::PasswordResetToken{}; }},
      {"GetPlaylist", [&] { auto r = attempt([&] { return s.GetPlaylist("t1", "pl_x"); }); return r.kind == ErrorKind::NotFound && r.value == model::Playlist{}; }},
      {"GetSession", [&] { auto r = attempt([&] { return s.GetSession("sess"); }); return r.kind == ErrorKind::NotFound && r.value == model::Session{}; }},
      {"GetTenant", [&] { auto r = attempt([&] { return s.GetTenant("t_x"); }); return r.kind == ErrorKind::NotFound && r.value == model::Tenant{}; }},
      {"GetUser", [&] { auto r = attempt([&] { return s.GetUser("user_x"); }); return r.kind == ErrorKind::NotFound && r.value == model::User{}; }},
      {"GetUserByEmail", [&] { auto r = attempt([&] { return s.GetUserByEmail("b@x.test"); }); return r.kind == ErrorKind::NotFound && r.value == model::User{}; }},
      {"GetZone", [&] { auto r = attempt([&] { return s.GetZone("t1", "zone_x"); }); return r.kind == ErrorKind::NotFound && r.value == model::Zone{}; }},
  };
  // The case name goes into the failure message, as all the checks share this one line. EXPECT
  // rather than ASSERT lets the remaining cases run after one has failed.
  for (auto& [name, check] : cases) EXPECT_TRUE(check()) << name;

  // The error is NotFound itself, with its text.
  try {
    // Called without attempt(), which would reduce the error to its kind. Catching by type shows
    // that NotFound arrives as itself: an error wrapped around it would pass this handler and fail
    // the test.
    s.GetTenant("t_x");
    ADD_FAILURE() << "no error";
  } catch (const NotFound& e) {
    EXPECT_STREQ(e.what(), "not found");
  }
}

// An empty std::vector would normally encode as []. The List type has its own to_json that writes
// null instead, and these cases check that each list operation really hands its result back in a
// form that does so.
TEST_P(StoreContract, ListsThatFindNothingAreAbsentAndEncodeAsNull) {
  auto& s = store();
  tenant(s, "t1");
  s.CreateOrg(org("org_1"));
  s.CreateUser(user("user_1", "a@x.test"));
  // Several filters name things that were never stored, such as the group grp_1 and the screen
  // node_1. A list operation answers those with an empty list and not with NotFound.
  std::vector<std::pair<const char*, std::function<json::Value()>>> lists = {
      {"ListAssignmentsByOrg", [&] { return json::Value(s.ListAssignmentsByOrg("org_1")); }},
      {"ListAssignmentsForTarget", [&] { return json::Value(s.ListAssignmentsForTarget("screen", "node_1")); }},
      {"ListContent", [&] { return json::Value(s.ListContent("t1")); }},
      {"ListEquipmentByOrg", [&] { return json::Value(s.ListEquipmentByOrg("org_1")); }},
      {"ListGroups", [&] { return json::Value(s.ListGroups("t1")); }},
      {"ListLocationsByOrg", [&] { return json::Value(s.ListLocationsByOrg("org_1")); }},
      {"ListMembershipsByOrg", [&] { return json::Value(s.ListMembershipsByOrg("org_1", "")); }},
      {"ListMembershipsByUser", [&] { return json::Value(s.ListMembershipsByUser("user_1")); }},
      {"ListNodes", [&] { return json::Value(s.ListNodes("t1")); }},
      {"ListOrgInvitesByOrg", [&] { return json::Value(s.ListOrgInvitesByOrg("org_1")); }},
      {"ListOrgs rejected", [&] { return json::Value(s.ListOrgs("rejected")); }},
      {"ListPlaylists", [&] { return json::Value(s.ListPlaylists("t1")); }},
      {"ListSlots", [&] { return json::Value(s.ListSlots("t1", "grp_1")); }},
      {"ListUsers suspended", [&] { return json::Value(s.ListUsers("suspended")); }},
      {"ListZones", [&] { return json::Value(s.ListZones("t1")); }},
  };
  for (auto& [name, list] : lists) EXPECT_EQ(encoded(list()), "null") << name;
}

// ---- tenants and API keys ----

TEST_P(StoreContract, TenantsAndIsEmpty) {
  auto& s = store();
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_TRUE(s.ListTenants().empty());
  // The first tenant is enough to end the empty state; no user or organisation is needed.
  s.CreateTenant({"t2", "Second", t0});
  EXPECT_FALSE(s.IsEmpty());
  s.CreateTenant({"t1", "First", t0});
  // A repeated tenant ID is neither refused nor stored twice: the call rewrites the record. The
  // later creation time passed here shows which of the two times the store keeps.
  s.CreateTenant({"t1", "First renamed", at(1'800'000'000'000'000)});

  auto got = s.GetTenant("t1");
  EXPECT_EQ(got.Name, "First renamed");
  EXPECT_EQ(got.CreatedAt, traits().upsertKeepsFirstCreatedAt ? t0 : at(1'800'000'000'000'000));

  auto all = ids(s.ListTenants());
  std::sort(all.begin(), all.end());  // no order is promised
  EXPECT_EQ(all, (std::vector<std::string>{"t1", "t2"}));
}

TEST_P(StoreContract, APIKeysAreReplacedByKeyText) {
  auto& s = store();
  tenant(s, "t1");
  tenant(s, "t2");
  s.CreateAPIKey({"k1", "t1", "admin", "pilot admin"});
  // The same key text with another tenant, role and label. Both tenants have to exist first,
  // because a store that checks references would refuse the key otherwise.
  s.CreateAPIKey({"k1", "t2", "viewer", "read only"});
  // Comparing the whole record shows that nothing of the first key is left, neither its tenant t1
  // nor its role.
  EXPECT_EQ(s.GetAPIKey("k1"), (model::APIKey{"k1", "t2", "viewer", "read only"}));
}

// ---- nodes ----

TEST_P(StoreContract, NodeRoundTripWithEveryField) {
  auto& s = store();
  tenant(s, "t1");
  // The fields set below differ from their defaults, so a column that is forgotten or swapped with
  // another shows up in the comparison. A field added to model::Node is covered only once it is
  // given a value here too.
  model::Node n = node("t1", "node_1");
  n.Role = "lobby";
  // No zone, location or group with the IDs used in this test is stored. The names a screen
  // carries for them are kept as plain text, and the write must not fail for want of the record.
  n.ZoneID = "zone_1";
  n.Platform = "android";
  n.AppVersion = "1.2.3";
  // The free objects mix text, numbers, booleans and a nested array, so each kind of JSON value
  // has to survive the round trip with its type.
  n.Config = {{"orientation", json::Sorted("landscape")}, {"cacheLimitMB", json::Sorted(512.0)}};
  n.LastSeen = at(1'700'000'100'000'001);
  n.Online = true;
  n.CurrentItemID = "c_1";
  n.ManifestVersion = 7;
  n.Capabilities = {{"video", json::Sorted(true)}, {"codecs", json::Sorted::array({"h264", "vp9"})}};
  n.DeviceID = "dev-1";
  n.LocationID = "loc_1";
  n.ClaimToken = "claim-1";
  n.ClaimTokenExpiresAt = at(1'700'000'900'000'000);
  n.FallbackCode = "ABC123";
  n.Manufacturer = "Acme";
  n.Serial = "S1";
  n.Resolution = "1920x1080";
  n.Tags = {"a", "b"};
  n.OSVersion = "14";
  n.Orientation = "portrait";
  n.IP = "10.0.0.2";
  n.MAC = "aa:bb";
  n.GroupID = "grp_1";
  n.GroupRow = 1;
  n.GroupCol = 2;
  s.UpsertNode(n);

  EXPECT_EQ(s.GetNode("t1", "node_1"), n);
  // These lookups pass no tenant, yet must give the same full record, TenantID included, as the
  // lookup within t1.
  EXPECT_EQ(s.GetNodeByID("node_1"), n);
  EXPECT_EQ(s.GetNodeByDeviceID("dev-1"), n);
  // The claim's expiry is not looked at.
  EXPECT_EQ(s.GetNodeByClaimToken("claim-1"), n);

  // Written again without a claim: the claim is gone.
  model::Node claimed = n;
  // The three claim fields are cleared together. An upsert writes the record whole, so empty
  // values must overwrite the stored ones instead of meaning "leave as it is".
  claimed.ClaimToken.clear();
  claimed.ClaimTokenExpiresAt = Instant{};
  claimed.FallbackCode.clear();
  s.UpsertNode(claimed);
  // The token must stop finding the screen at once. A store that keeps an index by token has to
  // drop the old entry when the screen is rewritten, not only when it is deleted.
  EXPECT_EQ(kindOf([&] { return s.GetNodeByClaimToken("claim-1"); }), ErrorKind::NotFound);
  EXPECT_EQ(s.GetNode("t1", "node_1"), claimed);
}

// Free objects of any width are written and read in time linear in their
// size, and a write of something else after them stays quick (the JSON
// store rewrites its whole file on each one, so there it costs what the
// wide write did). Costs are the process's CPU time, which a busy machine
// does not inflate; a quadratic path takes minutes here at 200,000.
TEST_P(StoreContract, WideFreeObjectsCostLinearTime) {
  using std::chrono::milliseconds;
  auto ms = [](std::chrono::nanoseconds d) { return std::chrono::duration_cast<milliseconds>(d).count(); };
  // The bound for the small write that follows each wide one. The JSON file store gets 500 ms
  // because that write puts the wide node into the file again; other stores get 100 ms.
  const auto later = testing::timeBound(milliseconds(traits().name == "MemStore" ? 500 : 100));
  auto& s = store();
  tenant(s, "t1");
  // The same one-second bound holds for each width. At 200,000 members a linear path takes some
  // 200,000 steps and a quadratic one 40,000,000,000, so no finer measurement is needed to tell
  // them apart.
  for (int width : {10000, 100000, 200000}) {
    SCOPED_TRACE(std::to_string(width) + " members");
    // The node ID stays the same from round to round, so each round replaces the object of the
    // round before and the store never holds more than one wide node.
    model::Node n = node("t1", "node_wide");
    // Keys of mixed length: PostgreSQL hands them back in an order of its own.
    for (int i = 0; i < width; ++i) n.Config.emplace(std::string("k").append(std::to_string(i)), json::Sorted(double(i)));
    auto start = testing::processCPUTime();
    s.UpsertNode(n);
    auto took = testing::processCPUTime() - start;
    EXPECT_LT(took, testing::timeBound(std::chrono::seconds(1))) << "written in " << ms(took) << " ms";
    start = testing::processCPUTime();
    // The comparison runs inside the measured span, so equality of two wide objects has to be
    // linear as well. It must also not depend on the order in which the members come back.
    EXPECT_EQ(s.GetNode("t1", "node_wide"), n);
    took = testing::processCPUTime() - start;
    EXPECT_LT(took, testing::timeBound(std::chrono::seconds(1))) << "read in " << ms(took) << " ms";
    start = testing::processCPUTime();
    // The width is part of the ID, so this is a new tenant in each round and not a rewrite of the
    // last one.
    s.CreateTenant({"t_after_" + std::to_string(width), "After", t0});
    took = testing::processCPUTime() - start;
    EXPECT_LT(took, later) << "a later write in " << ms(took) << " ms";
  }
}

TEST_P(StoreContract, NodesAreScopedByTenantAndListedByID) {
  auto& s = store();
  tenant(s, "t1");
  tenant(s, "t2");
  s.UpsertNode(node("t1", "node_b"));
  s.UpsertNode(node("t1", "node_a"));
  s.UpsertNode(node("t2", "node_c"));
  // A screen may have no tenant at all. Even a store that checks references must accept the empty
  // TenantID, which here stands for "none" and not for a missing tenant.
  model::Node unclaimed = node("", "node_u");
  unclaimed.DeviceID = "dev-u";
  unclaimed.Status = "unclaimed";
  s.UpsertNode(unclaimed);

  // node_b was written first, so the result shows ordering by ID and not by time of writing. The
  // screens of t2 and of no tenant must not appear.
  EXPECT_EQ(ids(s.ListNodes("t1")), (std::vector<std::string>{"node_a", "node_b"}));
  // The screen exists, but under t1. A wrong tenant is answered exactly like a missing record.
  EXPECT_EQ(kindOf([&] { return s.GetNode("t2", "node_a"); }), ErrorKind::NotFound);
  EXPECT_EQ(s.GetNodeByID("node_c").TenantID, "t2");
  // An empty tenant works as a key of its own here and finds the screen that has none.
  EXPECT_EQ(s.GetNode("", "node_u"), unclaimed);
  EXPECT_EQ(s.GetNodeByDeviceID("dev-u"), unclaimed);

  // A second write replaces every field.
  model::Node again = node("t1", "node_a");
  again.Name = "Renamed";
  again.Enabled = false;
  // The only field of this rewrite on which the stores may differ; the name and the enabled flag
  // must change in both.
  again.CreatedAt = at(1'800'000'000'000'000);
  s.UpsertNode(again);
  auto got = s.GetNode("t1", "node_a");
  EXPECT_EQ(got.Name, "Renamed");
  EXPECT_FALSE(got.Enabled);
  EXPECT_EQ(got.CreatedAt, traits().upsertKeepsFirstCreatedAt ? t0 : again.CreatedAt);

  // Deletes are silent.
  EXPECT_NO_THROW(s.DeleteNode("t1", "node_missing"));
  EXPECT_NO_THROW(s.DeleteNode("t2", "node_a"));  // wrong tenant: nothing happens
  // Reads the record back after the delete under the wrong tenant, since that delete reports
  // nothing and could otherwise have removed it unnoticed.
  EXPECT_EQ(s.GetNode("t1", "node_a").Name, "Renamed");
  s.DeleteNode("t1", "node_a");
  EXPECT_EQ(ids(s.ListNodes("t1")), (std::vector<std::string>{"node_b"}));
}

// The second write must succeed in either store. What differs is whether the copy under t1 remains
// beside the new one or has moved to t2 with the write.
TEST_P(StoreContract, NodeWrittenUnderASecondTenant) {
  auto& s = store();
  tenant(s, "t1");
  tenant(s, "t2");
  s.UpsertNode(node("t1", "node_1"));
  s.UpsertNode(node("t2", "node_1"));
  EXPECT_EQ(s.GetNode("t2", "node_1").TenantID, "t2");
  // Compares success with the flag, so both outcomes are checked: a store said to keep one copy
  // fails if the old one is still found.
  EXPECT_EQ(attempt([&] { return s.GetNode("t1", "node_1"); }).ok(), traits().nodePerTenantKey);
}

// ---- zones ----

TEST_P(StoreContract, Zones) {
  auto& s = store();
  tenant(s, "t1");
  // Fills each part of a zone, the optional room and a booking included. The booking ends at
  // 1'700'003'600'123'456, one hour after it starts at t0, and both ends must keep their
  // microseconds.
  model::Zone z{"zone_b", "t1", "Lobby", "pl_1", 3, model::Room{"room_1", "Boardroom", 5},
                {model::Booking{"b1", t0, at(1'700'003'600'123'456), "user_1"}}, "loc_1", "lobby"};
  s.UpsertZone(z);
  EXPECT_EQ(s.GetZone("t1", "zone_b"), z);

  // Only ID, tenant and name are given. The absent room must come back absent and not as a room
  // with empty fields, which is why the check below asks has_value().
  model::Zone plain{"zone_a", "t1", "Hall"};
  s.UpsertZone(plain);
  auto got = s.GetZone("t1", "zone_a");
  EXPECT_FALSE(got.Room.has_value());
  EXPECT_TRUE(got.Bookings.empty());
  EXPECT_EQ(got.Type, traits().zoneEmptyTypeAsOther ? "other" : "");

  // zone_b was written before zone_a, so this order can come only from sorting by ID.
  EXPECT_EQ(ids(s.ListZones("t1")), (std::vector<std::string>{"zone_a", "zone_b"}));
  EXPECT_NO_THROW(s.DeleteZone("t1", "zone_missing"));
  s.DeleteZone("t1", "zone_a");
  EXPECT_EQ(ids(s.ListZones("t1")), (std::vector<std::string>{"zone_b"}));
}

// Zone IDs are unique across tenants, unlike node IDs, which one of the stores keeps per tenant.
// The refusal must leave the owner's zone untouched and create nothing for the other tenant.
TEST_P(StoreContract, AZoneIDIsHeldByOneTenant) {
  auto& s = store();
  tenant(s, "t1");
  tenant(s, "t2");
  model::Zone mine{"zone_1", "t1", "Lobby", "pl_1", 4};
  // The type is set because an empty one may read back as "other", and the whole-record comparison
  // below would then fail for a reason this test is not about.
  mine.Type = "lobby";
  s.UpsertZone(mine);
  model::Zone theirs{"zone_1", "t2", "Taken over", "", 9};
  // The refusal depends on who owns the stored zone, not on the ID being taken: the owner's own
  // rewrite of the same ID further down succeeds.
  EXPECT_EQ(kindOf([&] { s.UpsertZone(theirs); }), ErrorKind::AlreadyExists);
  EXPECT_EQ(s.GetZone("t1", "zone_1"), mine);
  EXPECT_EQ(kindOf([&] { return s.GetZone("t2", "zone_1"); }), ErrorKind::NotFound);
  EXPECT_EQ(s.ListZones("t2").size(), 0u);
  // The owner still rewrites it, and once it is gone the ID is free.
  mine.Name = "Renamed";
  s.UpsertZone(mine);
  EXPECT_EQ(s.GetZone("t1", "zone_1").Name, "Renamed");
  s.DeleteZone("t1", "zone_1");
  // The very write that was refused above now goes through, so the refusal left no lasting mark on
  // the ID.
  s.UpsertZone(theirs);
  EXPECT_EQ(s.GetZone("t2", "zone_1").Name, "Taken over");
}

TEST_P(StoreContract, ConcurrentPublishesOfOneZoneEachGetAVersion) {
  auto& s = store();
  tenant(s, "t1");
  tenant(s, "t2");
  // Starts at version 7 with location and type set, so the first publish has something to keep: it
  // must give version 8 and leave those fields as they are.
  model::Zone z{"zone_1", "t1", "Lobby", "pl_old", 7, std::nullopt, {}, "loc_1", "lobby"};
  s.UpsertZone(z);
  // One publish: the playlist and the next version, every other field kept.
  auto one = s.PublishZone("t1", "zone_1", "pl_a");
  z.ActivePlaylistID = "pl_a";
  z.ManifestVersion = 8;
  // PublishZone returns the zone as it stands after the publish, so a caller learns its version
  // without a second read, which might already see a later publish.
  EXPECT_EQ(one, z);
  EXPECT_EQ(s.GetZone("t1", "zone_1"), z);
  // An empty playlist clears the zone's; another tenant's or a missing zone
  // is not found and changes nothing.
  EXPECT_EQ(s.PublishZone("t1", "zone_1", "").ActivePlaylistID, "");
  EXPECT_EQ(kindOf([&] { return s.PublishZone("t2", "zone_1", "pl_x"); }), ErrorKind::NotFound);
  EXPECT_EQ(kindOf([&] { return s.PublishZone("t1", "zone_missing", "pl_x"); }), ErrorKind::NotFound);
  // Version 7 became 8 with pl_a and 9 with the empty playlist. The two failed publishes in
  // between used up no number.
  EXPECT_EQ(s.GetZone("t1", "zone_1").ManifestVersion, 9);

  // Publishes of two playlists at once: every one gets a version of its own.
  constexpr int kEach = 20;
  // Sized before the threads start and never resized, with one element per thread. Each thread
  // writes only its own element, so the vector needs no lock.
  std::vector<std::int64_t> versions(2 * kEach);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2 * kEach; i++) {
    // Odd threads publish pl_a and even ones pl_b, so publishes that agree and publishes that
    // compete are mixed. Each thread keeps the version its own call returned.
    threads.emplace_back([&, i] { versions[i] = s.PublishZone("t1", "zone_1", i % 2 ? "pl_a" : "pl_b").ManifestVersion; });
  }
  for (auto& t : threads) t.join();
  std::sort(versions.begin(), versions.end());
  // After sorting, the 40 versions must be exactly 10 to 49. Two publishes that read the same old
  // version would return the same number, leaving a duplicate here and a gap at the end.
  for (int i = 0; i < 2 * kEach; i++) EXPECT_EQ(versions[i], 10 + i);
  // 9 + 40 = 49: the stored version equals the highest one handed out, so no publish was lost.
  EXPECT_EQ(s.GetZone("t1", "zone_1").ManifestVersion, 9 + 2 * kEach);
}

TEST_P(StoreContract, ScheduleWinnersTellEachChangeOnce) {
  auto& s = store();
  using W = Store::ScheduleWinner;
  using V = std::vector<std::string>;
  // An unknown screen gives no value, which is different from the empty text of a screen recorded
  // with no winner, as node_2 is below.
  EXPECT_EQ(s.RecordedScheduleWinner("node_1"), std::nullopt);
  // The first record of a screen is no change; a different winner is, once.
  EXPECT_EQ(s.RecordScheduleWinners({W{"t1", "node_1", "asn_1"}, W{"t1", "node_2", ""}}), V{});
  EXPECT_EQ(s.RecordedScheduleWinner("node_1"), "asn_1");
  EXPECT_EQ(s.RecordedScheduleWinner("node_2"), "");
  // Three cases in one call: node_2 goes from none to asn_2 and is a change, node_1 keeps asn_1,
  // and node_3 is recorded for the first time. Only node_2 may be reported.
  EXPECT_EQ(s.RecordScheduleWinners({W{"t1", "node_2", "asn_2"}, W{"t1", "node_1", "asn_1"}, W{"t1", "node_3", "asn_3"}}),
            V{"node_2"});
  // The change was told by the call before, so recording the same winner again reports nothing.
  EXPECT_EQ(s.RecordScheduleWinners({W{"t1", "node_2", "asn_2"}}), V{});
  // Losing a winner is a change too. The screens come back in the order they were passed, node_3
  // before node_1, and not sorted by ID.
  EXPECT_EQ(s.RecordScheduleWinners({W{"t1", "node_3", ""}, W{"t1", "node_1", ""}}), (V{"node_3", "node_1"}));
  EXPECT_EQ(s.RecordScheduleWinners({}), V{});

  // Recorders that meet with the same changes: each screen's change is given
  // to exactly one of them.
  for (int round = 0; round < 5; round++) {
    // A new winner for each round, so from round 1 on each screen changes exactly once per round,
    // for instance from asn_round_0 to asn_round_1.
    const std::string winner = "asn_round_" + std::to_string(round);
    std::vector<W> all;
    for (int n = 0; n < 30; n++) all.push_back(W{"t1", "node_many_" + std::to_string(n), winner});
    // One result list per recorder, written only by its own thread and read after the join, so no
    // lock is needed.
    std::vector<std::vector<std::string>> told(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < told.size(); i++) {
      threads.emplace_back([&, i] {
        // Each recorder goes through the screens in an order of its own.
        auto mine = all;
        // Shifts the start by 0, 7, 14 and 21 places, all within the 30 entries. The recorders
        // thus meet the screens in different orders, which would let a store that locks them in
        // the order given run into a deadlock.
        std::rotate(mine.begin(), mine.begin() + static_cast<std::ptrdiff_t>(7 * i), mine.end());
        told[i] = s.RecordScheduleWinners(mine);
      });
    }
    for (auto& t : threads) t.join();
    std::vector<std::string> everyone;
    // Puts the four answers into one list without removing duplicates: a screen told to two
    // recorders makes the list longer than expected, and one told to nobody makes it shorter.
    for (const auto& t : told) everyone.insert(everyone.end(), t.begin(), t.end());
    std::sort(everyone.begin(), everyone.end());
    // In the first round the screens are new to the store, and a first record is no change, so
    // none of the recorders is told anything however they interleave.
    if (round == 0) {
      EXPECT_EQ(everyone, V{}) << "first records";
    } else {
      V want;
      for (const auto& w : all) want.push_back(w.ScreenID);
      // Sorted the same way as the collected answers. Text order puts node_many_10 before
      // node_many_2, so the order of creation would not match.
      std::sort(want.begin(), want.end());
      EXPECT_EQ(everyone, want) << "round " << round;
    }
  }
}

// ---- groups and slots ----

TEST_P(StoreContract, GroupsAndSlots) {
  auto& s = store();
  tenant(s, "t1");
  s.UpsertGroup({"grp_2", "t1", "Wall", 2, 3, t0});
  s.UpsertGroup({"grp_1", "t1", "Gallery", 1, 2, t0});
  EXPECT_EQ(s.GetGroup("t1", "grp_2"), (model::Group{"grp_2", "t1", "Wall", 2, 3, t0}));
  EXPECT_EQ(ids(s.ListGroups("t1")), (std::vector<std::string>{"grp_1", "grp_2"}));

  auto slot = [](const std::string& id, std::int64_t row, std::int64_t col) {
    return model::Slot{id, "t1", "grp_2", row, col, 1, 1, "c_1", "", t0};
  };
  // Passed in an order that differs from the order by position, so the two permitted orderings
  // give different results and each store is held to its own.
  std::vector<model::Slot> slots = {slot("slot_21", 2, 1), slot("slot_11", 1, 1), slot("slot_12", 1, 2)};
  // This slot shows a playlist in place of content, so the round trip covers an empty ContentID as
  // well as an empty PlaylistID.
  slots[2].ContentID.clear();
  slots[2].PlaylistID = "pl_1";
  s.ReplaceSlots("t1", "grp_2", slots);
  auto got = s.ListSlots("t1", "grp_2");
  if (traits().slotsByPosition) {
    EXPECT_EQ(ids(got), (std::vector<std::string>{"slot_11", "slot_12", "slot_21"}));
  } else {
    EXPECT_EQ(ids(got), (std::vector<std::string>{"slot_21", "slot_11", "slot_12"}));
  }
  // Looked up by ID because its place in the list depends on the store: second when ordered by
  // position, third when kept as saved.
  auto it = std::find_if(got.begin(), got.end(), [](const model::Slot& x) { return x.ID == "slot_12"; });
  // ASSERT ends the test here when the slot is missing; the next line would otherwise dereference
  // the end iterator.
  ASSERT_NE(it, got.end());
  EXPECT_EQ(*it, slots[2]);

  // The set is replaced whole.
  s.ReplaceSlots("t1", "grp_2", {slot("slot_11", 1, 1)});
  EXPECT_EQ(ids(s.ListSlots("t1", "grp_2")), (std::vector<std::string>{"slot_11"}));

  // Deleting the group leaves its slots; an empty set leaves none.
  EXPECT_NO_THROW(s.DeleteGroup("t1", "grp_missing"));
  s.DeleteGroup("t1", "grp_2");
  EXPECT_EQ(kindOf([&] { return s.GetGroup("t1", "grp_2"); }), ErrorKind::NotFound);
  EXPECT_EQ(ids(s.ListSlots("t1", "grp_2")), (std::vector<std::string>{"slot_11"}));
  // Works although the group is already deleted: replacing a set of slots does not require the
  // group's record to exist. This is also the way to clear slots left behind by a deleted group.
  s.ReplaceSlots("t1", "grp_2", {});
  EXPECT_EQ(encoded(json::Value(s.ListSlots("t1", "grp_2"))), "null");
}

// ---- content and playlists ----

TEST_P(StoreContract, ContentNewestFirstAndModerationState) {
  auto& s = store();
  tenant(s, "t1");
  // Creation times are whole hours after 1'700'000'000: item c_10 gets 1'700'000'000 + 10 * 3,600
  // = 1'700'036'000 seconds, turned into microseconds. The moderation fields stay empty unless a
  // test sets them.
  auto item = [](const std::string& id, std::int64_t hour) {
    model::Content c;
    c.ID = id;
    c.TenantID = "t1";
    c.Name = id;
    c.Type = "image";
    c.Mime = "image/png";
    c.URL = "/assets/t1/" + id;
    c.Checksum = "sha256:00";
    c.Bytes = 1234;
    c.DurationSec = 7.5;
    c.CreatedAt = at((1'700'000'000 + hour * 3600) * 1'000'000LL);
    return c;
  };
  // Added in the order 10, 12, 11, so the expected 12, 11, 10 is neither the order of writing nor
  // its reverse.
  model::Content c10 = item("c_10", 10), c12 = item("c_12", 12), c11 = item("c_11", 11);
  c10.Tags = {"x"};
  // Set to a non-empty state so that this item reads back equal in both stores; the item with the
  // empty state is checked on its own below.
  c10.ModerationStatus = "blocked";
  c10.ModerationNote = "nope";
  s.AddContent(c10);
  s.AddContent(c12);
  s.AddContent(c11);
  EXPECT_EQ(ids(s.ListContent("t1")), (std::vector<std::string>{"c_12", "c_11", "c_10"}));
  EXPECT_EQ(s.GetContent("t1", "c_10"), c10);

  auto got = s.GetContent("t1", "c_12");
  EXPECT_EQ(got.ModerationStatus, traits().contentEmptyModerationAsApproved ? "approved" : "");
  // The two stores return a different text for the empty state, but both must count as playable,
  // so the difference has no effect on whether the item is shown.
  EXPECT_TRUE(got.Playable());

  EXPECT_NO_THROW(s.DeleteContent("t1", "c_missing"));
  s.DeleteContent("t1", "c_12");
  EXPECT_EQ(kindOf([&] { return s.GetContent("t1", "c_12"); }), ErrorKind::NotFound);
}

TEST_P(StoreContract, PlaylistsByNameAndDeleteRules) {
  auto& s = store();
  tenant(s, "t1");
  auto pl = [](const std::string& id, const std::string& name) {
    return model::Playlist{id, "t1", name, "zone_1", {}, t0, t0};
  };
  model::Playlist withItems = pl("pl_1", "gamma");
  // The second item carries a zero and an empty text. Both must come back as they are and not be
  // replaced by a default, and the items must keep their order.
  withItems.Items = {{"c_1", 5, "cover"}, {"c_2", 0, ""}};
  s.SavePlaylist(withItems);
  s.SavePlaylist(pl("pl_2", "alpha"));
  s.SavePlaylist(pl("pl_3", "beta"));
  EXPECT_EQ(s.GetPlaylist("t1", "pl_1"), withItems);
  EXPECT_TRUE(s.GetPlaylist("t1", "pl_2").Items.empty());

  // Reads the store anew on each call, so the same lambda shows the list before and after a later
  // save.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& p : s.ListPlaylists("t1")) out.push_back(p.Name);
    return out;
  };
  // By ID this is pl_2, pl_3, pl_1, so the result shows that playlists are sorted by name, unlike
  // most lists here.
  EXPECT_EQ(names(), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  if (traits().playlistsByteOrder) {
    // In byte order the capital A (65) comes before the small a (97). A database collation may
    // place the two the other way round, so this name is added only where byte order is promised.
    s.SavePlaylist(pl("pl_4", "Alpha"));
    EXPECT_EQ(names(), (std::vector<std::string>{"Alpha", "alpha", "beta", "gamma"}));
  }

  // Saving again replaces name, items and update time.
  model::Playlist changed = withItems;
  // The creation time is left as it was, so the comparison holds whether the store keeps the first
  // one or takes the new one.
  changed.Name = "delta";
  changed.Items = {{"c_3", 1.5, "contain"}};
  changed.UpdatedAt = at(1'800'000'000'000'000);
  s.SavePlaylist(changed);
  EXPECT_EQ(s.GetPlaylist("t1", "pl_1"), changed);

  // Unlike the deletes of nodes, zones, groups and content, this one reports a missing playlist,
  // and a playlist asked for under the wrong tenant counts as missing.
  EXPECT_EQ(kindOf([&] { s.DeletePlaylist("t1", "pl_missing"); }), ErrorKind::NotFound);
  EXPECT_EQ(kindOf([&] { s.DeletePlaylist("t2", "pl_1"); }), ErrorKind::NotFound);
  s.DeletePlaylist("t1", "pl_1");
  EXPECT_EQ(kindOf([&] { return s.GetPlaylist("t1", "pl_1"); }), ErrorKind::NotFound);
}

// ---- users ----

TEST_P(StoreContract, UserRoundTripKeepsTheHashAndZeroTimes) {
  auto& s = store();
  model::User u = user("user_1", "ann@x.test");
  u.Phone = "+49 1";
  u.IsPlatformAdmin = true;
  u.MustChangePassword = true;
  s.CreateUser(u);
  auto got = s.GetUser("user_1");
  EXPECT_EQ(got, u);
  // A time that was never set must read back as zero and not as some early date, as callers can
  // tell "not yet verified" and "not yet approved" only by that.
  EXPECT_TRUE(got.EmailVerifiedAt.isZero());
  EXPECT_TRUE(got.ApprovedAt.isZero());
  EXPECT_EQ(s.GetUserByEmail("ann@x.test").PasswordHash, "hash-user_1");

  // Moves both times from zero to a value and replaces the hash. ID and creation time stay the
  // same, so the whole record can be compared in either store.
  u.PasswordHash = "new-hash";
  u.EmailVerifiedAt = at(1'700'000'500'000'000);
  u.ApprovedAt = at(1'700'000'600'000'000);
  u.Status = "suspended";
  s.UpdateUser(u);
  EXPECT_EQ(s.GetUser("user_1"), u);
  // An update never creates the record: it fails, and the read after it shows that nothing was
  // stored.
  EXPECT_EQ(kindOf([&] { s.UpdateUser(user("user_x", "x@x.test")); }), ErrorKind::NotFound);
  EXPECT_EQ(kindOf([&] { return s.GetUser("user_x"); }), ErrorKind::NotFound);
}

TEST_P(StoreContract, EmailIsUniqueAndFoundWithoutRegardToCase) {
  auto& s = store();
  s.CreateUser(user("user_1", "ann@x.test"));
  // The bytes C3 A4 are the UTF-8 form of the small letter and C3 84 that of the capital. A store
  // that folds case only for ASCII letters would miss this address in the lookup below.
  s.CreateUser(user("user_2", "\xC3\xA4nn@x.test"));  // "änn@x.test"

  EXPECT_EQ(s.GetUserByEmail("ANN@X.TEST").ID, "user_1");
  EXPECT_EQ(s.GetUserByEmail("\xC3\x84NN@X.TEST").ID, "user_2");  // "ÄNN@X.TEST"

  EXPECT_EQ(kindOf([&] { s.CreateUser(user("user_3", "ann@x.test")); }), ErrorKind::AlreadyExists);
  // A refused registration must leave no user behind, not even one that can be found only by its
  // ID.
  EXPECT_EQ(kindOf([&] { return s.GetUser("user_3"); }), ErrorKind::NotFound);
  if (traits().emailUniqueAcrossCase) {
    EXPECT_EQ(kindOf([&] { s.CreateUser(user("user_4", "\xC3\x84nn@x.test")); }), ErrorKind::AlreadyExists);
    EXPECT_EQ(kindOf([&] { return s.GetUser("user_4"); }), ErrorKind::NotFound);
  }

  // The same address under the stored user's own ID.
  model::User again = user("user_1", "ann@x.test");
  again.Name = "Ann again";
  if (traits().createReplacesRepeatedID) {
    s.CreateUser(again);
    EXPECT_EQ(s.GetUser("user_1").Name, "Ann again");
  } else {
    EXPECT_EQ(kindOf([&] { s.CreateUser(again); }), ErrorKind::AlreadyExists);
  }
  // Holds after either branch: the refused users were not added, and the replaced one is not
  // listed twice.
  EXPECT_EQ(ids(s.ListUsers("")), (std::vector<std::string>{"user_1", "user_2"}));
}

TEST_P(StoreContract, ListUsersByStatus) {
  auto& s = store();
  // The first element fixes the type as a pair of C strings and the others are built to match. The
  // users are written out of order, so the lists below also show sorting by ID.
  for (auto [id, status] : {std::pair{"user_c", "pending"}, {"user_a", "pending"}, {"user_b", "approved"}}) {
    auto u = user(id, std::string(id) + "@x.test");
    u.Status = status;
    s.CreateUser(u);
  }
  EXPECT_EQ(ids(s.ListUsers("pending")), (std::vector<std::string>{"user_a", "user_c"}));
  EXPECT_EQ(ids(s.ListUsers("")), (std::vector<std::string>{"user_a", "user_b", "user_c"}));
}

TEST_P(StoreContract, DeleteUserCascades) {
  auto& s = store();
  s.CreateUser(user("user_1", "ann@x.test"));
  s.CreateUser(user("user_2", "bob@x.test"));
  s.CreateOrg(org("org_1"));
  // Two sessions for the user to be deleted and one for another user: the cascade must remove more
  // than the first match and still stop at the owner.
  s.CreateSession({"sess_1", "user_1", t0, t0 + std::chrono::hours(1)});
  s.CreateSession({"sess_2", "user_1", t0, t0 + std::chrono::hours(1)});
  s.CreateSession({"sess_3", "user_2", t0, t0 + std::chrono::hours(1)});
  s.CreateEmailVerifyToken({"evt_1", "user_1", t0});
  s.CreateMembership({"mem_1", "user_1", "org_1", "admin", "approved", t0});
  s.CreateMembership({"mem_2", "user_2", "org_1", "viewer", "approved", t0});

  // Deleting a user who is not there is an error, whereas deleting a missing session or token is
  // silent.
  EXPECT_EQ(kindOf([&] { s.DeleteUser("user_missing"); }), ErrorKind::NotFound);
  s.DeleteUser("user_1");

  EXPECT_EQ(kindOf([&] { return s.GetUser("user_1"); }), ErrorKind::NotFound);
  EXPECT_EQ(kindOf([&] { return s.GetUserByEmail("ann@x.test"); }), ErrorKind::NotFound);
  EXPECT_EQ(kindOf([&] { return s.GetSession("sess_1"); }), ErrorKind::NotFound);
  EXPECT_EQ(kindOf([&] { return s.GetSession("sess_2"); }), ErrorKind::NotFound);
  EXPECT_EQ(kindOf([&] { return s.GetEmailVerifyToken("evt_1"); }), ErrorKind::NotFound);
  EXPECT_EQ(kindOf([&] { return s.GetMembership("mem_1"); }), ErrorKind::NotFound);
  // The other user's records stay.
  EXPECT_EQ(s.GetSession("sess_3").UserID, "user_2");
  EXPECT_EQ(ids(s.ListMembershipsByOrg("org_1", "")), (std::vector<std::string>{"mem_2"}));

  // The address is free again.
  s.CreateUser(user("user_3", "ann@x.test"));
  // Registering again needs both the old record and the old claim on the address to be gone; an
  // index entry left behind would make the create fail or the lookup find the wrong ID.
  EXPECT_EQ(s.GetUserByEmail("ann@x.test").ID, "user_3");
}

TEST_P(StoreContract, DeleteUserWithPasswordResetTokens) {
  auto& s = store();
  s.CreateUser(user("user_1", "ann@x.test"));
  s.CreateSession({"sess_1", "user_1", t0, t0});
  s.CreatePasswordResetToken({"prt_1", "user_1", t0});
  s.DeleteUser("user_1");
  EXPECT_EQ(kindOf([&] { return s.GetUser("user_1"); }), ErrorKind::NotFound);
  EXPECT_EQ(kindOf([&] { return s.GetSession("sess_1"); }), ErrorKind::NotFound);
  // The only point on which the stores differ here. The user and the session are gone in both, so
  // code that finds a reset token cannot take it as proof that its user still exists.
  if (traits().deleteUserKeepsResetTokens) {
    EXPECT_EQ(s.GetPasswordResetToken("prt_1").UserID, "user_1");
  } else {
    EXPECT_EQ(kindOf([&] { return s.GetPasswordResetToken("prt_1"); }), ErrorKind::NotFound);
  }
}

TEST_P(StoreContract, ConcurrentRegistrationsOfOneAddress) {
  auto& s = store();
  // Atomic because the six threads count into the same variables. The third counter catches any
  // other failure, such as a database error that was not translated into AlreadyExists.
  std::atomic<int> created{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; i++) {
    threads.emplace_back([&, i] {
      // The IDs differ from thread to thread, so the address is the only thing the registrations
      // can collide on.
      switch (kindOf([&] { s.CreateUser(user("user_" + std::to_string(i), "same@x.test")); })) {
        case ErrorKind::None: created++; break;
        case ErrorKind::AlreadyExists: refused++; break;
        default: other++;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Exactly one of the six wins and five are refused. A store that checks the address and then
  // inserts in two separate steps could let two through.
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(refused.load(), 5);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(s.ListUsers("").size(), 1u);
}

TEST_P(StoreContract, ConcurrentResetsWithOneTokenUseItOnce) {
  auto& s = store();
  model::User u = user("user_1", "ann@x.test");
  u.MustChangePassword = true;
  s.CreateUser(u);
  s.CreatePasswordResetToken({"prt_1", "user_1", t0});
  s.CreatePasswordResetToken({"prt_2", "user_1", t0});
  std::atomic<int> reset{0}, notFound{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      // All eight threads offer the same token, each with a hash of its own, so the winner can be
      // recognised by what it gets back.
      auto r = attempt([&] { return s.ResetPasswordWithToken("prt_1", "hash-" + std::to_string(i)); });
      switch (r.kind) {
        case ErrorKind::None:
          reset++;
          // The returned user must carry this caller's hash. Runs only in the thread that won,
          // which also sees the duty to change the password lifted.
          EXPECT_EQ(r.value.PasswordHash, "hash-" + std::to_string(i));
          EXPECT_FALSE(r.value.MustChangePassword);
          break;
        case ErrorKind::NotFound: notFound++; break;
        default: other++;
      }
    });
  }
  for (auto& t : threads) t.join();
  // One reset and seven refusals: using the token and setting the password have to happen as one
  // step, or two callers could both find the token still there.
  EXPECT_EQ(reset.load(), 1);
  EXPECT_EQ(notFound.load(), 7);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(kindOf([&] { return s.GetPasswordResetToken("prt_1"); }), ErrorKind::NotFound);
  model::User stored = s.GetUser("user_1");
  EXPECT_EQ(stored.PasswordHash.rfind("hash-", 0), 0u);
  EXPECT_FALSE(stored.MustChangePassword);
  // The account's other token is left as it was; an unknown one changes nothing.
  EXPECT_EQ(s.GetPasswordResetToken("prt_2").UserID, "user_1");
  EXPECT_EQ(kindOf([&] { return s.ResetPasswordWithToken("prt_missing", "hash-x"); }), ErrorKind::NotFound);
  // A reset with an unknown token fails before it touches any account, so the hash is still the
  // one read above.
  EXPECT_EQ(s.GetUser("user_1").PasswordHash, stored.PasswordHash);
}

// ---- organisations and memberships ----

TEST_P(StoreContract, OrganisationsAndMemberships) {
  auto& s = store();
  s.CreateOrg(org("org_b", "pending"));
  s.CreateOrg(org("org_a", "approved"));
  s.CreateOrg(org("org_c", "pending"));
  EXPECT_EQ(s.GetOrg("org_a"), org("org_a", "approved"));
  EXPECT_EQ(ids(s.ListOrgs("pending")), (std::vector<std::string>{"org_b", "org_c"}));
  EXPECT_EQ(ids(s.ListOrgs("")), (std::vector<std::string>{"org_a", "org_b", "org_c"}));

  // Creation time and ID stay as stored, so the comparison below holds for both stores; the other
  // changed fields must all be taken over.
  auto changed = org("org_b", "rejected");
  changed.Name = "B renamed";
  changed.Timezone = "Europe/Berlin";
  s.UpdateOrg(changed);
  EXPECT_EQ(s.GetOrg("org_b"), changed);
  EXPECT_EQ(kindOf([&] { s.UpdateOrg(org("org_x")); }), ErrorKind::NotFound);

  s.CreateUser(user("user_1", "ann@x.test"));
  s.CreateUser(user("user_2", "bob@x.test"));
  // mem_2 is stored before mem_1 and user_1 belongs to two organisations, so the lists below show
  // both the order by ID and the filtering by user or organisation.
  s.CreateMembership({"mem_2", "user_1", "org_a", "admin", "approved", t0});
  s.CreateMembership({"mem_1", "user_2", "org_a", "viewer", "pending", t0});
  s.CreateMembership({"mem_3", "user_1", "org_b", "editor", "approved", t0});

  EXPECT_EQ(s.GetMembershipByUserOrg("user_1", "org_b").ID, "mem_3");
  // An empty status means no filter and lists the pending membership too; the next line narrows
  // the same list to approved ones.
  EXPECT_EQ(ids(s.ListMembershipsByOrg("org_a", "")), (std::vector<std::string>{"mem_1", "mem_2"}));
  EXPECT_EQ(ids(s.ListMembershipsByOrg("org_a", "approved")), (std::vector<std::string>{"mem_2"}));
  EXPECT_EQ(ids(s.ListMembershipsByUser("user_1")), (std::vector<std::string>{"mem_2", "mem_3"}));

  // Changes user, organisation and creation time along with role and status. The stored record has
  // user_2, org_a and t0, so the read below shows which of these an update may move.
  model::Membership m{"mem_1", "user_1", "org_b", "editor", "approved", at(1'800'000'000'000'000)};
  s.UpdateMembership(m);
  auto got = s.GetMembership("mem_1");
  EXPECT_EQ(got.Role, "editor");
  EXPECT_EQ(got.Status, "approved");
  if (traits().updateKeepsIdentity) {
    // Only role and status were taken over. A membership cannot be moved to another user or
    // organisation by an update in this store.
    EXPECT_EQ(got, (model::Membership{"mem_1", "user_2", "org_a", "editor", "approved", t0}));
  } else {
    EXPECT_EQ(got, m);
  }
  EXPECT_EQ(kindOf([&] { s.UpdateMembership({"mem_x", "user_1", "org_a", "admin", "approved", t0}); }), ErrorKind::NotFound);
}

TEST_P(StoreContract, SecondMembershipOfOnePair) {
  auto& s = store();
  s.CreateUser(user("user_1", "ann@x.test"));
  s.CreateOrg(org("org_1"));
  s.CreateMembership({"mem_1", "user_1", "org_1", "admin", "approved", t0});
  // A different ID and role for the same user and organisation, so the refusal can come only from
  // the pair. The outcome depends on the store, hence attempt() instead of a plain call.
  auto second = attempt([&] { s.CreateMembership({"mem_2", "user_1", "org_1", "viewer", "pending", t0}); });
  if (traits().duplicateMembershipRefused) {
    EXPECT_EQ(second.kind, ErrorKind::AlreadyExists);
    EXPECT_EQ(s.GetMembershipByUserOrg("user_1", "org_1").ID, "mem_1");
  } else {
    EXPECT_TRUE(second.ok());
    auto id = s.GetMembershipByUserOrg("user_1", "org_1").ID;
    // With two memberships stored for the pair, either may be found; no order is promised, so
    // callers must not rely on getting the first or the last.
    EXPECT_TRUE(id == "mem_1" || id == "mem_2") << id;
  }
}

TEST_P(StoreContract, RepeatedIDsOfCreate) {
  auto& s = store();
  s.CreateUser(user("user_1", "ann@x.test"));
  s.CreateOrg(org("org_1"));
  auto again = org("org_1");
  again.Name = "Replaced";
  auto r = attempt([&] { s.CreateOrg(again); });
  auto r2 = attempt([&] { s.CreateSession({"sess_1", "user_1", t0, t0}); });
  // Everything below compares against this first session, so the test stops here if it could not
  // be made.
  ASSERT_TRUE(r2.ok());
  auto r3 = attempt([&] { s.CreateSession({"sess_1", "user_1", t0, at(1'800'000'000'000'000)}); });
  if (traits().createReplacesRepeatedID) {
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(s.GetOrg("org_1").Name, "Replaced");
    EXPECT_TRUE(r3.ok());
    EXPECT_EQ(s.GetSession("sess_1").ExpiresAt, at(1'800'000'000'000'000));
  } else {
    // The repeated ID is reported as Other, not as AlreadyExists, which is reserved for the cases
    // listed with the interface. A caller cannot tell it from any other failure by its kind.
    EXPECT_EQ(r.kind, ErrorKind::Other);
    EXPECT_EQ(s.GetOrg("org_1").Name, "Org org_1");
    EXPECT_EQ(r3.kind, ErrorKind::Other);
    // The failed create must not have changed the stored session: the expiry is still t0 and not
    // the later time.
    EXPECT_EQ(s.GetSession("sess_1").ExpiresAt, t0);
  }
}

// ---- sessions, tokens, invitations ----

TEST_P(StoreContract, SessionsAndTokensIgnoreExpiry) {
  auto& s = store();
  s.CreateUser(user("user_1", "ann@x.test"));
  s.CreateUser(user("user_2", "bob@x.test"));
  // Lasted one second and ended long ago, at 1'000'000'001 s, yet it must still be found. The
  // store does not judge expiry, so a caller has to compare ExpiresAt itself.
  model::Session expired{"sess_1", "user_1", at(1'000'000'000'000'000), at(1'000'000'001'000'000)};
  s.CreateSession(expired);
  s.CreateSession({"sess_2", "user_1", t0, t0});
  s.CreateSession({"sess_3", "user_2", t0, t0});
  EXPECT_EQ(s.GetSession("sess_1"), expired);

  EXPECT_NO_THROW(s.DeleteSession("sess_missing"));
  s.DeleteSession("sess_3");
  EXPECT_EQ(kindOf([&] { return s.GetSession("sess_3"); }), ErrorKind::NotFound);
  // Removes both sessions left for user_1 with one call, the expired one included.
  s.DeleteSessionsForUser("user_1");
  EXPECT_EQ(kindOf([&] { return s.GetSession("sess_1"); }), ErrorKind::NotFound);
  EXPECT_EQ(kindOf([&] { return s.GetSession("sess_2"); }), ErrorKind::NotFound);
  // Silent for a user who does not exist, so ending all sessions needs no check beforehand.
  EXPECT_NO_THROW(s.DeleteSessionsForUser("user_missing"));

  model::EmailVerifyToken evt{"evt_1", "user_1", at(1'000'000'000'000'000)};
  s.CreateEmailVerifyToken(evt);
  EXPECT_EQ(s.GetEmailVerifyToken("evt_1"), evt);
  EXPECT_NO_THROW(s.DeleteEmailVerifyToken("evt_missing"));
  s.DeleteEmailVerifyToken("evt_1");
  EXPECT_EQ(kindOf([&] { return s.GetEmailVerifyToken("evt_1"); }), ErrorKind::NotFound);

  model::PasswordResetToken prt{"prt_1", "user_1", at(1'000'000'000'000'000)};
  s.CreatePasswordResetToken(prt);
  EXPECT_EQ(s.GetPasswordResetToken("prt_1"), prt);
  EXPECT_NO_THROW(s.DeletePasswordResetToken("prt_missing"));
  s.DeletePasswordResetToken("prt_1");
  EXPECT_EQ(kindOf([&] { return s.GetPasswordResetToken("prt_1"); }), ErrorKind::NotFound);
}

TEST_P(StoreContract, InvitationsOldestFirstWithoutTokensInJSON) {
  auto& s = store();
  s.CreateUser(user("user_1", "ann@x.test"));
  s.CreateOrg(org("org_1"));
  s.CreateOrg(org("org_2"));
  auto inv = [](const std::string& id, const std::string& orgID, std::int64_t created) {
    // The token is built from the ID and no other field contains "token-", which lets the test
    // search the encoded list for that text. Each invitation ends one second after it was created.
    return model::OrgInvite{id, "token-" + id, orgID, id + "@x.test", "editor", "user_1", at(created + 1'000'000), at(created)};
  };
  s.CreateOrgInvite(inv("invite_a", "org_1", 1'700'000'300'000'000));
  s.CreateOrgInvite(inv("invite_b", "org_1", 1'700'000'100'000'000));
  s.CreateOrgInvite(inv("invite_c", "org_1", 1'700'000'200'000'000));
  // Older than all the others but in another organisation, so it would come first in the list if
  // the filter were missing.
  s.CreateOrgInvite(inv("invite_d", "org_2", 1'700'000'000'000'000));

  auto list = s.ListOrgInvitesByOrg("org_1");
  // Created 100, 200 and 300 seconds after 1'700'000'000, which gives b, c, a: ordered by age and
  // not by ID.
  EXPECT_EQ(ids(list), (std::vector<std::string>{"invite_b", "invite_c", "invite_a"}));
  // The token is left out of the JSON form only. The record read by token on the next line is
  // compared whole and still carries it.
  EXPECT_EQ(encoded(json::Value(list)).find("token-"), std::string::npos);
  EXPECT_EQ(s.GetOrgInviteByToken("token-invite_c"), inv("invite_c", "org_1", 1'700'000'200'000'000));

  EXPECT_NO_THROW(s.DeleteOrgInvite("invite_missing"));
  s.DeleteOrgInvite("invite_c");
  EXPECT_EQ(kindOf([&] { return s.GetOrgInviteByToken("token-invite_c"); }), ErrorKind::NotFound);
}

// ---- locations, equipment, assignments ----

TEST_P(StoreContract, Locations) {
  auto& s = store();
  s.CreateOrg(org("org_1"));
  s.CreateOrg(org("org_2"));
  // One coordinate is exactly 0, a valid position that must read back as 0 and not be taken for a
  // missing value.
  model::Location l{"loc_b", "org_1", "HQ", "Main St 1", "Berlin", "DE", "Europe/Berlin", 0, 8.5, t0};
  s.CreateLocation(l);
  s.CreateLocation({"loc_a", "org_1", "Shop", "", "", "", "UTC", 52.5, 13.25, t0});
  s.CreateLocation({"loc_c", "org_2", "Other", "", "", "", "UTC", 0, 0, t0});
  EXPECT_EQ(s.GetLocation("loc_b"), l);
  EXPECT_EQ(ids(s.ListLocationsByOrg("org_1")), (std::vector<std::string>{"loc_a", "loc_b"}));

  model::Location changed = l;
  changed.Name = "Head office";
  changed.Lat = 1.25;
  changed.Timezone = "UTC";
  s.UpdateLocation(changed);
  EXPECT_EQ(s.GetLocation("loc_b"), changed);
  EXPECT_EQ(kindOf([&] { s.UpdateLocation({"loc_x", "org_1", "X"}); }), ErrorKind::NotFound);
  EXPECT_EQ(kindOf([&] { return s.GetLocation("loc_x"); }), ErrorKind::NotFound);

  EXPECT_EQ(kindOf([&] { s.DeleteLocation("loc_x"); }), ErrorKind::NotFound);
  s.DeleteLocation("loc_a");
  EXPECT_EQ(ids(s.ListLocationsByOrg("org_1")), (std::vector<std::string>{"loc_b"}));

  // A location that equipment names.
  s.CreateEquipment({"eq_1", "org_1", "loc_b", "", "display"});
  auto del = attempt([&] { s.DeleteLocation("loc_b"); });
  if (traits().deleteLocationWithEquipment) {
    EXPECT_TRUE(del.ok());
    // The equipment keeps the ID of a location that is gone. Readers of equipment must therefore
    // be ready for a LocationID that finds nothing.
    EXPECT_EQ(s.GetEquipment("eq_1").LocationID, "loc_b");
  } else {
    // The kind does not say why the delete failed; stillNamed() is there for callers that want the
    // reason. The read below shows that the location was left in place.
    EXPECT_EQ(del.kind, ErrorKind::Other);
    EXPECT_EQ(s.GetLocation("loc_b").ID, "loc_b");
  }
}

TEST_P(StoreContract, Equipment) {
  auto& s = store();
  s.CreateOrg(org("org_1"));
  s.CreateLocation({"loc_1", "org_1", "HQ", "", "", "", "UTC", 0, 0, t0});
  // 2024-02-29 is a real date because 2024 is a leap year, so it must come back unchanged even
  // from a store that checks dates.
  model::Equipment e{"eq_b", "org_1", "loc_1", "node_1", "display", "Acme", "X1", "S-1",
                     "2024-02-29", "2027-01-31", "Shop", "wall mounted", t0};
  s.CreateEquipment(e);
  // Names neither a location nor a screen. A store that checks references must treat the empty
  // text as "none" and give it back as empty text.
  s.CreateEquipment({"eq_a", "org_1", "", "", "player", "", "", "", "", "", "", "", t0});
  EXPECT_EQ(s.GetEquipment("eq_b"), e);
  auto bare = s.GetEquipment("eq_a");
  EXPECT_EQ(bare.LocationID, "");
  EXPECT_EQ(bare.ScreenID, "");
  EXPECT_EQ(ids(s.ListEquipmentByOrg("org_1")), (std::vector<std::string>{"eq_a", "eq_b"}));

  model::Equipment changed = e;
  changed.Kind = "kiosk";
  changed.Notes = "moved";
  changed.PurchaseDate = "2024-02-30";  // no such date
  // An impossible date does not make the update fail: the other changes are written in both
  // stores, and only what is read back for the date differs.
  s.UpdateEquipment(changed);
  auto got = s.GetEquipment("eq_b");
  EXPECT_EQ(got.Kind, "kiosk");
  EXPECT_EQ(got.Notes, "moved");
  EXPECT_EQ(got.PurchaseDate, traits().keepsInvalidDates ? "2024-02-30" : "");

  EXPECT_EQ(kindOf([&] { s.UpdateEquipment({"eq_x", "org_1", "", "", "display"}); }), ErrorKind::NotFound);
  EXPECT_EQ(kindOf([&] { return s.GetEquipment("eq_x"); }), ErrorKind::NotFound);
  EXPECT_EQ(kindOf([&] { s.DeleteEquipment("eq_x"); }), ErrorKind::NotFound);
  s.DeleteEquipment("eq_a");
  EXPECT_EQ(ids(s.ListEquipmentByOrg("org_1")), (std::vector<std::string>{"eq_b"}));
}

TEST_P(StoreContract, Assignments) {
  auto& s = store();
  s.CreateOrg(org("org_1"));
  s.CreateOrg(org("org_2"));
  // The schedule fields are filled in only for this assignment, so the round trip covers them set
  // here and empty in asn_a.
  model::Assignment full = assignment("asn_b", "org_1", 5);
  full.Days = {1, 3, 5};
  full.StartTime = "08:00";
  full.EndTime = "17:30";
  full.StartDate = "2024-06-01";
  full.StartAt = "2024-06-01T09:00";
  full.EndAt = "2024-06-02T09:00";
  full.Timezone = "Europe/Berlin";
  s.CreateAssignment(full);
  s.CreateAssignment(assignment("asn_a", "org_1", 10));
  s.CreateAssignment(assignment("asn_c", "org_2", 1));
  // Same organisation, another screen, and the highest priority of all: it belongs in the list of
  // the organisation but not in the one for node_1.
  model::Assignment elsewhere = assignment("asn_d", "org_1", 99);
  elsewhere.TargetID = "node_2";
  s.CreateAssignment(elsewhere);

  EXPECT_EQ(s.GetAssignment("asn_b"), full);
  EXPECT_TRUE(s.GetAssignment("asn_a").Days.empty());
  // asn_d comes last in spite of its priority of 99: the list is ordered by ID, and choosing by
  // priority is left to the caller.
  EXPECT_EQ(ids(s.ListAssignmentsByOrg("org_1")), (std::vector<std::string>{"asn_a", "asn_b", "asn_d"}));
  // A lookup by target crosses organisations, so asn_c of org_2 is included.
  EXPECT_EQ(ids(s.ListAssignmentsForTarget("screen", "node_1")), (std::vector<std::string>{"asn_a", "asn_b", "asn_c"}));

  s.SetAssignmentPaused("asn_b", true);
  s.SetAssignmentPaused("asn_b", true);  // already paused: fine
  // Starts from the record as first stored, so the comparison shows that pausing changed this one
  // flag and left the schedule and priority alone.
  model::Assignment paused = full;
  paused.Paused = true;
  EXPECT_EQ(s.GetAssignment("asn_b"), paused);
  EXPECT_EQ(kindOf([&] { s.SetAssignmentPaused("asn_x", true); }), ErrorKind::NotFound);

  EXPECT_EQ(kindOf([&] { s.DeleteAssignment("asn_x"); }), ErrorKind::NotFound);
  s.DeleteAssignment("asn_a");
  EXPECT_EQ(kindOf([&] { return s.GetAssignment("asn_a"); }), ErrorKind::NotFound);
}

TEST_P(StoreContract, RecordsNamingMissingParents) {
  auto& s = store();
  // No parent is stored at all in this test, so each write names a tenant, user or organisation
  // that does not exist.
  std::vector<std::pair<const char*, std::function<void()>>> writes = {
      {"CreateAPIKey", [&] { s.CreateAPIKey({"k1", "t_missing", "admin", ""}); }},
      {"CreateMembership", [&] { s.CreateMembership({"mem_1", "user_missing", "org_missing", "admin", "approved", t0}); }},
      {"CreateLocation", [&] { s.CreateLocation({"loc_1", "org_missing", "HQ", "", "", "", "UTC", 0, 0, t0}); }},
  };
  for (auto& [name, write] : writes) {
    auto r = attempt(write);
    if (traits().requiresReferences) {
      // A broken reference is an ordinary failure to the caller: neither NotFound nor
      // AlreadyExists, so it cannot be mistaken for an answer about the record itself.
      EXPECT_EQ(r.kind, ErrorKind::Other) << name;
    } else {
      EXPECT_TRUE(r.ok()) << name;
    }
  }
  // Checks that the reported outcome matches what is stored: a refused key cannot be read, and an
  // accepted one can.
  EXPECT_EQ(attempt([&] { return s.GetAPIKey("k1"); }).ok(), !traits().requiresReferences);
}

// Here the stores must agree, unlike for the other missing parents: both refuse the session with
// NotFound, whether or not they check references elsewhere.
TEST_P(StoreContract, SessionOnlyForAUserThatIsThere) {
  auto& s = store();
  EXPECT_EQ(kindOf([&] { s.CreateSession({"sess_1", "user_missing", t0, t0}); }), ErrorKind::NotFound);
  EXPECT_EQ(kindOf([&] { return s.GetSession("sess_1"); }), ErrorKind::NotFound);
  s.CreateUser(user("user_1", "ann@x.test"));
  s.DeleteUser("user_1");
  // A user who was deleted counts the same as one who never existed.
  EXPECT_EQ(kindOf([&] { s.CreateSession({"sess_2", "user_1", t0, t0}); }), ErrorKind::NotFound);
  EXPECT_EQ(kindOf([&] { return s.GetSession("sess_2"); }), ErrorKind::NotFound);
}

// A session made while its user is deleted: either it was made first and
// went with the user, or it was refused as not found; the delete itself
// always succeeds.
TEST_P(StoreContract, SessionRacingTheUsersDelete) {
  auto& s = store();
  bool refused = false;
  // Stops at the first round in which the delete came first, as that is the rarer order the test
  // waits for; 200 rounds are the limit. New IDs in each round keep the rounds independent.
  for (int round = 0; round < 200 && !refused; ++round) {
    const std::string id = "user_" + std::to_string(round);
    const std::string sid = "sess_" + std::to_string(round);
    s.CreateUser(user(id, id + "@x.test"));
    // Both threads wait here until the other has arrived, so the delete and the create start as
    // close together as possible instead of one after the thread's start-up time.
    std::latch ready(2);
    // Written by the other thread and read only after the join, so it needs no lock.
    Result<void> deleted;
    std::thread t([&] {
      ready.arrive_and_wait();
      deleted = attempt([&] { s.DeleteUser(id); });
    });
    ready.arrive_and_wait();
    auto created = attempt([&] { s.CreateSession({sid, id, t0, t0}); });
    // Has to come before the ASSERT lines: they leave the function on failure, and destroying a
    // thread that was not joined ends the whole program.
    t.join();
    ASSERT_TRUE(deleted.ok()) << "round " << round;
    ASSERT_TRUE(created.ok() || created.kind == ErrorKind::NotFound) << "round " << round;
    refused = created.kind == ErrorKind::NotFound;
    // Holds for both orders: the session was either refused or removed together with its user. One
    // that is still found here would belong to a user who no longer exists.
    EXPECT_EQ(kindOf([&] { return s.GetSession(sid); }), ErrorKind::NotFound) << "round " << round;
  }
  // Without this check the test would pass even if the create had won each round and the refusal
  // had never been exercised.
  EXPECT_TRUE(refused) << "the delete never came first";
}

}  // namespace
}  // namespace velora::store
