// PGStore: the Store contract suite, and what only the PostgreSQL store does.
//
// Deliberate differences from MemStore (the flags of StoreTraits::postgres):
//
// | behaviour                                   | PGStore                         | MemStore                  |
// |---------------------------------------------|---------------------------------|---------------------------|
// | zone with an empty type                     | reads back "other"              | stays empty               |
// | content with an empty moderation state      | reads back "approved"           | stays empty               |
// | ListSlots order                             | row, then column                | order last saved          |
// | ListPlaylists order                         | database collation              | byte order                |
// | rewriting tenant/node/group/content/playlist| keeps first creation time       | takes the record whole    |
// | Update* of owner and creation time          | kept as stored                  | replaced                  |
// | Create* with a repeated ID                  | refused                         | replaces                  |
// | second membership of one user and org       | AlreadyExists                   | stored                    |
// | equipment date that is no real date         | stored as none                  | kept as given             |
// | node written under a second tenant          | moves                           | exists under both         |
// | e-mail differing only in case               | distinct (exact constraint)     | AlreadyExists             |
// | location that equipment names               | delete refused (foreign key)    | deleted                   |
// | records naming missing tenants/users/orgs   | refused (foreign keys)          | stored                    |
// | DeleteUser with reset tokens, sent invites  | removes them, detaches jobs     | leaves reset tokens       |
#include "store/pg_store.hpp"

#include <gtest/gtest.h>

// Records below name only the members a test is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "pg/pg.hpp"
#include "store/pg_test_support.hpp"
#include "store/store_contract.hpp"

namespace velora::store {
namespace {

using model::Instant;

std::shared_ptr<Store> freshPGStore() {
  std::shared_ptr<testing::TestDatabase> db = testing::createTestDatabase(&migratedTemplate());
  std::shared_ptr<PGStore> store = NewPostgresStore(db->url());
  Store* raw = store.get();
  // The store (and its connections) go first, then the database.
  return std::shared_ptr<Store>(raw, [store, db](Store*) mutable {
    store.reset();
    db.reset();
  });
}

// Without a test server the suite has no PostgreSQL instance (the skip is
// reported by PGStoreServer.Configured); with CI=true it runs and fails.
std::vector<StoreTraits> postgresTraits() {
  if (testing::testServerURL().empty() && !testing::ciRequiresDatabase()) return {};
  return {StoreTraits::postgres(freshPGStore)};
}

INSTANTIATE_TEST_SUITE_P(PGStore, StoreContract, ::testing::ValuesIn(postgresTraits()), StoreTraits::testName);

TEST(PGStoreServer, Configured) { VELORA_REQUIRE_TEST_DATABASE(); }

TEST(PGStoreUnreachable, IsEmptyAnswersNotEmpty) {
  // A failing question must not read as "no tenants": start-up would seed.
  PGStore s(pg::Pool::open("host=127.0.0.1 port=1 connect_timeout=2"));
  EXPECT_FALSE(s.IsEmpty());
}

class PGStoreTest : public MigratedDatabase {
 protected:
  void SetUp() override {
    MigratedDatabase::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    s = NewPostgresStore(databaseURL());
    db = s->db();
    s->CreateTenant({"t1", "One", t0});
    s->CreateTenant({"t2", "Two", t0});
  }
  void TearDown() override {
    db.reset();
    s.reset();
    MigratedDatabase::TearDown();
  }

  model::Node node(const std::string& tenant, const std::string& id) {
    model::Node n;
    n.ID = id;
    n.TenantID = tenant;
    n.Key = "key";
    n.Name = "Screen";
    n.Status = "active";
    n.CreatedAt = t0;
    return n;
  }

  template <class F>
  ErrorKind kindOf(F&& f) {
    return attempt(std::forward<F>(f)).kind;
  }

