// Constraints and deletion rules of the domain schema.
#include <gtest/gtest.h>

#include "pg/pg.hpp"
#include "store/pg_test_support.hpp"

namespace velora::store {
namespace {

using model::Instant;

// The parse result is dereferenced unchecked, so the text must be valid RFC 3339. The literals
// passed here end in Z, so the ranges built from them do not depend on a session's time zone.
Instant at(const char* text) { return *timeutil::parseRFC3339(text); }

// Gives each test the same small set of rows and a way to ask whether one more statement is
// accepted. refusal turns a database error into an SQLSTATE and a constraint name, and media and
// occurrence build on it for the two tables that need many similar inserts.
class DomainSchema : public MigratedDatabase {
 protected:
  // A skip or fatal failure in the base set-up returns here instead of ending the test, so both
  // are asked for before a pool is opened.
  void SetUp() override {
    MigratedDatabase::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db = pg::Pool::open(databaseURL());
    // Parents come before the rows that name them, as the foreign keys demand. Zone_1 has slots 1
    // and 2 and zone_2 has a slot 1 of its own, so the seed itself already shows that slot numbers
    // are counted per zone.
    db->execScript(R"sql(
      INSERT INTO organizations (id, name) VALUES ('org_1', 'One'), ('org_2', 'Two');
      INSERT INTO users (id, email) VALUES ('user_1', 'ann@x.test');
      INSERT INTO site (id, org_id, name) VALUES ('site_1', 'org_1', 'Site');
      INSERT INTO zone (id, org_id, site_id, name, canvas) VALUES
        ('zone_1', 'org_1', 'site_1', 'Hall', '{}'), ('zone_2', 'org_1', 'site_1', 'Shop', '{}');
      INSERT INTO program (id, org_id, zone_id, title, slot_count) VALUES ('prg_1', 'org_1', 'zone_1', 'P', 1);
      INSERT INTO schedule_entry (id, org_id, zone_id, program_id, kind, starts_local, ends_local, horizon_until)
        VALUES ('ent_1', 'org_1', 'zone_1', 'prg_1', 'schedule', '2024-06-01T08:00', '2024-06-01T09:00', now());
      INSERT INTO display (id, org_id, zone_id, slot_no) VALUES ('dsp_1', 'org_1', 'zone_1', 1),
        ('dsp_2', 'org_1', 'zone_1', 2), ('dsp_3', 'org_1', 'zone_2', 1);
      INSERT INTO halvo_device (id, org_id, key_hash, paired_at, created_at)
        VALUES ('hd_1', 'org_1', '', now(), now());
      INSERT INTO operator_job (id, org_id, actor_user_id, action, expires_at, idempotency_key)
        VALUES ('job_1', 'org_1', 'user_1', 'restart_app', now(), 'idem-1');
    )sql");
  }
  // The pool goes first, so this fixture keeps no hold on the database while the base class tears
  // down. After a skipped set-up db is null and the reset does nothing.
  void TearDown() override {
    db.reset();
    MigratedDatabase::TearDown();
  }

  // The SQLSTATE and constraint of a refused statement ("" when accepted).
  std::pair<std::string, std::string> refusal(const std::string& sql, pg::Params params = {}) {
    // Only a pg::Error becomes an answer; other exceptions fail the test. Each call is a statement
    // of its own, so a refused one leaves no trace while an accepted one stays for the checks that
    // follow.
    try {
      db->exec(sql, params);
    } catch (const pg::Error& e) {
      return {e.sqlstate(), e.constraint()};
    }
    return {"", ""};
  }

  // Only what the uniqueness rule can depend on is a parameter; type and URL are the same for
  // every row. Answers the SQLSTATE alone.
  std::string media(const std::string& id, const std::string& org, const std::string& name,
                    const std::string& checksum) {
    return refusal("INSERT INTO media (id, org_id, name, type, file_url, checksum) VALUES ($1, $2, $3, 'image', "
                   "'u', $4)",
                   {id, org, name, checksum})
        .first;
  }

