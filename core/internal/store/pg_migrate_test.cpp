/*
 * Checks the migration runner and the schema the embedded files produce, mostly against a
 * PostgreSQL database. The Migrations fixture opens a pool and leaves the migrating to each test,
 * which can then feed small folders of its own and look at schema_migrations and the tables. Tests
 * on MigratedSchema start from a database that already has the schema and query its names,
 * counters and default rows directly. Both fixtures open their pool after the base SetUp and
 * release it before the base TearDown.
 */
#include "store/pg_migrate.hpp"

#include <set>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pg/pg.hpp"
#include "store/pg_test_support.hpp"
#include "testing/pg_fixture.hpp"

namespace velora::store {
namespace {

// Error texts are compared whole, so rewording a message in migrationVersion breaks this test. The
// bad names cover a missing underscore, letters in place of digits, nothing before the underscore,
// and a number above 9223372036854775807, the largest 64-bit value.
TEST(MigrationVersion, FromTheFileName) {
  EXPECT_EQ(migrationVersion("0001_core.sql"), 1);
  EXPECT_EQ(migrationVersion("0049_halvo_pairing_mac.sql"), 49);
  // The version ends at the first underscore; later ones belong to the name.
  EXPECT_EQ(migrationVersion("12_a_b.sql"), 12);
  struct Case {
    const char* name;
    const char* error;
  } bad[] = {
      {"core.sql", "expected NNNN_name.sql, got \"core.sql\""},
      {"abc_core.sql", "parsing \"abc\": invalid syntax"},
      {"_core.sql", "parsing \"\": invalid syntax"},
      {"99999999999999999999_x.sql", "parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : bad) {
    try {
      migrationVersion(c.name);
      // Without this a name that parses would pass unnoticed, since the check on the message sits
      // in the catch block.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(EmbeddedMigrations, AreTheNumberedFilesInNameOrder) {
  const auto& files = embeddedMigrations();
  // The count and the last name are fixed, so adding a migration file means changing both. With 60
  // files and a last number of 63, at least three numbers have no file: versions need not be
  // contiguous.
  ASSERT_EQ(files.size(), 60u);
  EXPECT_EQ(files.front().name, "0001_core.sql");
  EXPECT_EQ(files.back().name, "0063_node_manifest_epoch_notify.sql");
  // The strict comparison rules out duplicate names as well as a wrong order.
  for (std::size_t i = 1; i < files.size(); ++i) EXPECT_LT(files[i - 1].name, files[i].name);
  for (const auto& f : files) EXPECT_NO_THROW(migrationVersion(f.name)) << f.name;
  EXPECT_NE(files.front().sql.find("CREATE TABLE tenants"), std::string::npos);
}

class Migrations : public testing::PgFixture {
 protected:
  void SetUp() override {
    PgFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    db = pg::Pool::open(databaseURL());
  }
  void TearDown() override {
    // Lets go of the pool before the base class tears down the database it connects to.
    db.reset();
    PgFixture::TearDown();
  }
  // The recorded versions in ascending order, so that tests can compare them with a plain list.
  std::vector<std::int64_t> versions() {
    std::vector<std::int64_t> out;
    for (auto row : db->exec("SELECT version FROM schema_migrations ORDER BY version")) out.push_back(row.get<std::int64_t>(0));
    return out;
  }
  bool tableExists(const std::string& name) {
    // to_regclass gives NULL for a name that does not exist, where a cast to regclass would raise
    // an error.
    return db->exec("SELECT to_regclass($1) IS NOT NULL", {name})[0].get<bool>(0);
  }
  // Runs the folder and gives the text of the error, or an empty string when the run succeeds.
  std::string errorOf(const MigrationFolder& folder) {
    try {
      runMigrations(*db, folder);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  std::shared_ptr<pg::Pool> db;
};

TEST_F(Migrations, SecondStartAppliesNothing) {
  runMigrations(*db, embeddedMigrations());
  auto first = db->exec("SELECT version, applied_at FROM schema_migrations ORDER BY version");
  // Equal counts also show that no two embedded files share a version: the second of such a pair
  // would be skipped and leave one row fewer.
  ASSERT_EQ(static_cast<std::size_t>(first.rows()), embeddedMigrations().size());
  runMigrations(*db, embeddedMigrations());
  auto second = db->exec("SELECT version, applied_at FROM schema_migrations ORDER BY version");
  ASSERT_EQ(second.rows(), first.rows());
  for (int i = 0; i < first.rows(); ++i) {
    EXPECT_EQ(first[i].get<std::int64_t>(0), second[i].get<std::int64_t>(0));
    // applied_at defaults to the time of the insert, so an unchanged value shows that the row was
    // not written anew by the second run.
    EXPECT_EQ(first[i].get<model::Instant>(1), second[i].get<model::Instant>(1));
  }
  // The last file by name must also carry the highest number, which would fail if the padding of
  // the names were uneven.
  EXPECT_EQ(versions().back(), migrationVersion(embeddedMigrations().back().name));
}

TEST_F(Migrations, OnlyUnrecordedFilesRunInNameOrder) {
  // Name order, not the order given; 0010 needs the table of 0009.
  MigrationFolder folder = {
      {"0010_b.sql", "CREATE TABLE b (a_id int REFERENCES a (id))"},
      {"0009_a.sql", "CREATE TABLE a (id int PRIMARY KEY)"},
      {"0011_comments.sql", "-- nothing to do here\n"},
  };
  runMigrations(*db, folder);
  // A script holding only a comment is still recorded, hence the 11.
  EXPECT_EQ(versions(), (std::vector<std::int64_t>{9, 10, 11}));
  // Re-running a recorded file would fail (the tables exist): it is skipped.
  folder.push_back({"0012_c.sql", "CREATE TABLE c (x int)"});
  EXPECT_TRUE(runMigrations(*db, folder).empty());
  EXPECT_EQ(versions(), (std::vector<std::int64_t>{9, 10, 11, 12}));
  EXPECT_TRUE(tableExists("c"));
  // A second file with a recorded version is skipped too; the recorded
  // versions the folder has no file for are named (an older build's view).
  EXPECT_EQ(runMigrations(*db, {{"0012_other.sql", "CREATE TABLE d (x int)"}}), (std::vector<std::int64_t>{9, 10, 11}));
  EXPECT_FALSE(tableExists("d"));
}

TEST_F(Migrations, AFailingFileLeavesNoneOfItsChanges) {
  MigrationFolder folder = {
      {"0001_ok.sql", "CREATE TABLE ok (id int)"},
      {"0002_bad.sql", "CREATE TABLE half (id int); INSERT INTO ok VALUES (1); INSERT INTO nowhere VALUES (1);"},
      {"0003_later.sql", "CREATE TABLE later (id int)"},
  };
  try {
    runMigrations(*db, folder);
    FAIL() << "no error";
  } catch (const std::exception& e) {
    // rfind with position 0 tests for a prefix, so whatever the database adds after this text does
    // not matter.
    EXPECT_EQ(std::string(e.what()).rfind("applying 0002_bad.sql: pg: relation \"nowhere\" does not exist", 0), 0u)
        << e.what();
    EXPECT_EQ(pg::sqlstateOf(e), "42P01");  // the database's error is kept
  }
  // 0001 was committed in its own transaction before 0002 failed, and the error ended the loop
  // before 0003 was reached.
  EXPECT_EQ(versions(), (std::vector<std::int64_t>{1}));
  EXPECT_FALSE(tableExists("half"));
  EXPECT_FALSE(tableExists("later"));
  // The table ok comes from the committed first file, but the row that 0002 inserted into it went
  // with the rollback.
  EXPECT_EQ(db->exec("SELECT count(*) FROM ok")[0].get<std::int64_t>(0), 0);

  // The next start resumes at the fixed file.
  folder[1].sql = "CREATE TABLE half (id int)";
  runMigrations(*db, folder);
  EXPECT_EQ(versions(), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_TRUE(tableExists("later"));
}

TEST_F(Migrations, BadFileNamesStopTheRun) {
  // Digits sort before letters, so 0001_a.sql runs first. Names are parsed one by one in the same
  // loop that applies the scripts, so the bad name is only met after that file has been committed.
  EXPECT_EQ(errorOf({{"0001_a.sql", "CREATE TABLE a (x int)"}, {"core.sql", "CREATE TABLE never (x int)"}}),
            "migration file core.sql: expected NNNN_name.sql, got \"core.sql\"");
  EXPECT_EQ(versions(), (std::vector<std::int64_t>{1}));  // files before it stay applied
  EXPECT_EQ(errorOf({{"x1_a.sql", "SELECT 1"}}), "migration file x1_a.sql: parsing \"x1\": invalid syntax");
  EXPECT_FALSE(tableExists("never"));
}

TEST_F(Migrations, TableOfVersionsThatCannotBeMade) {
  // A database-level default takes effect for sessions that start after it, so the test opens a
  // new pool instead of using db.
  testing::serverExec("ALTER DATABASE " + databaseName() + " SET default_transaction_read_only = on");
  auto ro = pg::Pool::open(databaseURL());
  try {
    runMigrations(*ro, embeddedMigrations());
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("schema_migrations: pg: cannot execute CREATE TABLE", 0), 0u) << e.what();
    // The code for a write in a read-only transaction, found through the wrapping
    // "schema_migrations" error.
    EXPECT_EQ(pg::sqlstateOf(e), "25006");
  }
}

TEST_F(Migrations, NewPostgresStoreMigratesAndFailsOnABadURL) {
  auto store = NewPostgresStore(databaseURL());
  // The test never calls runMigrations, so these rows were recorded while NewPostgresStore built
  // the store.
  EXPECT_EQ(versions().size(), embeddedMigrations().size());
  EXPECT_TRUE(store->IsEmpty());
  // The time-out, in seconds, bounds the wait if the connection attempt is not refused at once.
  EXPECT_THROW(NewPostgresStore("host=127.0.0.1 port=1 connect_timeout=2"), pg::Error);
}

// The names that later migrations (and the domain's error handling) rely on.
class MigratedSchema : public MigratedDatabase {
 protected:
  void SetUp() override {
    MigratedDatabase::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db = pg::Pool::open(databaseURL());
  }
  void TearDown() override {
    db.reset();
    MigratedDatabase::TearDown();
  }
  std::shared_ptr<pg::Pool> db;
};

// Collects the names in the public schema into sets and looks up each expected one, so a renamed
// or dropped object fails with its name while additional objects do no harm.
TEST_F(MigratedSchema, ConstraintAndIndexNames) {
  std::set<std::string> constraints, indexes;
  for (auto row : db->exec("SELECT conname FROM pg_constraint c JOIN pg_namespace n ON n.oid = c.connamespace "
                           "WHERE n.nspname = 'public'"))
    constraints.insert(row.get<std::string>(0));
  for (auto row : db->exec("SELECT indexname FROM pg_indexes WHERE schemaname = 'public'"))
    indexes.insert(row.get<std::string>(0));

  for (const char* name : {
           "users_email_key", "memberships_user_id_org_id_key", "org_invites_token_key",
           "content_moderation_status_check", "display_zone_id_slot_no_key", "schedule_entry_recurrence_check",
           "operator_job_action_check", "operator_job_idempotency_key_key",
           "operator_job_target_job_id_display_id_key", "operator_job_target_one_kind",
           "operator_job_target_job_id_halvo_device_id_key", "scene_program_id_seq_key",
           "placement_scene_id_slot_no_key", "halvo_device_zone_pkey", "schema_migrations_pkey"})
    EXPECT_TRUE(constraints.count(name)) << "constraint " << name;
  // Replaced by a partial unique index of the same name (0033).
  EXPECT_FALSE(constraints.count("media_org_id_checksum_key"));

  // PostgreSQL cannot attach a partial index to a table constraint, so media_org_id_checksum_key
  // is expected in this list although it must be absent from the constraints above.
  for (const char* name : {
           "api_keys_tenant_id_idx", "nodes_tenant_id_idx", "zones_tenant_id_idx", "content_tenant_id_idx",
           "playlists_tenant_id_idx", "nodes_device_id_idx", "nodes_claim_token_idx", "nodes_group_id_idx",
           "groups_tenant_id_idx", "group_slots_group_idx", "memberships_org_id_idx", "memberships_user_id_idx",
           "sessions_user_id_idx", "email_verify_tokens_user_id_idx", "password_reset_tokens_user_id_idx",
           "org_invites_org_id_idx", "locations_org_id_idx", "equipment_org_id_idx", "equipment_location_id_idx",
           "assignments_org_id_idx", "assignments_target_idx", "audit_log_org_id_idx", "site_org_id_idx",
           "zone_org_id_idx", "zone_site_id_idx", "display_org_id_idx", "display_zone_kiosk_idx",
           "media_org_id_checksum_key", "program_org_id_idx", "program_zone_id_idx",
           "placement_media_id_idx", "schedule_entry_org_id_idx",
           "schedule_entry_zone_id_idx", "schedule_occurrence_org_id_idx", "schedule_occurrence_entry_id_idx",
           "device_heartbeat_org_id_idx", "pairing_token_hash_idx", "halvo_device_org_idx",
           "halvo_device_zone_zone_idx", "halvo_pairing_token_hash_idx", "operator_job_org_id_idx",
           "operator_job_target_job_id_idx", "operator_job_target_display_id_idx",
           "operator_job_target_halvo_device_id_idx"})
    EXPECT_TRUE(indexes.count(name)) << "index " << name;

  // Two exclusion constraints on occurrences.
  EXPECT_EQ(db->exec("SELECT count(*) FROM pg_constraint WHERE conrelid = 'schedule_occurrence'::regclass "
                     "AND contype = 'x'")[0]
                .get<std::int64_t>(0),
            2);
}

// Each step compares the counters with baselines read after the organisations were inserted, so
// whatever that insert did to them does not matter. The expected values build on one another (a0 +
// 1 up to a0 + 4), so a step added in the middle shifts the ones after it.
TEST_F(MigratedSchema, ChangeCountersMoveOncePerTransactionAndOwner) {
  db->exec("INSERT INTO organizations (id, name) VALUES ('org_a', 'A'), ('org_b', 'B')");
  // Reads one owner's counter; an owner without a row counts as 0, the same rule
  // nodeManifestCounter follows.
  auto n = [&](const char* table, const char* key, const char* owner) {
    auto r = db->exec(std::string("SELECT n FROM ") + table + " WHERE " + key + " = $1", {owner});
    return r.empty() ? std::int64_t{0} : r[0].get<std::int64_t>(0);
  };
  // Builds an insert of count slots numbered from "from" upwards. generate_series includes its
  // end, hence the minus 1: slots("ten_a", 301, 2) makes ten_a_301 and ten_a_302. The calls below
  // use separate ranges so that ids and row positions do not collide.
  auto slots = [&](const std::string& tenant, int from, int count) {
    return fmt::format(
        "INSERT INTO group_slots (id, tenant_id, group_id, row_pos, col_pos, row_span, col_span, created_at) "
        "SELECT '{0}_' || g, '{0}', 'grp', g, 0, 1, 1, now() FROM generate_series({1}, {2}) g",
        tenant, from, from + count - 1);
  };
  const auto a0 = n("manifest_epoch", "org_id", "org_a"), b0 = n("manifest_epoch", "org_id", "org_b");
  const auto ta0 = n("node_manifest_epoch", "tenant_id", "ten_a");
  {
    // Many rows of two owners in one transaction: each counter moves once.
    pg::Tx tx = db->begin();
    tx.exec("INSERT INTO site (id, org_id, name) SELECT 'site_a' || g, 'org_a', 'S' FROM generate_series(1, 500) g");
    tx.exec("INSERT INTO site (id, org_id, name) VALUES ('site_b', 'org_b', 'S')");
    tx.exec("UPDATE site SET name = 'T' WHERE org_id = 'org_a'");
    tx.exec(slots("ten_a", 1, 300));
    tx.commit();
  }
  // Inserting 500 sites and then updating them makes 1000 row changes for org_a, yet its counter
  // goes up by one, just as it does for the single row of org_b and the 300 slots of ten_a.
  EXPECT_EQ(n("manifest_epoch", "org_id", "org_a"), a0 + 1);
  EXPECT_EQ(n("manifest_epoch", "org_id", "org_b"), b0 + 1);
  EXPECT_EQ(n("node_manifest_epoch", "tenant_id", "ten_a"), ta0 + 1);
  // The next transaction moves them again; a row moved to another owner
  // moves both.
  db->exec("UPDATE site SET org_id = 'org_b' WHERE id = 'site_a1'");
  EXPECT_EQ(n("manifest_epoch", "org_id", "org_a"), a0 + 2);
  EXPECT_EQ(n("manifest_epoch", "org_id", "org_b"), b0 + 2);
  db->exec(slots("ten_a", 301, 2));
  EXPECT_EQ(n("node_manifest_epoch", "tenant_id", "ten_a"), ta0 + 2);
  {
    // A bump inside a savepoint that is rolled back goes with it, and the
    // owner's next row in the transaction bumps again.
    pg::Tx tx = db->begin();
    // Makes deferrable constraint triggers fire at the end of each statement, so that the bump
    // happens inside the savepoint and not at the commit.
    tx.exec("SET CONSTRAINTS ALL IMMEDIATE");
    tx.exec("SAVEPOINT s");
    tx.exec("DELETE FROM site WHERE id = 'site_a2'");
    tx.exec(slots("ten_a", 400, 1));
    tx.exec("ROLLBACK TO SAVEPOINT s");
    tx.exec("DELETE FROM site WHERE id = 'site_a3'");
    tx.exec(slots("ten_a", 500, 1));
    tx.commit();
  }
  // One step, not two or none: the bump for site_a2 was undone with the savepoint and the one for
  // site_a3 stayed. A trigger that still believed the owner had been counted would leave the value
  // at a0 + 2.
  EXPECT_EQ(n("manifest_epoch", "org_id", "org_a"), a0 + 3);
  EXPECT_EQ(n("node_manifest_epoch", "tenant_id", "ten_a"), ta0 + 3);
  // site_a2 came back with the rollback and site_a3 is gone, so one of the two remains.
  EXPECT_EQ(db->exec("SELECT count(*) FROM site WHERE id IN ('site_a2', 'site_a3')")[0].get<std::int64_t>(0), 1);
  {
    // Deferred to the commit: the event queued for the owner's first row
    // goes with its rolled-back savepoint, and the owner's next row queues
    // one again.
    pg::Tx tx = db->begin();
    // SET CONSTRAINTS lasts only for its own transaction, so the triggers are back to their
    // deferred timing here.
    tx.exec("SAVEPOINT s");
    tx.exec("UPDATE site SET name = 'U' WHERE org_id = 'org_a'");
    tx.exec(slots("ten_a", 600, 3));
    tx.exec("ROLLBACK TO SAVEPOINT s");
    tx.exec("DELETE FROM site WHERE id = 'site_a4'");
    tx.exec(slots("ten_a", 700, 1));
    tx.commit();
  }
  // Only the deletion of site_a4 and slot 700 survive; the renamed sites and slots 600 to 602 were
  // rolled back. Each counter therefore goes up by one.
  EXPECT_EQ(n("manifest_epoch", "org_id", "org_a"), a0 + 4);
  EXPECT_EQ(n("node_manifest_epoch", "tenant_id", "ten_a"), ta0 + 4);
}

TEST_F(MigratedSchema, LabelProfilesAndOrganisationDefaults) {
  auto r = db->exec("SELECT id, name, labels->'zone'->>'plural' FROM label_profile ORDER BY id");
  // The rows below are picked by their position in id order, so a new profile changes this count
  // and may shift the positions too.
  ASSERT_EQ(r.rows(), 7);
  EXPECT_EQ(r[3].get<std::string>(0), "hospitality");
  EXPECT_EQ(r[5].get<std::string>(1), "Retail");
  EXPECT_EQ(r[0].get<std::string>(2), "Lobbies and floors");  // corporate
  auto transit = db->exec("SELECT labels::text FROM label_profile WHERE id = 'transit'");
  // The expected text has the form in which jsonb prints: shorter keys first, then alphabetical,
  // with one space after each colon and comma. The order in which a migration wrote the keys
  // therefore need not match.
  EXPECT_EQ(transit[0].get<std::string>(0),
            "{\"site\": {\"plural\": \"Terminals\", \"singular\": \"Terminal\"}, \"zone\": {\"plural\": "
            "\"Concourses\", \"singular\": \"Concourse\"}, \"display\": {\"plural\": \"Displays\", \"singular\": "
            "\"Display\"}, \"program\": {\"plural\": \"Content loops\", \"singular\": \"Content loop\"}}");

  db->exec("INSERT INTO organizations (id, name) VALUES ('org_1', 'One')");
  // Only id and name were given, so the other columns show their defaults. Without a WHERE clause,
  // row 0 is org_1 only as long as it is the sole organisation.
  auto org = db->exec(
      "SELECT plan, status, timezone, country, description, label_profile_id, label_overrides::text, "
      "show_debug_overlay, default_cover_media_id FROM organizations");
  EXPECT_EQ(org[0].get<std::string>(0), "pilot");
  EXPECT_EQ(org[0].get<std::string>(1), "pending");
  EXPECT_EQ(org[0].get<std::string>(2), "UTC");
  EXPECT_EQ(org[0].get<std::string>(3), "");
  // A missing profile is NULL, while an unset country above is an empty string; code reading these
  // columns has to tell the two apart.
  EXPECT_TRUE(org[0].isNull(5));
  EXPECT_EQ(org[0].get<std::string>(6), "{}");
  EXPECT_FALSE(org[0].get<bool>(7));
  EXPECT_TRUE(org[0].isNull(8));
}

}  // namespace
}  // namespace velora::store