  const Instant t0 = Instant::fromUnixMicros(1'700'000'000'123'456);
  std::shared_ptr<PGStore> s;
  std::shared_ptr<pg::Pool> db;
};

TEST_F(PGStoreTest, EmptyDeviceIDFindsNothing) {
  s->UpsertNode(node("", "node_1"));  // unclaimed, no device ID
  EXPECT_EQ(kindOf([&] { return s->GetNodeByDeviceID(""); }), ErrorKind::NotFound);
  auto n = node("t1", "node_2");
  n.DeviceID = "dev-2";
  s->UpsertNode(n);
  EXPECT_EQ(s->GetNodeByDeviceID("dev-2").ID, "node_2");
  // The hardware ID belongs to one screen.
  auto other = node("t2", "node_3");
  other.DeviceID = "dev-2";
  try {
    s->UpsertNode(other);
    FAIL() << "second screen with one device ID stored";
  } catch (const pg::Error& e) {
    EXPECT_EQ(e.sqlstate(), pg::UniqueViolation);
  }
}

TEST_F(PGStoreTest, IsEmptyLogsAndAnswersNotEmptyWhenTheQueryFails) {
  db->exec("DROP TABLE tenants CASCADE");
  EXPECT_FALSE(s->IsEmpty());
}

TEST_F(PGStoreTest, DeleteUserTakesTokensInvitationsAndDetachesJobs) {
  model::User ann{.ID = "user_1", .Email = "ann@x.test", .AuthProvider = "password", .Status = "approved"};
  model::User bob{.ID = "user_2", .Email = "bob@x.test", .AuthProvider = "password", .Status = "approved"};
  s->CreateUser(ann);
  s->CreateUser(bob);
  s->CreateOrg({"org_1", "One", "pilot", "approved", "UTC", "", "", t0});
  s->CreateSession({"sess_1", "user_1", t0, t0});
  s->CreateEmailVerifyToken({"evt_1", "user_1", t0});
  s->CreatePasswordResetToken({"prt_1", "user_1", t0});
  s->CreatePasswordResetToken({"prt_2", "user_2", t0});
  s->CreateMembership({"mem_1", "user_1", "org_1", "admin", "approved", t0});
  s->CreateOrgInvite({"invite_1", "tok-1", "org_1", "carl@x.test", "editor", "user_1", t0, t0});
  s->CreateOrgInvite({"invite_2", "tok-2", "org_1", "dora@x.test", "editor", "user_2", t0, t0});
  db->exec("INSERT INTO operator_job (id, org_id, actor_user_id, action, expires_at, idempotency_key) "
           "VALUES ('job_1', 'org_1', 'user_1', 'restart_app', now(), 'k1'), "
           "('job_2', 'org_1', 'user_2', 'restart_app', now(), 'k2')");

  s->DeleteUser("user_1");
  EXPECT_EQ(kindOf([&] { return s->GetUser("user_1"); }), ErrorKind::NotFound);
  EXPECT_EQ(kindOf([&] { return s->GetPasswordResetToken("prt_1"); }), ErrorKind::NotFound);
  EXPECT_EQ(kindOf([&] { return s->GetOrgInviteByToken("tok-1"); }), ErrorKind::NotFound);
  auto jobs = db->exec("SELECT id, actor_user_id FROM operator_job ORDER BY id");
  ASSERT_EQ(jobs.rows(), 2);
  EXPECT_TRUE(jobs[0].isNull(1));  // kept, without its actor
  EXPECT_EQ(jobs[1].get<std::string>(1), "user_2");
  // Bob's rows stay.
  EXPECT_EQ(s->GetPasswordResetToken("prt_2").UserID, "user_2");
  EXPECT_EQ(s->GetOrgInviteByToken("tok-2").InvitedBy, "user_2");

  // A failure part-way removes nothing.
  db->exec("CREATE TABLE pin (user_id text REFERENCES users (id))");
  db->exec("INSERT INTO pin VALUES ('user_2')");
  EXPECT_EQ(kindOf([&] { s->DeleteUser("user_2"); }), ErrorKind::Other);
  EXPECT_EQ(s->GetPasswordResetToken("prt_2").UserID, "user_2");
  EXPECT_EQ(s->GetUser("user_2").ID, "user_2");
}

TEST_F(PGStoreTest, NodeNullsAndJSONColumns) {
  // Zero instants, empty optional texts and absent maps are stored as NULL
  // (or JSON null) and read back as such.
  auto n = node("t1", "node_1");
  n.Config = {{"heartbeatSec", json::Sorted(30.0)}, {"nested", json::Sorted::parse(R"({"b":[1,2.5],"a":null})")}};
  s->UpsertNode(n);
  auto raw = db->exec(
      "SELECT last_seen IS NULL, claim_token IS NULL, claim_token_expires_at IS NULL, location_id IS NULL, "
      "group_id IS NULL, fallback_code IS NULL, capabilities::text, tags::text, created_at = $1 FROM nodes",
      {t0});
  for (int c = 0; c < 6; ++c) EXPECT_TRUE(raw[0].get<bool>(c)) << "column " << c;
  EXPECT_EQ(raw[0].get<std::string>(6), "null");
  EXPECT_EQ(raw[0].get<std::string>(7), "null");
  EXPECT_TRUE(raw[0].get<bool>(8));
  EXPECT_EQ(s->GetNode("t1", "node_1"), n);

  // Rows written by others: SQL NULL, JSON null and {} are all no map; [] no list.
  struct Case {
    const char* config;
    const char* tags;
  } cases[] = {{nullptr, nullptr}, {"null", "null"}, {"{}", "[]"}};
  for (const auto& c : cases) {
    db->exec("UPDATE nodes SET config = $1::jsonb, capabilities = $1::jsonb, tags = $2::jsonb",
             {c.config ? std::optional<std::string>(c.config) : std::nullopt,
              c.tags ? std::optional<std::string>(c.tags) : std::nullopt});
    auto got = s->GetNode("t1", "node_1");
    EXPECT_TRUE(got.Config.empty() && got.Capabilities.empty() && got.Tags.empty())
        << (c.config ? c.config : "NULL");
  }

  // A column that does not decode into its field fails the read and the list.
  db->exec("UPDATE nodes SET config = '[1, 2]'");
  EXPECT_EQ(kindOf([&] { return s->GetNode("t1", "node_1"); }), ErrorKind::Other);
  EXPECT_EQ(kindOf([&] { return s->ListNodes("t1"); }), ErrorKind::Other);
}

TEST_F(PGStoreTest, YearOneAndMicrosecondInstants) {
  // The zero instant is a real value where the column is NOT NULL.
  s->CreateTenant({"t0", "Zero", Instant()});
  EXPECT_TRUE(s->GetTenant("t0").CreatedAt.isZero());
  auto n = node("t1", "node_1");
  n.CreatedAt = Instant();
  n.LastSeen = Instant::fromUnixMicros(-62135596800000000 + 1);  // one microsecond into year 1
  n.ClaimTokenExpiresAt = Instant::fromUnixMicros(253402300799999999);  // the last microsecond of 9999
  n.ClaimToken = "c";
  s->UpsertNode(n);
  EXPECT_EQ(s->GetNode("t1", "node_1"), n);
}

TEST_F(PGStoreTest, ZonesRoomsAndPlaylistItems) {
  model::Zone z{.ID = "zone_1", .TenantID = "t1", .Name = "Lobby"};
  z.Room = model::Room{"r1", "Boardroom", 0};
  s->UpsertZone(z);
  z.Type = "other";
  EXPECT_EQ(s->GetZone("t1", "zone_1"), z);
  EXPECT_EQ(db->exec("SELECT bookings::text FROM zones")[0].get<std::string>(0), "null");

  s->SavePlaylist({"pl_1", "t1", "Empty", "zone_1", {}, t0, t0});
  EXPECT_EQ(db->exec("SELECT items::text FROM playlists")[0].get<std::string>(0), "null");
  EXPECT_TRUE(s->GetPlaylist("t1", "pl_1").Items.empty());
}

TEST_F(PGStoreTest, ReplaceSlotsIsAllOrNothing) {
  auto slot = [&](const std::string& id, std::int64_t row, std::int64_t col) {
    return model::Slot{id, "t1", "grp_1", row, col, 1, 1, "", "", t0};
  };
  s->ReplaceSlots("t1", "grp_1", {slot("slot_b", 1, 0), slot("slot_a", 0, 1)});
  auto before = s->ListSlots("t1", "grp_1");
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before[0].ID, "slot_a");  // row 0, column 1 before row 1, column 0
  EXPECT_THROW(s->ReplaceSlots("t1", "grp_1", {slot("slot_x", 0, 0), slot("slot_x", 0, 1)}), pg::Error);
  EXPECT_EQ(s->ListSlots("t1", "grp_1"), before);
  // The arguments name the group, whatever the records hold.
  auto stray = slot("slot_c", 2, 2);
  stray.TenantID = "t2";
  stray.GroupID = "grp_9";
  s->ReplaceSlots("t1", "grp_1", {stray});
  EXPECT_EQ(s->ListSlots("t1", "grp_1")[0].GroupID, "grp_1");
}

TEST_F(PGStoreTest, ContentModerationCheck) {
  model::Content c{.ID = "c_1", .TenantID = "t1", .Name = "n", .Type = "image", .CreatedAt = t0};
  c.ModerationStatus = "rejected";
  EXPECT_EQ(kindOf([&] { s->AddContent(c); }), ErrorKind::Other);
  EXPECT_EQ(kindOf([&] { return s->GetContent("t1", "c_1"); }), ErrorKind::NotFound);
}

TEST_F(PGStoreTest, LocationCoordinatesAndEquipmentDates) {
  s->CreateOrg({"org_1", "One", "pilot", "approved", "UTC", "", "", t0});
  s->CreateLocation({"loc_1", "org_1", "HQ", "", "", "", "UTC", 0, 8.5, t0});
  auto raw = db->exec("SELECT lat IS NULL, lng FROM locations");
  EXPECT_TRUE(raw[0].get<bool>(0));
  EXPECT_EQ(raw[0].get<double>(1), 8.5);
  auto l = s->GetLocation("loc_1");
  EXPECT_EQ(l.Lat, 0);
  EXPECT_EQ(l.Lng, 8.5);

  struct Case {
    const char* given;
    const char* readBack;
  } dates[] = {{"2024-02-29", "2024-02-29"}, {"2024-02-30", ""}, {"29.02.2024", ""}, {"2023-02-29", ""},
               {"0000-01-01", ""},          {"0001-01-01", "0001-01-01"}, {"2024-1-01", ""}, {"", ""}};
  int i = 0;
  for (const auto& d : dates) {
    std::string id = "eq_" + std::to_string(i++);
    s->CreateEquipment({.ID = id, .OrgID = "org_1", .Kind = "display", .PurchaseDate = d.given, .WarrantyUntil = d.given});
    auto e = s->GetEquipment(id);
    EXPECT_EQ(e.PurchaseDate, d.readBack) << d.given;
    EXPECT_EQ(e.WarrantyUntil, d.readBack) << d.given;
  }

  // A location that equipment names stays, refused as still named.
  s->CreateEquipment({.ID = "eq_at_hq", .OrgID = "org_1", .LocationID = "loc_1", .Kind = "display"});
  auto refused = attempt([&] { s->DeleteLocation("loc_1"); });
  EXPECT_EQ(refused.kind, ErrorKind::Other);
  EXPECT_EQ(stillNamed(refused.error), "equipment still names this location; move or delete that equipment first");
  EXPECT_EQ(s->GetLocation("loc_1").Name, "HQ");
  s->DeleteEquipment("eq_at_hq");
  s->DeleteLocation("loc_1");
  EXPECT_EQ(kindOf([&] { return s->GetLocation("loc_1"); }), ErrorKind::NotFound);
}

TEST_F(PGStoreTest, AssignmentTimesDatesAndDays) {
  s->CreateOrg({"org_1", "One", "pilot", "approved", "UTC", "", "", t0});
  model::Assignment a;
  a.ID = "asn_1";
  a.OrgID = "org_1";
  a.PlaylistID = "pl_1";
  a.TargetType = "zone";
  a.TargetID = "zone_1";
  a.StartTime = "08:00:45";
  a.EndTime = "23:59";
  a.CreatedAt = t0;
  s->CreateAssignment(a);
  auto got = s->GetAssignment("asn_1");
  EXPECT_EQ(got.StartTime, "08:00");
  EXPECT_EQ(got.EndTime, "23:59");
  EXPECT_TRUE(got.Days.empty());
  EXPECT_TRUE(db->exec("SELECT days IS NULL FROM assignments")[0].get<bool>(0));

  // Days that other writers left unparsable are skipped.
  db->exec("UPDATE assignments SET days = '{1,x,3,\"\"}'");
  EXPECT_EQ(s->GetAssignment("asn_1").Days, (std::vector<std::int64_t>{1, 3}));

  for (auto [field, value] : {std::pair{"start time", "25:00"}, {"end date", "2024-02-30"}}) {
    model::Assignment bad = a;
    bad.ID = std::string("asn_bad_") + field;
    if (std::string(field) == "start time")
      bad.StartTime = value;
    else
      bad.EndDate = value;
    EXPECT_EQ(kindOf([&] { s->CreateAssignment(bad); }), ErrorKind::Other) << field;
    EXPECT_EQ(kindOf([&] { return s->GetAssignment(bad.ID); }), ErrorKind::NotFound) << field;
  }
}

}  // namespace
}  // namespace velora::store