  // A tstzrange built from two bounds includes the lower and excludes the upper one, so a range
  // ending at 09:00 and one starting at 09:00 share no instant. Zone, entry and program are fixed,
  // which leaves kind and time to decide the outcome.
  std::string occurrence(const std::string& id, const std::string& kind, const char* from, const char* to) {
    return refusal("INSERT INTO schedule_occurrence (id, org_id, zone_id, entry_id, kind, program_id, during) "
                   "VALUES ($1, 'org_1', 'zone_1', 'ent_1', $2, 'prg_1', tstzrange($3, $4))",
                   {id, kind, at(from), at(to)})
        .first;
  }

  std::shared_ptr<pg::Pool> db;
};

TEST_F(DomainSchema, OneDisplayPerSlotAndOneKioskPerZone) {
  // Slot 1 of zone_1 is held by dsp_1. The constraint name is compared too, so a clash on another
  // unique key would not pass for this one.
  EXPECT_EQ(refusal("INSERT INTO display (id, org_id, zone_id, slot_no) VALUES ('dsp_9', 'org_1', 'zone_1', 1)"),
            (std::pair<std::string, std::string>{"23505", "display_zone_id_slot_no_key"}));
  // No display has slot 0, so this refusal comes from a check (23514) and not from uniqueness
  // (23505).
  EXPECT_EQ(refusal("INSERT INTO display (id, org_id, zone_id, slot_no) VALUES ('dsp_9', 'org_1', 'zone_1', 0)")
                .first,
            "23514");

  db->exec("UPDATE display SET is_kiosk = true WHERE id = 'dsp_1'");
  // dsp_1 and dsp_2 stood side by side in zone_1 before either was a kiosk, so the index counts
  // kiosks only; the second one in the zone is what it refuses.
  EXPECT_EQ(refusal("UPDATE display SET is_kiosk = true WHERE id = 'dsp_2'"),
            (std::pair<std::string, std::string>{"23505", "display_zone_kiosk_idx"}));
  EXPECT_EQ(refusal("UPDATE display SET is_kiosk = true WHERE id = 'dsp_3'").first, "");  // another zone
}

TEST_F(DomainSchema, MediaChecksumsAreUniquePerOrganisationExceptTiles) {
  // One checksum serves all five rows, so only the organisation and the name can make the
  // difference between them.
  const std::string sum = "sha256:" + std::string(64, 'a');
  EXPECT_EQ(media("m_1", "org_1", "photo.png", sum), "");
  // The name differs from m_1's and does not help: organisation and checksum alone clash.
  EXPECT_EQ(media("m_2", "org_1", "again.png", sum), "23505");
  EXPECT_EQ(media("m_3", "org_2", "photo.png", sum), "");  // another organisation
  // Rows of this exact name are outside the rule, both against the ordinary m_1 with the same
  // checksum and, in the next line, against each other.
  EXPECT_EQ(media("m_4", "org_1", "video wall tile", sum), "");
  EXPECT_EQ(media("m_5", "org_1", "video wall tile", sum), "");
}

TEST_F(DomainSchema, OccurrencesOfOneKindNeverOverlap) {
  EXPECT_EQ(occurrence("occ_1", "schedule", "2024-06-01T08:00:00Z", "2024-06-01T09:00:00Z"), "");
  // Starts one second before occ_1 ends, the smallest overlap tried here. 23P01 is PostgreSQL's
  // code for a violated exclusion constraint.
  EXPECT_EQ(occurrence("occ_2", "schedule", "2024-06-01T08:59:59Z", "2024-06-01T10:00:00Z"), "23P01");
  EXPECT_EQ(occurrence("occ_3", "schedule", "2024-06-01T09:00:00Z", "2024-06-01T10:00:00Z"), "");  // touches
  // Overlaps occ_1 and occ_3, both of kind schedule, and is accepted because its own kind is
  // override. The next row lies inside it with the same kind and is refused.
  EXPECT_EQ(occurrence("occ_4", "override", "2024-06-01T08:30:00Z", "2024-06-01T09:30:00Z"), "");
  EXPECT_EQ(occurrence("occ_5", "override", "2024-06-01T09:00:00Z", "2024-06-01T09:00:01Z"), "23P01");
  // Deleting the entry takes its occurrences along.
  db->exec("DELETE FROM schedule_entry WHERE id = 'ent_1'");
  // Three occurrences had been accepted (occ_1, occ_3 and occ_4), so a count of 0 shows that the
  // deletion reached both kinds.
  EXPECT_EQ(db->exec("SELECT count(*) FROM schedule_occurrence")[0].get<std::int64_t>(0), 0);
}

TEST_F(DomainSchema, ChecksThatLaterMigrationsReplaced) {
  auto job = [&](const std::string& id, const std::string& action) {
    // The ID doubles as the idempotency key, so no job here can be refused for repeating another
    // one's key.
    return refusal("INSERT INTO operator_job (id, org_id, action, expires_at, idempotency_key) "
                   "VALUES ($1, 'org_1', $2, now(), $1)",
                   {id, action});
  };
  EXPECT_EQ(job("job_a", "restart_halvo_service").first, "");
  EXPECT_EQ(job("job_b", "sync_catalog").first, "");
  EXPECT_EQ(job("job_c", "reboot"), (std::pair<std::string, std::string>{"23514", "operator_job_action_check"}));
  // There is no WHERE, but ent_1 is the only entry. An accepted value stays on the row, and the
  // refused one after it changes nothing.
  EXPECT_EQ(refusal("UPDATE schedule_entry SET recurrence = 'grid'").first, "");
  EXPECT_EQ(refusal("UPDATE schedule_entry SET recurrence = 'hourly'"),
            (std::pair<std::string, std::string>{"23514", "schedule_entry_recurrence_check"}));
}

TEST_F(DomainSchema, AJobTargetNamesExactlyOneDisplayOrBox) {
  // An std::nullopt is bound as NULL, so one statement covers a target with a display, a box, both
  // or neither.
  auto target = [&](const std::string& id, std::optional<std::string> display, std::optional<std::string> box) {
    return refusal("INSERT INTO operator_job_target (id, job_id, display_id, halvo_device_id) "
                   "VALUES ($1, 'job_1', $2, $3)",
                   {id, display, box});
  };
  const auto refused = std::pair<std::string, std::string>{"23514", "operator_job_target_one_kind"};
  EXPECT_EQ(target("t_1", "dsp_1", std::nullopt).first, "");
  EXPECT_EQ(target("t_2", std::nullopt, "hd_1").first, "");
  // hd_1 is already a target of job_1 through t_2, yet the check is what answers: PostgreSQL tests
  // a row's check constraints before it enters the row in a unique index.
  EXPECT_EQ(target("t_3", "dsp_2", "hd_1"), refused);
  EXPECT_EQ(target("t_4", std::nullopt, std::nullopt), refused);
  // t_5 repeats the display of t_1 and t_6 the box of t_2, within the same job. Each kind has a
  // unique constraint of its own, which the name tells apart.
  EXPECT_EQ(target("t_5", "dsp_1", std::nullopt).second, "operator_job_target_job_id_display_id_key");
  EXPECT_EQ(target("t_6", std::nullopt, "hd_1").second, "operator_job_target_job_id_halvo_device_id_key");
}

TEST_F(DomainSchema, DeletionRules) {
  // The cover update has no WHERE but runs before prg_2 exists, so only prg_1 gets the cover.
  // m_cover is then named by a program and an organisation, m_used by one placement.
  db->execScript(R"sql(
    INSERT INTO media (id, org_id, name, type, file_url, checksum) VALUES
      ('m_used', 'org_1', 'a', 'image', 'u', 'sha256:1'), ('m_cover', 'org_1', 'b', 'image', 'u', 'sha256:2');
    UPDATE program SET cover_media_id = 'm_cover';
    UPDATE organizations SET default_cover_media_id = 'm_cover' WHERE id = 'org_1';
    INSERT INTO program (id, org_id, zone_id, title, slot_count) VALUES ('prg_2', 'org_1', 'zone_1', 'Q', 1);
    INSERT INTO scene (id, org_id, program_id, seq, duration_sec) VALUES ('sc_1', 'org_1', 'prg_2', 1, 10);
    INSERT INTO placement (id, org_id, scene_id, slot_no, media_id) VALUES ('pl_1', 'org_1', 'sc_1', 1, 'm_used'),
      ('pl_2', 'org_1', 'sc_1', 2, NULL);
    INSERT INTO device_heartbeat (display_id, org_id) VALUES ('dsp_2', 'org_1');
  )sql");
  // Media that a placement uses stays; a cover is let go.
  EXPECT_EQ(refusal("DELETE FROM media WHERE id = 'm_used'").first, "23503");
  EXPECT_EQ(refusal("DELETE FROM media WHERE id = 'm_cover'").first, "");
  // Indexing row 0 also needs the program to be there still: the reference is set to NULL and the
  // row that held it stays.
  EXPECT_TRUE(db->exec("SELECT cover_media_id FROM program WHERE id = 'prg_1'")[0].isNull(0));
  EXPECT_TRUE(db->exec("SELECT default_cover_media_id FROM organizations WHERE id = 'org_1'")[0].isNull(0));
  // A program takes its scenes and their placements along.
  db->exec("DELETE FROM program WHERE id = 'prg_2'");
  // Both counts are added up, so 0 means that sc_1 and its two placements are all gone, the one
  // without media included.
  EXPECT_EQ(db->exec("SELECT (SELECT count(*) FROM scene) + (SELECT count(*) FROM placement)")[0].get<std::int64_t>(0),
            0);
  // A display takes its heartbeat along; a zone with displays stays.
  db->exec("DELETE FROM display WHERE id = 'dsp_2'");
  EXPECT_EQ(db->exec("SELECT count(*) FROM device_heartbeat")[0].get<std::int64_t>(0), 0);
  // The seed gives zone_2 nothing but dsp_3, so that display is what holds the zone.
  EXPECT_EQ(refusal("DELETE FROM zone WHERE id = 'zone_2'").first, "23503");
}

TEST_F(DomainSchema, ASceneHasItsProgramsOrganisationAndAPlacementItsScenes) {
  using Refusal = std::pair<std::string, std::string>;
  // The organisation is a parameter while the program stays prg_1 of org_1, so a scene can be
  // offered under the wrong organisation.
  const char* scene = "INSERT INTO scene (id, org_id, program_id, seq, duration_sec) VALUES ($1, $2, 'prg_1', $3, 10)";
  const char* placement = "INSERT INTO placement (id, org_id, scene_id, slot_no) VALUES ($1, $2, 'sc_1', 1)";
  // Both org_2 and prg_1 exist; only the pair does not. A key on the program's ID alone would have
  // let this row in.
  EXPECT_EQ(refusal(scene, {"sc_2", "org_2", 2}), (Refusal{"23503", "scene_program_id_fkey"}));
  EXPECT_EQ(refusal(scene, {"sc_1", "org_1", 1}).first, "");
  EXPECT_EQ(refusal(placement, {"pl_2", "org_2"}), (Refusal{"23503", "placement_scene_id_fkey"}));
  EXPECT_EQ(refusal(placement, {"pl_1", "org_1"}).first, "");
  // Nor does a program or scene move to another organisation under its rows.
  EXPECT_EQ(refusal("UPDATE program SET org_id = 'org_2' WHERE id = 'prg_1'"),
            (Refusal{"23503", "scene_program_id_fkey"}));
  // Two keys stand against this move, the scene's to its program and the placement's to its scene,
  // so only the SQLSTATE is compared.
  EXPECT_EQ(refusal("UPDATE scene SET org_id = 'org_2' WHERE id = 'sc_1'").first, "23503");
}

// The key checks and deletions of a long program's rows ask by ID (or
// parent) and organisation. On statistics taken while the tables were nearly
// empty, an index that served them by organisation alone looked as cheap as
// the right one and made each check read every row of the organisation.
TEST_F(DomainSchema, LongProgramRowsStayLinearOnStaleStatistics) {
  // ANALYZE runs while each table holds a single row, which fixes the nearly empty statistics that
  // the large inserts below are then planned with.
  db->execScript(R"sql(
    INSERT INTO scene (id, org_id, program_id, seq, duration_sec) VALUES ('sc_0', 'org_1', 'prg_1', 1, 10);
    INSERT INTO placement (id, org_id, scene_id, slot_no) VALUES ('pl_0', 'org_1', 'sc_0', 1);
    ANALYZE scene;
    ANALYZE placement;
  )sql");
  // SET LOCAL lasts only as long as its transaction, so the work has to share this one. The limit
  // applies to each statement separately, not to their sum.
  pg::Tx tx = db->begin();
  // Linear work takes a second or two; read per row, it takes minutes.
  tx.exec("SET LOCAL statement_timeout = '20s'");
  // The series starts at 2 because sc_0 already has seq 1 of this program. It adds 30,000 scenes,
  // and the next statement gives each of them one placement.
  tx.exec("INSERT INTO scene (id, org_id, program_id, seq, duration_sec) "
          "SELECT 'sc_' || g, 'org_1', 'prg_1', g, 10 FROM generate_series(2, 30001) g");
  tx.exec("INSERT INTO placement (id, org_id, scene_id, slot_no) "
          "SELECT 'pl_' || g, 'org_1', 'sc_' || g, 1 FROM generate_series(2, 30001) g");
  // 30,001 is the 30,000 new scenes plus sc_0. Rows removed by a cascade are not part of a
  // statement's count, so the placements are counted separately.
  EXPECT_EQ(tx.exec("DELETE FROM scene WHERE program_id = 'prg_1' AND org_id = 'org_1'").rowsAffected(), 30001);
  EXPECT_EQ(tx.exec("SELECT count(*) FROM placement")[0].get<std::int64_t>(0), 0);
}

// A writer of scenes and placements holds its parents as a key check does:
// a parent cannot go while the writer's transaction is open, and once it has
// committed, the parent takes the new rows along.
TEST_F(DomainSchema, WrittenRowsHoldTheirParentsUntilCommit) {
  db->execScript(R"sql(
    INSERT INTO media (id, org_id, name, type, file_url, checksum) VALUES ('m_1', 'org_1', 'a', 'image', 'u', 's:1');
    INSERT INTO scene (id, org_id, program_id, seq, duration_sec) VALUES ('sc_1', 'org_1', 'prg_1', 1, 10);
  )sql");
  // Stays open across the checks below, which run on other transactions of the pool and therefore
  // meet its locks.
  pg::Tx writer = db->begin();
  writer.exec("INSERT INTO scene (id, org_id, program_id, seq, duration_sec) VALUES ('sc_2', 'org_1', 'prg_1', 2, 10)");
  // This placement holds sc_1 and m_1, and the scene before it holds prg_1: the three parents
  // whose deletion is tried below.
  writer.exec("INSERT INTO placement (id, org_id, scene_id, slot_no, media_id) VALUES ('pl_1', 'org_1', 'sc_1', 1, 'm_1')");
  // A scene the writer inserted itself, which no other transaction sees, is
  // still looked up: one it has deleted again is refused.
  writer.exec("INSERT INTO placement (id, org_id, scene_id, slot_no) VALUES ('pl_2', 'org_1', 'sc_2', 1)");
  writer.exec("INSERT INTO scene (id, org_id, program_id, seq, duration_sec) VALUES ('sc_3', 'org_1', 'prg_1', 3, 10)");
  writer.exec("DELETE FROM scene WHERE id = 'sc_3'");
  // A failed statement aborts the whole PostgreSQL transaction. Going back to this savepoint keeps
  // the writer usable, with the rows and locks it had before.
  writer.exec("SAVEPOINT s");
  try {
    writer.exec("INSERT INTO placement (id, org_id, scene_id, slot_no) VALUES ('pl_3', 'org_1', 'sc_3', 1)");
    ADD_FAILURE() << "a placement of a deleted scene was written";
  } catch (const pg::Error& e) {
    EXPECT_EQ(e.sqlstate(), "23503");
    EXPECT_EQ(e.constraint(), "placement_scene_id_fkey");
  }
  writer.exec("ROLLBACK TO SAVEPOINT s");
  // Tries a deletion beside the open writer and answers its SQLSTATE, or an empty string if it
  // went through. The transaction is never committed, so its deletions do not last and each call
  // meets the same rows.
  auto blocked = [&](const char* sql) {
    pg::Tx other = db->begin();
    other.exec("SET LOCAL lock_timeout = '100ms'");
    // The entry names prg_1 as well. Removing it first leaves the writer's hold as the only thing
    // that can stop the program's deletion.
    other.exec("DELETE FROM schedule_entry");
    try {
      other.exec(sql);
    } catch (const pg::Error& e) {
      return e.sqlstate();
    }
    return std::string();
  };
  // 55P03 is lock_not_available: the deletion was still waiting for the writer when its 100 ms ran
  // out. A foreign key refusal would read 23503.
  EXPECT_EQ(blocked("DELETE FROM program WHERE id = 'prg_1'"), "55P03");
  EXPECT_EQ(blocked("DELETE FROM scene WHERE id = 'sc_1'"), "55P03");
  EXPECT_EQ(blocked("DELETE FROM media WHERE id = 'm_1'"), "55P03");
  writer.commit();
  // With the writer committed there is no lock to wait for, and pl_1 itself now refuses the
  // deletion.
  EXPECT_EQ(refusal("DELETE FROM media WHERE id = 'm_1'"), (std::pair<std::string, std::string>{
                                                                 "23503", "placement_media_id_fkey"}));
  db->exec("DELETE FROM schedule_entry");
  db->exec("DELETE FROM program WHERE id = 'prg_1'");
  EXPECT_EQ(db->exec("SELECT (SELECT count(*) FROM scene) + (SELECT count(*) FROM placement)")[0].get<std::int64_t>(0),
            0);
  // pl_1 went with its program, so nothing names m_1 any more and the same deletion is accepted.
  EXPECT_EQ(refusal("DELETE FROM media WHERE id = 'm_1'").first, "");
}

TEST_F(DomainSchema, AccountAndScreenTables) {
  // Any number of screens without a device ID, one per device ID.
  const char* insertNode =
      "INSERT INTO nodes (id, tenant_id, key, name, role, zone_id, created_at, device_id) "
      "VALUES ($1, '', 'k', 'n', '', '', now(), $2)";
  EXPECT_EQ(refusal(insertNode, {"node_1", ""}).first, "");
  EXPECT_EQ(refusal(insertNode, {"node_2", ""}).first, "");
  EXPECT_EQ(refusal(insertNode, {"node_3", "dev-1"}).first, "");
  // dev-1 is taken by node_3, while the two empty device IDs before it did not clash.
  EXPECT_EQ(refusal(insertNode, {"node_4", "dev-1"}), (std::pair<std::string, std::string>{"23505", "nodes_device_id_idx"}));

  db->exec("INSERT INTO memberships (id, user_id, org_id, role) VALUES ('mem_1', 'user_1', 'org_1', 'admin')");
  // The role differs from the first membership's, which shows that user and organisation alone
  // make the key.
  EXPECT_EQ(refusal("INSERT INTO memberships (id, user_id, org_id, role) VALUES ('mem_2', 'user_1', 'org_1', 'x')"),
            (std::pair<std::string, std::string>{"23505", "memberships_user_id_org_id_key"}));

  db->execScript(
      "INSERT INTO locations (id, org_id, name) VALUES ('loc_1', 'org_1', 'HQ');"
      "INSERT INTO equipment (id, org_id, location_id, kind) VALUES ('eq_1', 'org_1', 'loc_1', 'display')");
  EXPECT_EQ(refusal("DELETE FROM locations WHERE id = 'loc_1'").first, "23503");

  EXPECT_EQ(refusal("INSERT INTO content (id, tenant_id, name, type, mime, url, checksum, created_at, "
                    "moderation_status) VALUES ('c_1', 'nobody', 'n', 'image', 'm', 'u', 's', now(), 'approved')")
                .first,
            "23503");
}

}  // namespace
}  // namespace velora::store
